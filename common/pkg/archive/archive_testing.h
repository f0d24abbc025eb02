// Fixtures of the archive tests: scratch folders and archives written entry by entry.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "common/pkg/archive/tar_writer.h"

namespace norvak::archive::testing {

// A folder that is removed with everything below it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/archive-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Runs a script of the test's own (never one made from outside input); its standard output.
inline std::string Shell(const std::string& script) {
  base::Command cmd("bash", {"-c", script});
  auto out = cmd.Output();
  EXPECT_FALSE(out.second) << script << ": " << out.second.Message();
  return out.first;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// One entry of a made-up archive; the content goes with regular files.
struct Entry {
  TarHeader header;
  std::string content;
};

inline Entry File(std::string name, std::string content, uint32_t mode = 0644) {
  TarHeader h{.name = std::move(name), .mode = mode, .size = static_cast<int64_t>(content.size())};
  return {h, std::move(content)};
}
inline Entry Dir(std::string name, uint32_t mode = 0755) {
  return {TarHeader{.name = std::move(name), .directory = true, .mode = mode}, ""};
}
inline Entry Link(char type, std::string name, std::string target) {
  return {TarHeader{.name = std::move(name), .mode = 0777, .typeflag = type, .linkname = std::move(target)}, ""};
}
inline Entry Device(char type, std::string name) {
  return {TarHeader{.name = std::move(name), .mode = 0666, .typeflag = type, .devmajor = 1, .devminor = 3}, ""};
}

inline std::string MakeTar(const std::vector<Entry>& entries) {
  std::string out;
  TarWriter w([&](std::string_view b) {
    out.append(b);
    return base::Error();
  });
  for (const auto& e : entries) {
    EXPECT_FALSE(w.WriteHeader(e.header)) << e.header.name;
    if (!e.content.empty()) {
      EXPECT_FALSE(w.Write(e.content));
    }
  }
  EXPECT_FALSE(w.Close());
  return out;
}

// Every path below root, relative to it, sorted.
inline std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace norvak::archive::testing

namespace norvak::archive::testing {

// The archive with the type flag of its first header replaced (the checksum made again), for
// entries that no writer makes.
inline std::string WithTypeflag(std::string tar, char flag) {
  tar[156] = flag;
  std::fill(tar.begin() + 148, tar.begin() + 156, ' ');
  unsigned sum = 0;
  for (int i = 0; i < 512; i++) sum += static_cast<unsigned char>(tar[i]);
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  std::copy(field, field + 7, tar.begin() + 148);
  return tar;
}

}  // namespace norvak::archive::testing
