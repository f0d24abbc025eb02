// Test support for route groups: one server with the groups registered as the backend
// registers them, reached on a host pipe and on a TCP listener whose peers count as callers in
// the VM, and a curl runner for both sides.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_any.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "common/cmd/corehost/internal/handlers/shellquote.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::handlers::testing {

// Records calls from any task, in order.
class Recorder {
 public:
  void Add(std::string call) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(call));
  }
  // The calls since the last Taken.
  std::vector<std::string> Taken() {
    std::lock_guard lock(m_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex m_;
  std::vector<std::string> calls_;
};

struct Answer {
  int status = 0;
  std::string body;
  // The body as JSON; null when it is empty.
  base::json::Any Json() const { return body.empty() ? base::json::Any() : base::json::Any::parse(body); }
  // The error answer's message.
  std::string Message() const { return Json().at("message").get<std::string>(); }
};

// One row of a route table test: what is sent and what each side must get back.
struct RouteCase {
  std::string method, target, body;
  int host = 200;
  int vm = 200;
};

class RouteTest : public ipc::testing::IPCTest {
 protected:
  void SetUp() override {
    IPCTest::SetUp();
    paths::Init(paths::ModeHost);
  }

  // Registers the groups (and their streams) and starts serving both sides.
  void Start(const std::vector<ipc::Handler*>& groups, const std::string& pipe = "routes") {
    pipe_ = pipe;
    server_ = MakeServer("BackendAPI", "BackendCMD");
    server_->DenyAllOnRoutesWithoutMiddleware();
    server_->RegisterHandlers(groups);
    ServePipe(*server_, pipe_);
    auto tcp = platform::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(tcp.ok());
    vm_ = (*tcp)->Address();
    Serve(*server_, std::move(*tcp));
  }

  // The curl command line of a request, without its output options.
  std::string CurlTarget(const std::string& method, const std::string& target, const std::string& body,
                         bool fromVM) {
    std::string cmd = "curl -sS -X " + method;
    if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary " + ShellQuote(body);
    cmd += fromVM ? " " + ShellQuote("http://" + vm_ + target)
                  : " --unix-socket " + SocketPath(pipe_) + " " + ShellQuote("http://ipc" + target);
    return cmd;
  }

  Answer Curl(const std::string& method, const std::string& target, const std::string& body = "",
              bool fromVM = false) {
    std::string out = ipc::testing::RunCommand(CurlTarget(method, target, body, fromVM) + " -o - -w '\\n%{http_code}'");
    auto nl = out.rfind('\n');
    Answer a;
    a.status = std::stoi(out.substr(nl + 1));
    a.body = out.substr(0, nl);
    while (!a.body.empty() && a.body.back() == '\n') a.body.pop_back();
    return a;
  }

  // Sends every case from both sides; a refused VM caller gets the frame's message.
  void CheckAccess(const std::vector<RouteCase>& cases) {
    for (const auto& c : cases) {
      Answer host = Curl(c.method, c.target, c.body, false);
      EXPECT_EQ(host.status, c.host) << c.method << " " << c.target << ": " << host.body;
      Answer vm = Curl(c.method, c.target, c.body, true);
      EXPECT_EQ(vm.status, c.vm) << "from the VM: " << c.method << " " << c.target << ": " << vm.body;
      if (c.vm == 403) {
        EXPECT_EQ(vm.Message(), "route not allowed from VM: " + c.method + " " + c.target);
      }
    }
  }

  // The status of a streaming GET: curl -N reads the answer's head, then gives up after a second.
  int StreamStatus(const std::string& target, bool fromVM) {
    return std::stoi(ipc::testing::RunCommand(CurlTarget("GET", target, "", fromVM) +
                                              " -N -m 1 -o /dev/null -w '%{http_code}' 2>/dev/null"));
  }

  // A stream read line by line with curl -N on the host pipe.
  std::unique_ptr<ipc::testing::StreamingCurl> Stream(const std::string& target) {
    return std::make_unique<ipc::testing::StreamingCurl>(SocketPath(pipe_), target);
  }

  // The next server-sent event's data.
  static base::json::Any NextData(ipc::testing::StreamingCurl& stream) {
    for (std::string line = stream.Line(); !line.empty(); line = stream.Line()) {
      if (line.starts_with("data:")) return base::json::Any::parse(line.substr(5));
    }
    return nullptr;
  }

  std::unique_ptr<backend::Client> Client() {
    return backend::NewClientForPath("routes-test", R"(\\.\pipe\)" + pipe_);
  }

  ipc::Server* server_ = nullptr;
  std::string pipe_;
  std::string vm_;
};

}  // namespace norvak::corehost::handlers::testing
