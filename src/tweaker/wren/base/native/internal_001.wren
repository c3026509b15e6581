// Calls reserved for the base mod: the tweaker switch, mod registration, error lines, and
// ordering mod ids as base.lua does.
class Internal {
  foreign static tweaker_enabled=(value)
  foreign static register_mod_v1(name, scripts_path)
  foreign static warn_bad_mod(name, err)
  foreign static sort_bytewise(list)
}
