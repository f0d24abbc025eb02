#include "common/cmd/corehost/internal/logwrite/logwrite.h"

#include <filesystem>

#include "base/format.h"
#include "base/json.h"
#include "common/pkg/logger/formatter.h"
#include "common/pkg/logger/logfile.h"
#include "common/pkg/logs/parse/parse.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/socketforward/session.h"

namespace norvak::corehost::logwrite {
namespace {

logger::ComponentLogger log() { return logger::Component("logwrite"); }

struct Request {
  std::string Type;
};
BOOST_DESCRIBE_STRUCT(Request, (), (Type))
NORVAK_TAGS(Request, {"Type", R"(json:"command")"})

struct Ack {
  uint64_t SeqID = 0;
};
BOOST_DESCRIBE_STRUCT(Ack, (), (SeqID))
NORVAK_TAGS(Ack, {"SeqID", R"(json:"seqid")"})

template <typename T>
base::Error writeLine(netconn::Conn& conn, const T& v) {
  base::Result<std::string> data = base::json::Marshal(v);
  if (!data) return data.error();
  std::string line = *data + "\n";
  base::Result<size_t> n = conn.Write(line.data(), line.size());
  return n ? base::Error{} : n.error();
}

class logFile : public SourceFile {
 public:
  explicit logFile(std::shared_ptr<logger::LogFile> f) : f_(std::move(f)) {}
  base::Partial<size_t> Write(std::string_view p) override { return f_->Write(p); }
  base::Error Close() override { return f_->Close(); }

 private:
  std::shared_ptr<logger::LogFile> f_;
};

}  // namespace

DialFunc ForwarderDial() {
  return [](const base::Context& ctx, const std::string& path) { return socketforward::DialRemote(ctx, path); };
}

base::Error readlogEntries(const base::Context& ctx, const DialFunc& dial, const std::string& guestPath,
                           const std::function<void(const LogEntry&)>& handler) {
  base::Result<std::unique_ptr<netconn::Conn>> dialed = dial(ctx, guestPath);
  if (!dialed) return dialed.error();
  std::shared_ptr<netconn::Conn> conn = std::move(*dialed);
  // Closing the connection is what ends a read blocked in the decoder.
  auto stop = base::AfterFunc(ctx, [conn] { conn->Close().IgnoreError(); });
  struct Closer {
    std::shared_ptr<netconn::Conn> c;
    base::AfterFuncRegistration& stop;
    ~Closer() {
      stop.Stop();
      c->Close().IgnoreError();
    }
  } closer{conn, stop};

  if (base::Error err = writeLine(*conn, Request{"dump-and-follow"})) return base::Errorf("writing log follow request: %w", err);
  base::json::Decoder dec([conn](char* buf, size_t cap) { return conn->Read(buf, cap); });
  while (true) {
    LogEntry entry;
    if (base::Error err = dec.Decode(entry)) return err;
    if (entry.Source.starts_with("logwrite")) continue;
    if (entry.Dropped > 0) {
      LogEntry dropped;
      dropped.Time = entry.Time;
      dropped.Source = entry.Source;
      dropped.Msg = base::Sprintf("dropped %d log entries", entry.Dropped);
      handler(dropped);
    }
    handler(entry);
    if (entry.RequestAck) {
      if (base::Error err = writeLine(*conn, Ack{entry.SeqID})) return base::Errorf("writing log ack: %w", err);
    }
  }
}

base::Error processLogs(const base::Context& ctx, const DialFunc& dial,
                        const std::function<void(const LogEntry&)>& handler) {
  // The entries are handled on the reading task: no second thread waits beside it.
  base::Error err = readlogEntries(ctx, dial, "/run/guest-services/memlogdq.sock", handler);
  return ctx.IsDone() ? base::Error{} : err;
}

base::Error LogsAggregator::Run(const base::Context& ctx, const std::string& programName) {
  std::shared_ptr<logger::Logger> out = log_;
  if (!out) {
    out = logger::Make();
    out->SetFormatter(std::make_shared<logger::desktopFormatter>(programName, true, logger::ConsoleTimeLayout));
  }
  const logs::parse::Parser parser = logs::parse::NewLogsParser();
  while (!ctx.IsDone()) {
    base::Error err = processLogs(ctx, dial_, [&](const LogEntry& e) {
      logs::parse::LogLine line = parser.ParseLogLine(e.Time, e.Source, e.Msg);
      logger::ComponentLogger(out, {{"component", line.source}}).WithTime(line.time).Log(line.level, line.message);
    });
    // A stopping backend need not wait out the pause.
    if (err && ctx.WaitFor(std::chrono::seconds(1))) break;
  }
  return {};
}

void FileWriter::Handle(const LogEntry& entry) {
  auto it = writers_.find(entry.Source);
  if (it == writers_.end()) {
    base::Result<std::shared_ptr<SourceFile>> f = open_(folder_, entry.Source);
    if (!f) {
      log().Warnf("Failed to create log file %s: %v", entry.Source, f.error());
      return;
    }
    it = writers_.emplace(entry.Source, std::make_unique<goFailureDetector>(entry.Source, *f, handler_)).first;
  }
  std::string line = StripEscapes(obfuscate::ObfuscateString(entry.Msg)) + "\n";
  auto [n, err] = it->second->Write(line);
  (void)n;
  if (err) {
    log().Warnf("Failed to write to log file %s: %v", entry.Source, err);
    closeSource(entry.Source);
    return;
  }
  if (entry.Closed) closeSource(entry.Source);
}

void FileWriter::closeSource(const std::string& source) {
  auto it = writers_.find(source);
  if (it == writers_.end()) return;
  if (base::Error err = it->second->Close()) log().Warnf("Failed to close log file %s: %v", source, err);
  writers_.erase(it);
}

base::Result<std::unique_ptr<base::Task>> WriteAndRotateLogs(const base::Context& ctx, FailureHandler handler,
                                                             DialFunc dial, std::string folder) {
  if (folder.empty()) folder = paths::VMLogDir();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::Errorf("creating %s: %w", folder, base::Errno(ec.value()));
  OpenFunc open = [](const std::string& dir, const std::string& source) -> base::Result<std::shared_ptr<SourceFile>> {
    base::Result<std::shared_ptr<logger::LogFile>> f = logger::Open(dir, source);
    if (!f) return f.error();
    return std::shared_ptr<SourceFile>(std::make_shared<logFile>(*f));
  };
  auto writer = std::make_shared<FileWriter>(folder, std::move(open), std::move(handler));
  return std::make_unique<base::Task>("VM log file writer", [ctx, writer, dial = std::move(dial)] {
    while (!ctx.IsDone()) {
      base::Error err = processLogs(ctx, dial, [&](const LogEntry& e) { writer->Handle(e); });
      if (!err) continue;
      log().Warnf("unable to download logs from VM. Will retry in 100ms. Error was: %v", err);
      if (ctx.WaitFor(std::chrono::milliseconds(100))) return;
    }
  });
}

}  // namespace norvak::corehost::logwrite
