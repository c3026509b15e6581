// The example tests' shared steps: real files and real child processes.
#include "example_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace moxtest::examples {

namespace {

// Builds and reads what the example tests work on: copied example mods, child processes, wave
// files and the fenced blocks of Markdown pages. Child processes share one pattern: fork, put
// pipes on the standard streams, exec, and _exit(127) if exec returns. Failures reach the caller
// in two ways: run_program returns a status, while the server, the demo game and the page readers
// throw.
const std::string kExamples = std::string(MOX_SOURCE_ROOT) + "/examples";

// Files already in the target are replaced, so a test may write its own mods/base/base.lua first
// and install the framework over it; files that exist only in the target stay.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace

void install_framework(const GameFolder& game) {
  copy_tree(kExamples + "/base", game.at("mods/base"));
}

void install_example_mod(const GameFolder& game, const std::string& name) {
  copy_tree(kExamples + "/mods/" + name, game.at("mods/" + name));
}

NewsServer::NewsServer(const std::string& folder) {
  std::vector<std::string> argv{"python3", kExamples + "/demo_server.py"};
  if (!folder.empty()) argv.push_back(folder);
  server_ = std::make_unique<ChildServer>(argv);
  const std::string& line = server_->first_line();
  if (std::sscanf(line.c_str(), "port %d", &port_) != 1)
    throw std::runtime_error("the news server did not start: '" + line + "'");
}

NewsServer::~NewsServer() = default;

std::string NewsServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int run_program(const std::vector<std::string>& argv, std::string& output) {
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[4096];
  // Reads to the end before waiting, since a child that fills the pipe would block and never exit.
  // Output is appended to what the caller passed in.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void make_demo_game(const std::string& folder, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{MOX_MAKE_DEMO_GAME, folder};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string output;
  if (run_program(argv, output) != 0) throw std::runtime_error("make_demo_game failed:\n" + output);
}

std::string preload_runtime() { return MOX_PRELOAD_RUNTIME; }

std::vector<short> wave_samples(const std::string& path) {
  const std::string file = read_file(path);
  std::vector<short> samples;
  if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0) return samples;
  for (size_t at = 12; at + 8 <= file.size();) {
    uint32_t size = 0;
    std::memcpy(&size, file.data() + at + 4, 4);
    if (file.compare(at, 4, "data") == 0) {
      const size_t end = std::min(file.size(), at + 8 + size);
      for (size_t i = at + 8; i + 2 <= end; i += 2) {
        short sample = 0;
        std::memcpy(&sample, file.data() + i, 2);
        samples.push_back(sample);
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return samples;
}

std::vector<DocBlock> doc_blocks(const std::string& page) {
  std::ifstream in(std::string(MOX_SOURCE_ROOT) + "/" + page);
  if (!in) throw std::runtime_error("cannot read " + page);
  std::vector<DocBlock> blocks;
  DocBlock* open = nullptr;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      if (open) {
        open = nullptr;
        continue;
      }
      DocBlock block;
      block.page = page;
      block.line = number + 1;
      std::istringstream info(line.substr(3));
      info >> block.language;
      std::getline(info >> std::ws, block.words);
      blocks.push_back(block);
      // The pointer stays valid because blocks grows only while no block is open.
      open = &blocks.back();
    } else if (open) {
      open->text += line + "\n";
    }
  }
  if (open) throw std::runtime_error(page + ": a code block is not closed");
  return blocks;
}

std::string doc_block(const std::string& page, const std::string& words) {
  std::vector<std::string> found;
  for (const auto& block : doc_blocks(page))
    if (block.words == words) found.push_back(block.text);
  if (found.size() != 1)
    throw std::runtime_error(page + " has " + std::to_string(found.size()) + " blocks marked '" + words + "'");
  return found[0];
}

}  // namespace moxtest::examples
