// Module base/api/assets: asset hooks that know their mods. A mod takes its hooks from here
// rather than from DBManager, so that two mods hooking one asset are reported instead of
// ending the game, and so is a hook on an asset that a Lua mod replaces with a file:
//
//   import "base/api/assets" for Assets
//   var hook = Assets.hook("settings/demo", "xml")
//   if (hook != null) hook.plain_file = "mods/mymod/demo.xml"
//
// The first mod to hook an asset keeps it; a later one gets null and the log says so. Lua
// mods' claims (mod.replace_asset of base.lua) arrive through the object published below.
import "base/native" for Logger
import "base/native/DB_001" for DBManager
import "base/native/Utils_001" for Utils
import "base/native/Environment_001" for Environment
import "base/native/LuaInterface_001" for LuaInterface

// One asset claimed by one mod: the hook it holds (none for a Lua claim) and how to show the
// asset, by its texts once any claim gave them.
class AssetClaim {
  construct new(mod, name, ext, hook) {
    _mod = mod
    _name = name
    _ext = ext
    _hook = hook
  }
  // An "@" and 16 digits is a hash; anything else, even starting with "@", is a name.
  static isHash(text) { text.count == 17 && text.startsWith("@") }

  mod { _mod }
  name { _name }
  ext { _ext }
  hook { _hook }
  shown { "%(_ext) %(_name)" }
  // Remembers the texts of another claim's spelling of the same asset, to show those.
  spell(name, ext) {
    if (AssetClaim.isHash(_name) && !AssetClaim.isHash(name)) _name = name
    if (AssetClaim.isHash(_ext) && !AssetClaim.isHash(ext)) _ext = ext
  }
}

class Assets {
  // name, ext: the asset as text ("settings/demo", "xml") or as "@" and 16 hexadecimal digits.
  // A new DBAssetHook for the calling mod; the same hook again when that mod hooked the asset
  // before; null when another mod hooked it first.
  static hook(name, ext) {
    var mod = Environment.mod_directory_at_depth(1)[5..-1]
    var key = keyOf(name, ext)
    var claim = __hooks[key]
    if (claim != null) {
      claim.spell(name, ext)
      if (claim.mod == mod) {
        warn("mod '%(mod)' hooks %(claim.shown) twice: both calls get the same hook")
        return claim.hook
      }
      warn("mods '%(claim.mod)' and '%(mod)' both hook %(claim.shown): '%(claim.mod)' keeps it " +
           "(hooked first), '%(mod)' gets none")
      return null
    }
    claim = AssetClaim.new(mod, name, ext, DBManager.register_asset_hook(name, ext))
    __hooks[key] = claim
    // The hook has no source yet, so whether it will be a fallback is not known.
    for (lua in __lua[key] || []) {
      claim.spell(lua.name, lua.ext)
      meet(key, claim, lua, "unless its hook is made a fallback")
    }
    return claim.hook
  }

  // The mod whose hook the asset has, or null.
  static owner(name, ext) {
    var claim = __hooks[keyOf(name, ext)]
    return claim == null ? null : claim.mod
  }

  // A Lua mod's claim: key is "@" and the name's 16 digits, "@" and the ext's; shown is the
  // asset as the Lua side shows it. Every Lua state hands over its claims: one is kept once.
  static luaClaim(mod, key, shown) {
    if (!__lua.containsKey(key)) __lua[key] = []
    if (__lua[key].any {|claim| claim.mod == mod }) return
    var blank = shown.indexOf(" ")
    var claim = AssetClaim.new(mod, shown[blank + 1..-1], shown[0...blank], null)
    __lua[key].add(claim)
    var hooked = __hooks[key]
    if (hooked != null) {
      hooked.spell(claim.name, claim.ext)
      meet(key, hooked, claim, null)
    }
  }

  // Reports a Wren mod's hook and a Lua mod's file on one asset, once for each pair. The hook
  // is asked before the file unless it is a fallback hook.
  static meet(key, hooked, lua, proviso) {
    var pair = "%(hooked.mod)/%(lua.mod)/%(key)"
    if (__met.containsKey(pair)) return
    __met[pair] = true
    var line = "mod '%(hooked.mod)' hooks %(hooked.shown) and mod '%(lua.mod)' replaces it " +
               "from Lua: "
    if (proviso != null) {
      line = line + "'%(hooked.mod)' wins %(proviso) (hooks are asked before files)"
    } else if (hooked.hook.fallback) {
      line = line + "'%(lua.mod)' wins (the hook of '%(hooked.mod)' is a fallback)"
    } else {
      line = line + "'%(hooked.mod)' wins (hooks are asked before files)"
    }
    warn(line)
  }

  static keyOf(name, ext) { Utils.normalise_hash(name) + Utils.normalise_hash(ext) }

  // Every problem this module reports goes through here.
  static warn(text) { Logger.warning("[base] " + text) }

  static start() {
    __hooks = {}
    __lua = {}
    __met = {}
  }
}

// What Lua calls: mox.wren_io.invoke("base", "assets", nil, "lua_claim", mod, key, shown).
class LuaClaims {
  construct new() {}
  lua_claim(mod, key, shown) { Assets.luaClaim(mod, key, shown) }
}

Assets.start()
LuaInterface.register_object("assets", LuaClaims.new())
