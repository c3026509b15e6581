// Where the calling code lives: the mod folder of a function on the call stack.
class Environment {
  foreign static mod_directory
  foreign static mod_directory_at_depth(depth)
}
