// The portable file-system helpers, built on the system calls of platforms/linux/src/files.cpp.
#include "files.h"

#include <sstream>

namespace vldhook::Util {

void SplitString(const std::string& text, char delimiter, std::vector<std::string>& pieces) {
  std::istringstream stream(text);
  for (std::string piece; std::getline(stream, piece, delimiter);)
    if (!piece.empty()) pieces.push_back(piece);
}

std::vector<std::string> SplitString(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  SplitString(text, delimiter, pieces);
  return pieces;
}

bool CreateDirectoryPath(const std::string& path) {
  // An absolute path is built from the root; dropping its leading "/" would create the chain
  // inside the game folder instead.
  std::string prefix = !path.empty() && path[0] == '/' ? "/" : "";
  for (const std::string& piece : SplitString(path, '/')) {
    prefix += piece + "/";
    CreateDirectorySingle(prefix);  // fails harmlessly where the directory already exists
  }
  return true;
}

void EnsurePathWritable(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Without a "/" the file lives in the working directory, which exists.
  if (slash == std::string::npos) return;
  const std::string directory = path.substr(0, slash);
  if (!DirectoryExists(directory)) CreateDirectoryPath(directory);
}

bool RemoveDirectory(const std::string& path) {
  // A link named as the tree is removed itself: following it would empty its target.
  if (IsSymlink(path)) return RemoveEmptyDirectory(path);
  for (const std::string& name : GetDirectoryContents(path, false))
    if (!RemoveEmptyDirectory(path + "/" + name)) return false;
  for (const std::string& name : GetDirectoryContents(path, true)) {
    if (name == "." || name == "..") continue;
    if (!RemoveDirectory(path + "/" + name)) return false;
  }
  return RemoveEmptyDirectory(path);
}

}  // namespace vldhook::Util
