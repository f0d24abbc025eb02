/*
 * Builds engine API clients that differ in the named pipe they talk to, and polls a client until
 * its engine answers. The constructors go through NewPipeClient, which takes the defaults of
 * rawClientOpts and appends the caller's options before the client is made.
 * WaitForEngineWithContext works on a client already made and only supplies the periods for
 * detail::WaitForEngine.
 */
#include "common/pkg/norvak/norvak.h"

#include <chrono>

#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

namespace norvak::engineapi {

namespace client = engineclient::client;

namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("norvak");
  return log;
}

base::Result<client::ClientPtr> NewPipeClient(std::string_view pipe_name, std::vector<client::Opt> extra) {
  std::vector<client::Opt> opts = rawClientOpts(pipe_name);
  for (client::Opt& o : extra) opts.push_back(std::move(o));
  return client::NewClientWithOpts(std::move(opts));
}

}  // namespace

std::string PipeHost(std::string_view pipe_name) {
  // Nothing separates prefix and name: "itroot" and "norvak_engine_linux" end the address with
  // "itrootnorvak_engine_linux".
  std::string host = "npipe://\\\\.\\pipe\\";
  host.append(paths::IntegrationTestPrefix());
  host.append(pipe_name);
  return host;
}

std::vector<client::Opt> rawClientOpts(std::string_view pipe_name) {
  return {client::WithHTTPHeaders({{"User-Agent", "Norvak-Desktop"}}), client::WithHost(PipeHost(pipe_name)),
          client::WithAPIVersionNegotiation()};
}

base::Result<client::ClientPtr> NewLinuxRawClient() { return NewPipeClient(kLinuxEnginePipe, {}); }

base::Result<client::ClientPtr> NewLinuxRawClientWithOptions(std::vector<client::Opt> opts) {
  return NewPipeClient(kLinuxEnginePipe, std::move(opts));
}

base::Result<client::ClientPtr> NewWindowsRawClient() { return NewPipeClient(kWindowsEnginePipe, {}); }

base::Result<client::ClientPtr> NewClientWithCurrentEngine() { return NewPipeClient(kCurrentEnginePipe, {}); }

base::Error WaitForEngineWithContext(const base::Context& ctx, client::Client& cli) {
  return detail::WaitForEngine(ctx, cli, std::chrono::seconds(1), std::chrono::seconds(30));
}

base::Error detail::WaitForEngine(const base::Context& ctx, client::Client& cli, base::Duration poll,
                                  base::Duration progress) {
  // A steady clock keeps the periods right when the system time is changed.
  const auto start = std::chrono::steady_clock::now();
  auto last_progress = start;
  while (true) {
    // The ping comes before the look at the context, so one is tried even when ctx has already
    // ended.
    if (!cli.Ping(ctx).second) return {};
    const auto now = std::chrono::steady_clock::now();
    if (now - last_progress > progress) {
      Log().Infof("wait for engine: still waiting for API to respond after %s",
                  std::chrono::duration_cast<base::Duration>(now - start));
      // Restarts the progress period only; the time logged still counts from start.
      last_progress = now;
    }
    if (ctx.WaitFor(poll)) return base::Wrap(ctx.Err(), "waiting for engine");
  }
}

}  // namespace norvak::engineapi
