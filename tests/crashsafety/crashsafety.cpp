/*
 * Turns files and text into lists of strings, so that the states before, during and after a write
 * can be compared item by item.
 */
#include "tests/crashsafety/crashsafety.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace norvak::crashsafety {

namespace fs = std::filesystem;

std::optional<std::string> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

State FilesState(const std::vector<std::string>& files) {
  State out;
  for (const std::string& f : files) {
    auto data = ReadBytes(f);
    // An empty file gives only its path line, so it stays distinct from a missing one.
    out.push_back(f + ":\n" + (data ? *data : "<absent>"));
  }
  return out;
}

bool EachOldOrNew(const State& before, const State& seen, const State& after) {
  // The loop indexes all three lists by position, so their lengths must match.
  if (seen.size() != before.size() || seen.size() != after.size()) return false;
  for (size_t i = 0; i < seen.size(); ++i) {
    // From {a1, b1} to {a2, b2}, a seen {a2, b1} passes.
    if (seen[i] != before[i] && seen[i] != after[i]) return false;
  }
  return true;
}

State Lines(const std::string& text) {
  State v;
  std::istringstream in(text);
  // A final newline adds no empty item.
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

}  // namespace norvak::crashsafety
