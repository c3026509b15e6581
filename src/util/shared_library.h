// Libraries opened with dlopen at their first use instead of with the loader, their functions
// resolved by name: the game does not map and relocate them, or what they bring in, at start,
// and a missing one costs only the functions that need it.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace vldhook {

// One library, opened by the constructor. It stays mapped until the process ends, even past
// the destructor, so that exit handlers it registered stay valid.
class SharedLibrary {
 public:
  // Opens `soname`; `label` names the library in the error texts.
  SharedLibrary(const char* soname, std::string label);

  // Open, and every Resolve so far has found its function.
  bool Loaded() const { return handle_ != nullptr; }
  // Why it is not loaded ("cannot load <label>: <reason>", "<label> lacks <name>"); empty
  // while it is.
  const std::string& Error() const { return error_; }

  // Points `function` at the library's `name`. A missing name leaves the library not loaded;
  // once it is not loaded, `function` is set to null and the first error stays.
  template <typename Function>
  void Resolve(const char* name, Function& function) {
    function = reinterpret_cast<Function>(Symbol(name));
  }

 private:
  void* Symbol(const char* name);

  struct Close {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, Close> handle_;
  std::string label_;
  std::string error_;
};

// A table of a library's functions, filled by `resolve` right after the library is opened.
// Meant to be a function-local static: loaded once, on the first use, by whichever thread
// comes first; destroyed at exit after everything made after that first use.
template <typename Table>
class LibraryTable {
 public:
  LibraryTable(const char* soname, std::string label, void (*resolve)(SharedLibrary&, Table&))
      : library_(soname, std::move(label)) {
    resolve(library_, functions_);
  }

  // The functions, or null with the reason in `error`.
  const Table* Find(std::string& error) const {
    error = library_.Error();
    return library_.Loaded() ? &functions_ : nullptr;
  }
  // The functions; throws std::runtime_error with the reason when the library is not there.
  const Table& Get() const {
    if (!library_.Loaded()) throw std::runtime_error(library_.Error());
    return functions_;
  }

 private:
  SharedLibrary library_;
  Table functions_{};
};

}  // namespace vldhook
