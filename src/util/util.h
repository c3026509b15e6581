// SHA-256 digests of byte strings, files and directory trees, reproducible bit for bit so that
// mods can compare their installed files with hashes published elsewhere.
#pragma once

#include <string>
#include <vector>

namespace vldhook::Util {

// Each byte as two lowercase hexadecimal digits, in order, without separators.
std::string bytes_to_hex_string(const std::string& bytes);

// The SHA-256 of `data` as 64 lowercase hexadecimal digits. Throws std::runtime_error when
// libcrypto cannot be loaded or fails.
std::string sha256(const std::string& data);

// The SHA-256 of the hex text of the SHA-256 of the file's bytes. Throws std::runtime_error
// when it is not a regular file or cannot be read.
std::string GetFileHash(const std::string& path);

// The SHA-256 of the concatenated hex SHA-256 digests of every file below `path` (".git" and
// ".hg" directly below it left out), in CompareStringsCaseInsensitive order of their paths.
// Throws std::runtime_error when a listed file is not a regular file or cannot be read.
std::string GetDirectoryHash(const std::string& path);

// Appends prefix + name for every file below the directory `prefix` (which ends with "/").
// With `toplevel`, the ".git" and ".hg" directories directly inside are skipped. Symbolic
// links are followed, except into a directory that is already being walked.
void RecurseDirectoryPaths(std::vector<std::string>& paths, const std::string& prefix,
                           bool toplevel);

// Whether `a` sorts before `b` once "A" to "Z" are lowered, comparing unsigned bytes; two
// strings equal once lowered are ordered by their own bytes, so only equal strings tie.
bool CompareStringsCaseInsensitive(const std::string& a, const std::string& b);

}  // namespace vldhook::Util
