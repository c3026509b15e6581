// Shared steps of the example and documentation tests: the example framework installed into a
// game folder, the demo's news server, and the demo game folder built by make_demo_game.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "game_folder.h"

namespace moxtest::examples {

// Copies examples/base into the game folder as mods/base.
void install_framework(const GameFolder& game);

// Copies examples/mods/<name> into the game folder as mods/<name>.
void install_example_mod(const GameFolder& game, const std::string& name);

// examples/demo_server.py on 127.0.0.1, serving /news.txt and the files below `folder` (if
// given); stopped again when the object goes.
class NewsServer {
 public:
  explicit NewsServer(const std::string& folder = "");
  ~NewsServer();
  NewsServer(const NewsServer&) = delete;
  NewsServer& operator=(const NewsServer&) = delete;
  std::string url(const std::string& path) const;

 private:
  std::unique_ptr<ChildServer> server_;
  int port_ = 0;
};

// Runs a program to its end with its output captured; the exit status, or -1.
int run_program(const std::vector<std::string>& argv, std::string& output);

// Runs make_demo_game for `folder` (extra arguments after the folder); throws on failure.
void make_demo_game(const std::string& folder, const std::vector<std::string>& arguments);

// What a sanitized build must preload in front of anything else ("" in a normal build).
std::string preload_runtime();

// The 16-bit samples of a wave file's data chunk (empty when it has none).
std::vector<short> wave_samples(const std::string& path);

// A fenced code block of a Markdown file: ```<language> <words...>.
struct DocBlock {
  std::string page;      // the file, relative to the repository (docs/lua-api/files.md)
  int line = 0;          // the line of its first code line
  std::string language;  // the info string's first word
  std::string words;     // the rest of the info string
  std::string text;      // the code, each line ending with a line end
};
// Every fenced block of the page (a path relative to the repository).
std::vector<DocBlock> doc_blocks(const std::string& page);
// The text of the page's one block whose info string words are `words`; fails the test if
// there is not exactly one.
std::string doc_block(const std::string& page, const std::string& words);

}  // namespace moxtest::examples
