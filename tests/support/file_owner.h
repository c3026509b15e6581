// Owner, group and mode bits of a file, and handing a file to another user, for the tests of
// writes that replace a file and must keep what the old one had.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

namespace moxtest {

struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // every mode bit, set-uid, set-gid and sticky included

  bool operator==(const FileOwner& other) const {
    return uid == other.uid && gid == other.gid && mode == other.mode;
  }
};

inline std::ostream& operator<<(std::ostream& out, const FileOwner& owner) {
  return out << owner.uid << ":" << owner.gid << " mode 0" << std::oct << owner.mode << std::dec;
}

// What stat says of `path`; all zero when it cannot.
inline FileOwner owner_of(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {};
  return {info.st_uid, info.st_gid, static_cast<mode_t>(info.st_mode & 07777)};
}

// nobody:nogroup (or the numbers those names usually have) with `mode`.
inline FileOwner nobody_with(mode_t mode) {
  const passwd* user = getpwnam("nobody");
  const group* team = getgrnam("nogroup");
  return {user ? user->pw_uid : 65534, team ? team->gr_gid : 65534, mode};
}

// Gives `path` to `owner`: chown first, since it clears set-uid and set-gid. False when the
// process may not (only root may give a file away).
inline bool give(const std::string& path, const FileOwner& owner) {
  return chown(path.c_str(), owner.uid, owner.gid) == 0 && chmod(path.c_str(), owner.mode) == 0;
}

}  // namespace moxtest
