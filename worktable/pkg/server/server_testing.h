// A server of the tests on worktable's pipe in the test's pipe folder, served by a task of its
// own, and the UI's requests to it through curl.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/task.h"
#include "platform/pipe.h"
#include "worktable/pkg/server/server.h"
#include "worktable/pkg/socket/socket.h"

namespace norvak::worktable::server::testing {

struct Answer {
  int status = 0;
  std::string body;
};

class ServedPipe {
 public:
  // Listens on the pipe and serves on a task; served holds what Start returned.
  void Serve(std::unique_ptr<Server> s) {
    server = std::move(s);
    auto l = socket::ListenOn("unix:\\\\.\\pipe\\norvakDevEnvApiServer");
    ASSERT_TRUE(l.ok()) << l.error().Message();
    listener_ = std::move(*l);
    socket = *platform::PipeSocketPath("\\\\.\\pipe\\norvakDevEnvApiServer");
    serving = base::Task("serve", [this] { served = server->Start(base::Context::Background(), *listener_); });
  }
  ~ServedPipe() {
    if (server) server->Stop().IgnoreError();  // the test is over
    if (serving.Joinable()) serving.Join();
  }

  Answer Request(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& type = "application/json") {
    std::vector<std::string> args{"-sS", "--max-time", "30", "-X", method, "--unix-socket", socket, "-w", "\n%{http_code}",
                                  "-A", "test-ui/1"};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: " + type, "--data-binary", body});
    args.push_back("http://localhost" + path);
    base::Command curl("curl", args);
    auto [out, err] = curl.Output();
    EXPECT_FALSE(err) << out;
    const size_t nl = out.rfind('\n');
    std::string text = out.substr(0, nl);
    // JSON answers end with a line feed, as the encoder writes them.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return {std::atoi(out.substr(nl + 1).c_str()), text};
  }

  std::unique_ptr<Server> server;
  std::string socket;
  base::Task serving;
  base::Error served;

 private:
  std::unique_ptr<netconn::SocketListener> listener_;
};

}  // namespace norvak::worktable::server::testing
