// mod.txt read as the example framework reads it (examples/base/base.lua), with the version
// constraints of depends and conflicts entries and the order of versions.
#include "mod_manifest.h"

#include <cctype>
#include <cstring>

#include "util/files.h"

namespace moxtool::mods {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
bool is_operator(char c) { return c == '<' || c == '>' || c == '='; }
bool is_digits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string trim(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && is_space(text[first])) ++first;
  while (last > first && is_space(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// A run of characters from `at` up to a blank, an operator or the end.
std::string word_at(const std::string& text, size_t& at) {
  const size_t start = at;
  while (at < text.size() && !is_space(text[at]) && !is_operator(text[at])) ++at;
  return text.substr(start, at - start);
}

void skip_blanks(const std::string& text, size_t& at) {
  while (at < text.size() && is_space(text[at])) ++at;
}

// "id", "id >= 1.2", "id>=1.2 <2": false when the entry is not of that form.
bool parse_requirement(const std::string& entry, Requirement& requirement) {
  requirement.text = entry;
  size_t at = 0;
  requirement.id = word_at(entry, at);
  if (requirement.id.empty()) return false;
  for (skip_blanks(entry, at); at < entry.size(); skip_blanks(entry, at)) {
    Constraint constraint;
    while (at < entry.size() && is_operator(entry[at])) constraint.op += entry[at++];
    if (constraint.op != ">=" && constraint.op != ">" && constraint.op != "<=" &&
        constraint.op != "<" && constraint.op != "=")
      return false;
    skip_blanks(entry, at);
    constraint.version = word_at(entry, at);
    if (constraint.version.empty()) return false;
    requirement.constraints.push_back(constraint);
  }
  return true;
}

// The comma-separated entries of a depends, after or conflicts value; empty entries skipped.
void parse_list(const std::string& value, const std::string& where, const std::string& key,
                std::vector<Requirement>& list, std::vector<std::string>& errors) {
  for (const std::string& piece : vldhook::Util::SplitString(value, ',')) {
    const std::string entry = trim(piece);
    if (entry.empty()) continue;
    Requirement requirement;
    if (!parse_requirement(entry, requirement)) {
      errors.push_back(where + key + " entry '" + entry +
                       "' is not an id with optional constraints such as '>= 1.2'");
    } else if (key == "after" && !requirement.constraints.empty()) {
      errors.push_back(where + "after entry '" + entry + "' takes no version constraint");
    } else {
      list.push_back(requirement);
    }
  }
}

bool is_key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

Manifest parse_manifest(const std::string& id, const std::string& text) {
  Manifest manifest;
  manifest.id = id;
  manifest.name = id;
  const std::string path = "mods/" + id + "/mod.txt:";
  size_t start = 0;
  for (int number = 1; start <= text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const std::string where = path + std::to_string(number) + ": ";
    size_t colon = 0;
    while (colon < line.size() && is_key_char(line[colon])) ++colon;
    const std::string key = line.substr(0, colon);
    size_t after_key = colon;
    skip_blanks(line, after_key);
    if (key.empty() || after_key >= line.size() || line[after_key] != ':') {
      manifest.warnings.push_back(where + "not a 'key: value' line, ignored");
      continue;
    }
    const std::string value = trim(line.substr(after_key + 1));
    if (key == "name") {
      manifest.name = value;
    } else if (key == "version") {
      manifest.version = value;
    } else if (key == "depends" || key == "after" || key == "conflicts") {
      std::vector<Requirement>& list = key == "depends" ? manifest.depends
                                       : key == "after" ? manifest.after
                                                        : manifest.conflicts;
      parse_list(value, where, key, list, manifest.errors);
    } else if (key == "id" && value != id) {
      manifest.warnings.push_back(where + "'id: " + value +
                                  "' ignored, the mod's id is its folder name '" + id + "'");
    }
  }
  return manifest;
}

ManifestRead read_manifest(const std::string& folder, const std::string& id, Manifest& manifest,
                           std::string& reason) {
  const std::string path = folder + "/mod.txt";
  std::string text;
  const int error = vldhook::Util::ReadRegularFile(path, text, kManifestLimit);
  if (error == ENOENT || error == ENOTDIR) return ManifestRead::kAbsent;
  if (error != 0) {
    reason = "mods/" + id + "/mod.txt: " +
             (error == EFBIG ? std::string("larger than 64 KiB")
                             : vldhook::Util::OpenFailureText(error));
    return ManifestRead::kUnreadable;
  }
  manifest = parse_manifest(id, text);
  return ManifestRead::kRead;
}

int compare_versions(const std::string& a, const std::string& b) {
  const std::vector<std::string> left = vldhook::Util::SplitString(a, '.');
  const std::vector<std::string> right = vldhook::Util::SplitString(b, '.');
  for (size_t i = 0; i < left.size() || i < right.size(); ++i) {
    std::string x = i < left.size() ? left[i] : "0";
    std::string y = i < right.size() ? right[i] : "0";
    if (is_digits(x) && is_digits(y)) {
      // As numbers of any length: leading zeros dropped, then the longer is the larger.
      x.erase(0, std::min(x.find_first_not_of('0'), x.size() - 1));
      y.erase(0, std::min(y.find_first_not_of('0'), y.size() - 1));
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    }
    const int order = x.compare(y);
    if (order != 0) return order < 0 ? -1 : 1;
  }
  return 0;
}

bool satisfies(const std::string& version, const Constraint& constraint) {
  if (version.empty()) return false;
  const int order = compare_versions(version, constraint.version);
  if (constraint.op == ">=") return order >= 0;
  if (constraint.op == ">") return order > 0;
  if (constraint.op == "<=") return order <= 0;
  if (constraint.op == "<") return order < 0;
  return order == 0;
}

std::string constraints_text(const std::vector<Constraint>& constraints) {
  std::string text;
  for (const Constraint& constraint : constraints)
    text += (text.empty() ? "" : " ") + constraint.op + " " + constraint.version;
  return text;
}

}  // namespace moxtool::mods
