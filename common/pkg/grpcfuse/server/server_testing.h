// A host file server over a temporary drives folder, served on a Unix socket, with a real
// gRPC client: C:\Users\me\share is shared, C:\Users\me\share\protected is protected (unless
// a test clears protected_).
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/pkg/grpcfuse/server/desktop.h"
#include "common/pkg/grpcfuse/server/host.h"
#include "common/pkg/grpcfuse/server/server.h"

namespace norvak::grpcfuse::server::testing {

namespace fs = std::filesystem;

// Counts the change notices per host path.
class RecordingChanges : public PathChanges {
 public:
  void BeforeStartWriting(const std::string& p) override {
    std::lock_guard lock(m_);
    ++before_[p];
  }
  void AfterEndWriting(const std::string& p) override {
    std::unique_lock lock(m_);
    ++after_[p];
    if (!hold_ || (!holdOnly_.empty() && p != holdOnly_)) return;
    holding_ = true;
    let_.wait(lock, [this] { return !hold_; });
    holding_ = false;
  }
  std::pair<int, int> Of(const std::string& p) {
    std::lock_guard lock(m_);
    return {before_[p], after_[p]};
  }
  // From Hold to Let, an end of writing (of the host path only, when given) waits there: a
  // release can be held part-way, or one call kept under way while others go on.
  void Hold(std::string only = {}) {
    std::lock_guard lock(m_);
    hold_ = true;
    holdOnly_ = std::move(only);
  }
  bool Holding() {
    std::lock_guard lock(m_);
    return holding_;
  }
  void Let() {
    {
      std::lock_guard lock(m_);
      hold_ = false;
    }
    let_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable let_;
  bool hold_ = false, holding_ = false;
  std::string holdOnly_;
  std::map<std::string, int> before_, after_;
};

// Waits until cond holds (a loaded machine may take a while); false after a generous limit.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class FileServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/grpcfuse-server-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(share() / "protected");
    fs::create_directories(root_ / "c" / "Users" / "me-other");
    fs::create_directories(root_ / "d");
    platform::winfs::SetDrivesRoot(root_.string());
    changes_ = std::make_shared<RecordingChanges>();
    auto pc = std::make_shared<pathcontroller::DesktopPathController>(
        protected_,
        [] {
          pathcontroller::Settings s;
          s.FilesharingDirectories = {R"(c:\users\ME\share)"};
          return base::Result<pathcontroller::Settings>(s);
        },
        [](std::string_view p) { return platform::CanonicalizePath(p); });
    fs_ = NewServer("", {WithFakeOwner(), WithMfSymlinks(), WithPathChanges(changes_), WithPathController(FromDesktop(pc))});
    token_ = NewBootToken();
    auto host = Host::New({fs_.get()}, fs_, token_);
    ASSERT_TRUE(host.ok()) << host.error().Message();
    host_ = std::move(*host);
    socket_ = (root_ / "filesystem.sock").string();
    ASSERT_FALSE(host_->ListenUnix(socket_, AdmitPeer(::getuid())));
    stub_ = NewStub();
  }
  void TearDown() override {
    stub_.reset();
    host_->Stop();
    fs::remove_all(root_);
  }

  std::unique_ptr<pb::PathFS::Stub> NewStub() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    return pb::PathFS::NewStub(grpc::CreateCustomChannel("unix:" + socket_, grpc::InsecureChannelCredentials(), args));
  }

  fs::path share() const { return root_ / "c" / "Users" / "me" / "share"; }
  void Put(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::trunc) << data; }
  std::string Slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // One unary call through the client; the gRPC status must be OK.
  template <typename Req, typename Resp>
  Resp Call(grpc::Status (pb::PathFS::Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req,
            pb::PathFS::Stub* stub = nullptr) {
    grpc::ClientContext ctx;
    ctx.set_wait_for_ready(true);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    Resp resp;
    grpc::Status st = ((stub ? stub : stub_.get())->*method)(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    return resp;
  }

  std::string OpenFile(const std::string& name, uint32_t flags) {
    pb::OpenRequest req;
    req.set_name(name);
    req.set_flags(flags);
    auto resp = Call(&pb::PathFS::Stub::Open, req);
    EXPECT_EQ(resp.status().code(), 0) << name;
    return resp.filedescriptor();
  }

  int32_t Release(const std::string& fd) {
    pb::ReleaseRequest req;
    req.set_filedescriptor(fd);
    return Call(&pb::PathFS::Stub::Release, req).status().code();
  }

  // Cleared before SetUp for a server with no protected folder, as corehost builds it.
  std::vector<std::string> protected_{R"(C:\Users\me\share\protected)"};
  fs::path root_;
  std::string socket_, token_;
  std::shared_ptr<RecordingChanges> changes_;
  std::shared_ptr<Server> fs_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<pb::PathFS::Stub> stub_;
};

inline constexpr const char* kShare = "c/Users/me/share";
inline constexpr const char* kShareHost = R"(C:\Users\me\share)";

}  // namespace norvak::grpcfuse::server::testing
