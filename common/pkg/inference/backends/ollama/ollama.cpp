#include "common/pkg/inference/backends/ollama/ollama.h"

#include <mutex>

#include "base/loop.h"
#include "base/url.h"
#include "common/pkg/logger/logger.h"
#include "platform/conn.h"

namespace norvak::inference::backends::ollama {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("inference-ollama");
  return l;
}

// One relay: its server and listener, closed together when the runner ends or serving fails.
struct relay {
  std::unique_ptr<netconn::SocketListener> listener;
  std::unique_ptr<ipc::HTTPServer> server;
  httpclient::Client client;
  RunDone done;
  std::mutex mu;
  base::LoopRegistration stop;

  // Reports the end once, whichever comes first.
  void end(base::Error err) {
    RunDone d;
    {
      std::lock_guard<std::mutex> g(mu);
      d = std::move(done);
      done = nullptr;
    }
    if (!d) return;
    auto [grace, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    // The relay ends with err either way; what is left of it only has to go.
    server->Shutdown(grace).IgnoreError();
    listener->Close().IgnoreError();
    d(std::move(err));
  }
};

class backend : public Backend {
 public:
  std::string Name() const override { return kName; }
  base::Error Install(const base::Context&) override { return {}; }

  void Run(const base::Context& ctx, const std::string& socket, const std::string&, BackendMode,
           RunDone done) override {
    auto base = base::ParseURL(kBaseURL);
    if (!base.ok()) return done(base::Errorf("unable to parse virtual Ollama URL: %w", base.error()));
    auto l = platform::ListenUnix(socket, 0600, nullptr);
    if (!l.ok()) return done(base::Errorf("unable to listen on backend socket: %w", l.error()));
    auto r = std::make_shared<relay>();
    r->listener = std::move(*l);
    r->server = std::make_unique<ipc::HTTPServer>(ctx, "ollama relay");
    r->done = std::move(done);
    // Every path goes to the local server as it came, with the caller's Host header.
    r->server->Use([r = r.get(), target = base->String()](ipc::FrameworkHandler) -> ipc::FrameworkHandler {
      return [r, target](ipc::HTTPContext& c) { return Proxy(c, r->client, target + c.RequestURI(), "", log()); };
    });
    std::weak_ptr<relay> weak = r;
    r->server->Accept(*r->listener, [weak](const base::Error& err) {
      if (auto s = weak.lock()) s->end(base::Errorf("Ollama proxying terminated unexpectedly: %w", err));
    });
    // The registration holds the relay until the runner's context ends.
    r->stop = base::EventLoop::Process().WhenDone("ollama relay stop", ctx, [r] {
      r->end({});
      base::LoopRegistration self = std::move(r->stop);
    });
  }
};

}  // namespace

std::shared_ptr<Backend> New() { return std::make_shared<backend>(); }

}  // namespace norvak::inference::backends::ollama
