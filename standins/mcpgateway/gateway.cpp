#include "standins/mcpgateway/gateway.h"

#include <sys/socket.h>

#include "askmate/mcp/server/server.h"
#include "platform/conn.h"

namespace norvak::standins::mcpgateway {

using namespace askmate::mcp;

base::Result<std::unique_ptr<Gateway>> Gateway::Start(const std::string& hostPort, std::vector<Tool> catalog,
                                                      std::chrono::seconds wait) {
  std::unique_ptr<Gateway> g(new Gateway());
  g->catalog_ = std::move(catalog);
  const auto deadline = base::Now() + wait;
  for (;;) {
    auto ln = platform::ListenTCP(hostPort);
    if (ln.ok()) {
      g->listener_ = std::move(*ln);
      break;
    }
    if (base::Now() >= deadline) return ln.error().Wrap("listening on " + hostPort);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::tie(g->ctx_, g->cancel_) = base::WithCancel(base::Context::Background());
  g->acceptor_ = std::thread([gw = g.get()] { gw->acceptLoop(); });
  return g;
}

Gateway::~Gateway() {
  cancel_();
  listener_->Close().IgnoreError();  // only wakes the acceptor
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // A session reads until its input ends: cutting the sockets ends each one.
    for (auto& c : conns_) ::shutdown(c->Fd(), SHUT_RDWR);
  }
  for (auto& t : sessions_) t.join();
}

std::vector<Call> Gateway::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int Gateway::Sessions() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void Gateway::acceptLoop() {
  for (;;) {
    auto conn = listener_->AcceptSocket(ctx_);
    if (!conn.ok()) return;
    std::lock_guard lock(mu_);
    accepted_++;
    // Held until the gateway ends, so that no other file takes the number a session's
    // socket had while the destructor cuts it.
    conns_.push_back(std::shared_ptr<netconn::FdConn>(std::move(*conn)));
    sessions_.emplace_back([this, c = conns_.back()] {
      server::MCPServer s("mcp-gateway", "0.1.0");
      for (const auto& tool : catalog_) {
        s.AddTool(tool, [this](const base::Context&, const CallToolRequest& req) {
          const std::string args = Any(req.Params.Arguments).dump();
          {
            std::lock_guard lock(mu_);
            calls_.push_back({req.Params.Name, args});
          }
          return base::Result<CallToolResult>(TextResult(req.Params.Name + " called with " + args));
        });
      }
      server::StdioServer stdio(s);
      stdio.SetErrorLogger([](const std::string&) {});
      stdio.Listen(ctx_, c->Fd(), c->Fd()).IgnoreError();  // a session ends with its connection
    });
  }
}

}  // namespace norvak::standins::mcpgateway
