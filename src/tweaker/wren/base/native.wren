// The loader's native interface for Wren mods: the log, file and plugin access, and the XML
// class that the tweaker's scripts edit engine files with.
// meta:module=base/native
import "meta" for Meta

class Logger {
  foreign static log(text)
  foreign static warning(text)
  foreign static error(text)
}

class IO {
  foreign static listDirectory(path, dirs)
  foreign static info(path)
  foreign static read(path)
  foreign static try_read(path, max_bytes)
  foreign static idstring_hash(data)
  foreign static load_plugin(filename)
  foreign static has_native_module(name)

  // Imports the module named `path` as if the calling module had written the import itself.
  // The name is passed as a value, never spliced into source text.
  foreign static dynamic_import(path)
}

// One node of a parsed XML tree. Parsed trees hold elements only: comments, CDATA sections
// and declarations are elements whose names start with "!" or "?".
foreign class XML {
  construct new(text) {}

  foreign static try_parse(text)

  foreign type
  foreign text
  foreign text=(val)
  foreign string
  foreign name
  foreign name=(val)
  foreign [name]
  foreign [name]=(val)
  foreign attribute_names

  foreign create_element(name)
  foreign delete()
  foreign detach()
  foreign clone()
  foreign attach(child)
  foreign attach(child, prev_child)

  foreign next
  foreign prev
  foreign parent
  foreign first_child
  foreign last_child

  is_element { !name.startsWith("!--") }

  next_element {
    var node = next
    while (node != null) {
      if (node.is_element) return node
      node = node.next
    }
    return null
  }

  ensure_element_next { is_element ? this : next_element }

  element_children {
    var children = []
    var node = first_child
    while (node != null) {
      if (node.is_element) children.add(node)
      node = node.next
    }
    return children
  }
}
