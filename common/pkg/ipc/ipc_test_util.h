// Shared by the ipc package's tests: temporary folders, a captured log, a server running on
// a pipe of its own, and curl as a streaming client.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "base/task.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/logger/logger.h"
#include "platform/pipe.h"

namespace norvak::ipc::testing {

// Keeps every log message of the process (the hook is installed once; tests clear it).
class CapturedLog : public logger::Hook {
 public:
  static CapturedLog& Get() {
    static std::shared_ptr<CapturedLog> hook = [] {
      auto h = std::make_shared<CapturedLog>();
      logger::ProcessLogger()->AddHook(h);
      return h;
    }();
    return *hook;
  }
  std::vector<logger::Level> Levels() override {
    return {logger::Level::Panic, logger::Level::Fatal, logger::Level::Error, logger::Level::Warn,
            logger::Level::Info};
  }
  base::Error Fire(const logger::Entry& entry) override {
    std::lock_guard lock(m_);
    lines_.push_back({entry.level, entry.message});
    cv_.notify_all();
    return {};
  }
  // Servers log a request's answer line after the answer has left: waits (up to 10 s)
  // until `n` messages contain every piece, and returns how many do.
  size_t WaitCount(const std::vector<std::string>& pieces, size_t n) {
    std::unique_lock lock(m_);
    auto count = [&] {
      size_t c = 0;
      for (const auto& [level, msg] : lines_) {
        bool all = true;
        for (const auto& p : pieces) all = all && msg.find(p) != std::string::npos;
        c += all ? 1 : 0;
      }
      return c;
    };
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count() >= n; });
    return count();
  }
  std::vector<std::pair<logger::Level, std::string>> Lines() {
    std::lock_guard lock(m_);
    return lines_;
  }
  // The messages that contain every given piece.
  std::vector<std::string> Matching(const std::vector<std::string>& pieces) {
    std::vector<std::string> out;
    for (const auto& [level, msg] : Lines()) {
      bool all = true;
      for (const auto& p : pieces) all = all && msg.find(p) != std::string::npos;
      if (all) out.push_back(msg);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(m_);
    lines_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<logger::Level, std::string>> lines_;
};

// Temporary pipe and log folders per test.
class IPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/norvak-ipc-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("NORVAK_PIPE_DIR", (root_ + "/pipes").c_str(), 1);
    setenv("LOCALAPPDATA", (root_ + "/local").c_str(), 1);
    CapturedLog::Get().Clear();
  }
  void TearDown() override {
    for (auto& s : running_) s->Stop();
    running_.clear();
    servers_.clear();
    std::filesystem::remove_all(root_);
  }

  // A server that lives until every Run of the test has ended.
  Server* MakeServer(const std::string& name, const std::string& component) {
    servers_.push_back(NewServer(name, component));
    return servers_.back().get();
  }

  // A server serving a listener on its own task until Stop.
  struct Running {
    std::unique_ptr<platform::Listener> listener;
    base::CancelFunc cancel;
    base::Task task;
    base::Error run_err;
    void Stop() {
      if (cancel) cancel();
      task.Join();
    }
  };

  Running& Serve(Server& server, std::unique_ptr<platform::Listener> listener) {
    auto r = std::make_unique<Running>();
    r->listener = std::move(listener);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    r->cancel = cancel;
    Running* raw = r.get();
    r->task = base::Task("test server", [raw, &server, ctx = ctx] { raw->run_err = server.Run(ctx, *raw->listener); });
    running_.push_back(std::move(r));
    return *raw;
  }

  Running& ServePipe(Server& server, const std::string& name) {
    auto ln = platform::ListenPipe("//./pipe/" + name);
    EXPECT_TRUE(ln.ok()) << ln.error().Message();
    return Serve(server, std::move(*ln));
  }

  std::string SocketPath(const std::string& name) { return *platform::PipeSocketPath("//./pipe/" + name); }

  std::string root_;
  std::vector<std::unique_ptr<Running>> running_;
  std::vector<std::unique_ptr<Server>> servers_;
};

// A real streaming client: curl -N over the server's Unix socket for http://ipc<path> (with
// the extra arguments before the URL), its output lines read as they come.
class StreamingCurl {
 public:
  StreamingCurl(const std::string& socket, const std::string& path, std::vector<std::string> extra = {}) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    std::vector<std::string> args = {"-sS", "-N", "--unix-socket", socket};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://ipc" + path);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    cmd_ = std::make_unique<base::Command>(ctx, "curl", std::move(args));
    cmd_->Stdout = base::Stdio::Fd(fds[1]);
    EXPECT_FALSE(cmd_->Start());
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~StreamingCurl() {
    cancel_();
    (void)cmd_->Wait();
    fclose(out_);
  }
  // The next line with its line feed; "" at the end of the answer.
  std::string Line() {
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&line, &cap, out_);
    std::string text = n > 0 ? std::string(line, n) : "";
    free(line);
    return text;
  }

 private:
  base::CancelFunc cancel_;
  std::unique_ptr<base::Command> cmd_;
  FILE* out_ = nullptr;
};

}  // namespace norvak::ipc::testing
