// Asset hooks: Wren code that supplies the bytes of engine assets, and direct reads of assets
// out of the engine's bundles.
class DBManager {
  foreign static register_asset_hook(name, ext)
  foreign static load_asset_contents(name, ext)
}

// The hook of one asset; obtained from DBManager.register_asset_hook.
foreign class DBAssetHook {
  foreign fallback
  foreign fallback=(val)
  foreign mode
  foreign enabled
  foreign disable()
  foreign plain_file
  foreign plain_file=(path)
  foreign direct_bundle
  foreign set_direct_bundle(name, ext)
  foreign wren_loader
  foreign wren_loader=(val)
}

// What a loader's load_file(_,_) answers: a file, another asset, or the bytes themselves.
foreign class DBForeignFile {
  foreign static of_file(filename)
  foreign static of_asset(name, ext)
  foreign static from_string(str)
}
