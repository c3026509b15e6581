// Child processes of the tool (the stand-in game, with or without the loader): started in a
// folder with a changed environment, their output captured, stopped after a time limit; and
// the scratch folders they run in.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace moxtool {

// A new folder under the system's temporary directory, removed with all it holds at
// destruction. Throws Failure naming `what` when it cannot be made.
class TemporaryFolder {
 public:
  TemporaryFolder(const std::string& prefix, const std::string& what);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ChildResult {
  int status = -1;  // exit status, or -1 when a signal ended the child
  int signal = 0;   // the signal that ended it, 0 if none
  bool timed_out = false;
  std::string out, err;
};

// Runs argv[0] (a path) in `folder`. `environment` sets variables (a value) or removes them
// (nullopt). Throws Failure when the child cannot be started.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& folder,
                      const std::map<std::string, std::optional<std::string>>& environment,
                      int timeout_seconds);

}  // namespace moxtool
