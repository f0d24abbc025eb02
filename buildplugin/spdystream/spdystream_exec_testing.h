// Test support: a plain-HTTP Kubernetes API server for exec sessions. It answers discovery and
// one pod "p", refuses WebSocket upgrades and serves SPDY/3.1 ones with our connection on the
// server side, speaking the channel protocol's stream types ("cat" echoes standard input;
// any other command prints a greeting).
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>

#include "base/task.h"
#include "buildplugin/spdystream/spdystream.h"

namespace norvak::buildplugin::spdystream::exectest {

inline const char* const kDiscovery[][2] = {
    {"/version", R"({"major":"1","minor":"32","gitVersion":"v1.32.0"})"},
    {"/api", R"({"kind":"APIVersions","versions":["v1"],"serverAddressByClientCIDRs":[{"clientCIDR":"0.0.0.0/0","serverAddress":"127.0.0.1"}]})"},
    {"/apis", R"({"kind":"APIGroupList","apiVersion":"v1","groups":[]})"},
    {"/api/v1", R"({"kind":"APIResourceList","groupVersion":"v1","resources":[{"name":"pods","singularName":"pod","namespaced":true,"kind":"Pod","verbs":["get","list"]},{"name":"pods/exec","singularName":"","namespaced":true,"kind":"PodExecOptions","verbs":["create","get"]}]})"},
    {"/api/v1/namespaces/default/pods/p", R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p","namespace":"default"},"spec":{"containers":[{"name":"c","image":"x"}]},"status":{"phase":"Running"}})"},
};

// One exec session: the streams the client opens, by type, and the command run over them
// ("cat" echoes standard input; anything else prints a greeting).
struct Session {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<Stream>> streams;

  void add(std::shared_ptr<Stream> s) {
    EXPECT_TRUE(s->SendReply({}, false).ok());
    auto type = s->Headers().find("Streamtype");
    std::lock_guard lock(mu);
    streams[type == s->Headers().end() ? "" : type->second.front()] = std::move(s);
    cv.notify_all();
  }
  void run(bool withStdin, const std::string& command) {
    std::unique_lock lock(mu);
    size_t want = withStdin ? 4 : 3;
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return streams.size() >= want; })) return;
    auto out = streams["stdout"], err = streams["error"], errOut = streams["stderr"];
    auto in = withStdin ? streams["stdin"] : nullptr;
    lock.unlock();
    if (command == "cat" && in) {
      char buf[4096];
      while (true) {
        auto n = in->Read(buf, sizeof buf);
        if (!n.ok()) break;
        EXPECT_TRUE(out->Write(buf, *n).ok());
      }
    } else {
      EXPECT_TRUE(out->Write("hello from pod\n", 15).ok());
    }
    EXPECT_TRUE(out->Close().ok());
    EXPECT_TRUE(errOut->Close().ok());
    const std::string status = R"({"metadata":{},"status":"Success"})";
    EXPECT_TRUE(err->Write(status.data(), status.size()).ok());
    EXPECT_TRUE(err->Close().ok());
  }
};

// A plain-HTTP API server that answers discovery and the pod, refuses WebSocket upgrades and
// takes SPDY/3.1 ones.
class ExecAPI {
 public:
  ExecAPI() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    EXPECT_EQ(::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    accept_ = base::Task("api-accept", [this] {
      while (true) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        if (stopped_) {
          ::close(fd);
          return;
        }
        conns_.emplace_back("api-conn", [this, fd] { serve(fd); });
      }
    });
  }
  ~ExecAPI() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    ::shutdown(listen_, SHUT_RDWR);
    accept_.Join();
    ::close(listen_);
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.Join();
  }
  int port() const { return port_; }
  std::atomic<int> spdyUpgrades{0}, websocketRefused{0};

 private:
  void serve(int fd) {
    {
      std::lock_guard lock(mu_);
      open_.push_back(fd);
    }
    while (true) {
      std::string head;
      char c;
      // Byte by byte: what follows an upgrade's head belongs to the new protocol.
      while (head.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd, &c, 1, 0) != 1) {
          forget(fd);
          ::close(fd);
          return;
        }
        head.push_back(c);
      }
      std::string target = head.substr(head.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      std::string path = target.substr(0, target.find('?'));
      if (path == "/api/v1/namespaces/default/pods/p/exec") {
        if (head.find("Upgrade: websocket") != std::string::npos || head.find("Upgrade: WebSocket") != std::string::npos) {
          websocketRefused++;
          reply(fd, "400 Bad Request", "");
          continue;
        }
        spdyUpgrades++;
        const std::string up = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n"
                               "X-Stream-Protocol-Version: v4.channel.k8s.io\r\n\r\n";
        ::send(fd, up.data(), up.size(), MSG_NOSIGNAL);
        forget(fd);  // the connection owns it from here; it ends when the client goes
        exec(fd, target);
        return;
      }
      std::string body = R"({"kind":"Status","apiVersion":"v1","status":"Failure","code":404})";
      for (const auto& d : kDiscovery) {
        if (path == d[0]) body = d[1];
      }
      reply(fd, "200 OK", body);
    }
  }
  // A descriptor closed or handed on is no longer shut down at the end: its number may be reused.
  void forget(int fd) {
    std::lock_guard lock(mu_);
    open_.erase(std::find(open_.begin(), open_.end(), fd));
  }
  static void reply(int fd, const char* status, const std::string& body) {
    std::string r = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
  }
  void exec(int fd, const std::string& target) {
    auto net = std::make_shared<netconn::FdConn>(fd, netconn::Addr{"tcp", "api"}, netconn::Addr{"tcp", "kubectl"});
    auto conn = Connection::NewConnection(net, true);
    ASSERT_TRUE(conn.ok());
    Session session;
    const bool withStdin = target.find("stdin=true") != std::string::npos;
    const std::string command = target.find("command=cat") != std::string::npos ? "cat" : "hello";
    base::Task run("exec-command", [&] { session.run(withStdin, command); });
    (*conn)->Serve([&](std::shared_ptr<Stream> s) { session.add(std::move(s)); });
    run.Join();
    (*conn)->Close().IgnoreError();  // the client has gone
    net->Close().IgnoreError();
  }

  int listen_ = -1;
  int port_ = 0;
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<int> open_;
  base::Task accept_;
  std::list<base::Task> conns_;
};

}  // namespace norvak::buildplugin::spdystream::exectest
