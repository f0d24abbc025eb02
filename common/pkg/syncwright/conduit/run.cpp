/*
 * Runs the conduit's serving side from start to stop and feeds the engine's log text into the
 * component logger. Run builds the conduit, puts a Server over it, then serves the Unix listener
 * on the calling thread and the optional TCP listener on a task; cancelling the context closes the
 * listeners, which ends the loops. NewAdapterLogger gives the engine a logger whose output
 * adapterWriter cuts into lines and logs again.
 */
#include "base/task.h"
#include "common/pkg/syncwright/conduit/conduit.h"
#include "sync/pkg/stream/stream.h"

namespace norvak::syncwright::conduit {
namespace {

// Engine lines ("date time [L] message") logged again at their own level.
class adapterWriter final : public sync::stream::Writer {
 public:
  explicit adapterWriter(logger::ComponentLogger log) : log_(std::move(log)) {
    // The callback holds this, so the writer must stay at one address; NewAdapterLogger keeps it
    // behind a shared_ptr.
    lines_.Callback = [this](std::string_view line) { Relog(line); };
  }
  sync::stream::IOResult Write(const uint8_t* p, size_t n) override {
    std::lock_guard lock(mu_);
    return lines_.Write(p, n);
  }
  using sync::stream::Writer::Write;

 private:
  void Relog(std::string_view line) {
    constexpr size_t kPrefix = 26;  // "2006-01-02 15:04:05.000000"
    if (line.size() < kPrefix + 4 || line[kPrefix] != ' ' || line[kPrefix + 1] != '[' || line[kPrefix + 3] != ']') {
      log_.Warnf("Syncwright logger generated invalid output: %s", std::string(line));
      return;
    }
    // The message starts at index 31, after "] ". A line of exactly 30 characters ends at the
    // bracket, and the min then gives an empty message where substr(31) would throw.
    std::string rest(line.substr(std::min(line.size(), kPrefix + 5)));
    switch (line[kPrefix + 2]) {
      case 'E': return log_.Error(rest);
      case 'W': return log_.Warn(rest);
      case 'D': return log_.Debug(rest);
      case 'T': return log_.Trace(rest);
      case 'I':
      case '_': return log_.Info(rest);
      default: log_.Warnf("Syncwright log line contained invalid level specification: %s", std::string(line));
    }
  }
  logger::ComponentLogger log_;
  std::mutex mu_;
  sync::stream::LineProcessor lines_;
};

sync::logging::Level EngineLevel(logger::Level l) {
  switch (l) {
    case logger::Level::Panic:
    case logger::Level::Fatal:
    case logger::Level::Error: return sync::logging::LevelError;
    case logger::Level::Warn: return sync::logging::LevelWarn;
    case logger::Level::Info: return sync::logging::LevelInfo;
    case logger::Level::Debug: return sync::logging::LevelDebug;
    case logger::Level::Trace: return sync::logging::LevelTrace;
  }
  return sync::logging::LevelDisabled;
}

}  // namespace

sync::logging::Logger NewAdapterLogger(logger::ComponentLogger log) {
  // The level has to be read before log is moved into the writer, and the engine keeps this level
  // from here on.
  auto level = EngineLevel(log.logger().GetLevel());
  return sync::logging::Logger::New(level, std::make_shared<adapterWriter>(std::move(log)));
}

base::Error Run(const base::Context& ctx, logger::ComponentLogger log, std::unique_ptr<netconn::Listener> unixListener,
                std::unique_ptr<netconn::Listener> tcpListener, Paths paths) {
  auto c = NewConduit(log.WithField("component", "syncwright-conduit"), std::move(paths));
  if (!c.ok()) return c.error();
  Server server(log.WithField("component", "syncwright-conduit-server"), c->get());
  auto stop = base::AfterFuncScoped(ctx, [&] {
    // Closing only wakes the serving loops; what they return is the outcome.
    unixListener->Close().IgnoreError();
    if (tcpListener) tcpListener->Close().IgnoreError();
  });
  base::Error unixErr, tcpErr;
  base::Task tcp;
  // tcpErr is written on the task and read only after Join, so it needs no lock.
  if (tcpListener) tcp = base::Task("conduit-tcp", [&] { tcpErr = server.Serve(*tcpListener); });
  unixErr = server.Serve(*unixListener);
  tcp.Join();
  stop.Stop();
  // The server goes first because its handlers reach the conduit through a raw pointer.
  server.Shutdown();
  (*c)->Shutdown();
  return unixErr ? unixErr : tcpErr;
}

}  // namespace norvak::syncwright::conduit
