// Helpers the file-sharing tests share.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/testmain/wait.h"
#include "osmason/pkg/init/fs/fs.h"

namespace norvak::osmason::init::fs::testing {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The injection task writes after the service has answered: wait for the bytes to land.
inline std::string AwaitFile(const std::string& path, size_t want) {
  std::string got;
  (void)testmain::WaitUntil([&] { return (got = ReadAll(path)).size() >= want; });  // the caller compares
  return got;
}

inline const std::string kUnknownSize(8, '\xff');

// A folder of the test's own holding the kernel's invalidation files.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vmmounts-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* f : {"attrib", "modify", "create", "unlink", "dinval"}) std::ofstream(dir_ + "/" + f);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Records what the invalidation asks of the mount and answers the codes it was given.
struct FakeMount : UserspaceFUSEMount {
  std::mutex m;
  std::vector<std::string> calls;
  WireCode pathCode = kOK, allCode = kOK;
  int unmounts = 0;
  void record(std::string c) {
    std::lock_guard l(m);
    calls.push_back(std::move(c));
  }
  WireCode Raise(KernelEvent k, const std::string& p) override {
    return record("raise " + std::to_string(static_cast<int>(k)) + " " + p), kOK;
  }
  WireCode All(int64_t, const std::string& p) override { return record("all " + p), allCode; }
  WireCode Delete(int64_t, const std::string& d, const std::string& n) override { return record("delete " + d + " " + n), kOK; }
  WireCode Entry(int64_t, const std::string& d, const std::string& n) override { return record("entry " + d + " " + n), kOK; }
  WireCode Path(int64_t, const std::string& p) override { return record("path " + p), pathCode; }
  void Unmount() override { ++unmounts; }
};

struct FakeMounter : Mounter {
  std::shared_ptr<FakeMount> handle = std::make_shared<FakeMount>();
  std::vector<std::pair<std::string, uint64_t>> asked;
  base::Error fail;
  base::Result<std::shared_ptr<UserspaceFUSEMount>> Mount(const pb::MountRequestFull& r, uint64_t id) override {
    asked.emplace_back(r.serverpath() + " -> " + r.clientpath(), id);
    if (fail) return fail;
    return std::shared_ptr<UserspaceFUSEMount>(handle);
  }
};

// The VM's services in a folder of the test's own, served for a mode until Stop, with a
// recording mounter behind the Mount service.
class ServedFUSE {
 public:
  ServedFUSE(const std::string& dir, const FilesharingMode& mode) {
    std::tie(ctx, cancel_) = base::WithCancel(base::Context::Background());
    cfg.fsAddr = "unix:" + dir + "/fileserver.sock";
    cfg.eventSocket = dir + "/guest/event.sock";
    cfg.mountSocket = dir + "/mount.sock";
    cfg.mounter = mounter;
    cfg.events.injectDir = dir;
    auto server = FUSEServer::New(cfg);
    EXPECT_TRUE(server.ok());
    if (!server.ok()) return;
    server_ = std::move(*server);
    run_ = std::thread([this, mode, c = ctx] { runErr_ = server_->Run(c, mode); });
  }
  ~ServedFUSE() { Stop().IgnoreError(); }
  // Run's result.
  base::Error Stop() {
    cancel_();
    if (run_.joinable()) run_.join();
    return runErr_;
  }

  std::shared_ptr<FakeMounter> mounter = std::make_shared<FakeMounter>();
  FUSEServerConfig cfg;
  base::Context ctx;

 private:
  base::CancelFunc cancel_;
  std::unique_ptr<FUSEServer> server_;
  base::Error runErr_;
  std::thread run_;
};

}  // namespace norvak::osmason::init::fs::testing
