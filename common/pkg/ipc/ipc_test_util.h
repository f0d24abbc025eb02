// Shared by the ipc package's tests: temporary folders, a captured log, a server running on
// a pipe of its own, and curl as a streaming client.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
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

// Runs a command line of fixed test arguments and returns its standard output.
inline std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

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
    std::unique_ptr<netconn::SocketListener> listener;
    base::CancelFunc cancel;
    base::Task task;
    base::Error run_err;
    void Stop() {
      if (cancel) cancel();
      task.Join();
    }
  };

  Running& Serve(Server& server, std::unique_ptr<netconn::SocketListener> listener, ServeLimits limits = {}) {
    auto r = std::make_unique<Running>();
    r->listener = std::move(listener);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    r->cancel = cancel;
    Running* raw = r.get();
    r->task = base::Task("test server", [raw, &server, limits, ctx = ctx] {
      raw->run_err = server.Run(ctx, *raw->listener, limits);
    });
    running_.push_back(std::move(r));
    return *raw;
  }

  Running& ServePipe(Server& server, const std::string& name, ServeLimits limits = {}) {
    auto ln = platform::ListenPipe("//./pipe/" + name);
    EXPECT_TRUE(ln.ok()) << ln.error().Message();
    return Serve(server, std::move(*ln), limits);
  }

  std::string SocketPath(const std::string& name) { return *platform::PipeSocketPath("//./pipe/" + name); }

  std::string root_;
  std::vector<std::unique_ptr<Running>> running_;
  std::vector<std::unique_ptr<Server>> servers_;
};

// A raw client on a Unix socket: what a test sends is exactly what goes out.
class RawConn {
 public:
  explicit RawConn(const std::string& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_path.c_str());
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << socket_path;
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close early; the answer tells
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until `piece` has arrived (true) or the server closes or 30 s pass (false).
  bool ReadUntil(std::string_view piece) {
    while (got_.find(piece) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  // Everything up to the server's close (at most 30 s of waiting for each piece).
  const std::string& ReadAll() {
    while (ReadSome()) {
    }
    return got_;
  }
  // Whether the server closed the connection within 30 s.
  bool ClosedByServer() {
    while (ReadSome()) {
    }
    return closed_;
  }
  const std::string& Got() const { return got_; }

 private:
  bool ReadSome() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    char buf[16384];
    ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
};

// The body of a chunked answer (after its head), and whether its last chunk arrived.
inline std::pair<std::string, bool> Unchunk(std::string_view answer) {
  size_t at = answer.find("\r\n\r\n");
  if (at == std::string_view::npos) return {"", false};
  answer.remove_prefix(at + 4);
  std::string body;
  while (true) {
    size_t eol = answer.find("\r\n");
    if (eol == std::string_view::npos) return {body, false};
    size_t size = std::stoul(std::string(answer.substr(0, eol)), nullptr, 16);
    answer.remove_prefix(eol + 2);
    if (size == 0) return {body, answer.substr(0, 2) == "\r\n"};
    if (answer.size() < size + 2) return {body, false};
    body.append(answer.substr(0, size));
    answer.remove_prefix(size + 2);
  }
}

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
    cmd_->Wait().IgnoreError();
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
