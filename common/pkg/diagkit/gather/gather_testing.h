// Test fixtures of the gatherers: a writer that keeps entries, and a private tree of the
// user's and machine's folders and pipes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/pkg/diagkit/gather/gather.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env.h"
#include "platform/env_testing.h"

namespace norvak::diagkit::gather::testing {

// Keeps every entry in write order, names as the bundle writer makes them.
class MemoryWriter final : public ArchiveWriter {
 public:
  base::Error Close() override { return {}; }
  void WriteString(std::string_view content, std::string_view path) override {
    std::lock_guard lock(mu);
    entries.emplace_back(store::rewritePath(path), std::string(content));
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e.first);
    return out;
  }
  std::map<std::string, std::string> Map() {
    std::lock_guard lock(mu);
    return {entries.begin(), entries.end()};
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> entries;
};

class GatherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root = dir_.path();
    for (const char* d : {"/home", "/pipes", "/roaming", "/local", "/programdata", "/bin"}) {
      ASSERT_EQ(::mkdir((root + d).c_str(), 0700), 0);
    }
    env_.Set("HOME", root + "/home");
    env_.Unset("DEVHOME");
    env_.Set("APPDATA", root + "/roaming");
    env_.Set("LOCALAPPDATA", root + "/local");
    env_.Set("ProgramData", root + "/programdata");
    env_.Set("NORVAK_PIPE_DIR", root + "/pipes");
    env_.Set("PATH", root + "/bin:" + platform::Getenv("PATH"));
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
  }
  void TearDown() override { paths::testing::Reset(); }

  void Write(const std::string& path, const std::string& content) {
    std::string dir = path.substr(0, path.rfind('/'));
    std::string made;
    for (size_t at = 1; at <= dir.size(); ++at) {
      if (at == dir.size() || dir[at] == '/') ::mkdir(dir.substr(0, at).c_str(), 0700);
    }
    std::ofstream(path, std::ios::binary) << content;
  }
  // A program on the search path, a shell script.
  void Program(const std::string& name, const std::string& body) {
    Write(root + "/bin/" + name, "#!/bin/sh\n" + body + "\n");
    ::chmod((root + "/bin/" + name).c_str(), 0755);
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::string root;
};

}  // namespace norvak::diagkit::gather::testing
