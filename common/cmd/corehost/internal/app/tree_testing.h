// Fixture trees for the file tests: build a tree from a list and list a tree back.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace norvak::corehost::app::treetest {

// Entries: "dir/" makes a folder, "link -> target" a symbolic link, anything else a file
// whose content is its own relative path.
inline void MakeTree(const std::string& root, const std::vector<std::string>& entries) {
  namespace fs = std::filesystem;
  for (const auto& e : entries) {
    auto arrow = e.find(" -> ");
    if (arrow != std::string::npos) {
      fs::path p = fs::path(root) / e.substr(0, arrow);
      fs::create_directories(p.parent_path());
      fs::create_symlink(e.substr(arrow + 4), p);
    } else if (!e.empty() && e.back() == '/') {
      fs::create_directories(fs::path(root) / e);
    } else {
      fs::path p = fs::path(root) / e;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << e;
    }
  }
}

// Every entry below root in the same notation, sorted; folders that hold something are listed
// too.
inline std::vector<std::string> ListTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      out.push_back(rel + "/");
    } else {
      out.push_back(rel);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace norvak::corehost::app::treetest
