#include "common/cmd/corehost/internal/logwrite/logwrite.h"

#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/loop.h"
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

DialLaterFunc ForwarderDialLater() {
  return [](const base::Context& ctx, const std::string& path, DialDone done) {
    return socketforward::DialRemoteLater("vm logs dial", ctx, path, {}, std::move(done));
  };
}

base::Error readlogEntries(const base::Context& ctx, netconn::Conn& conn,
                           const std::function<void(const LogEntry&)>& handler) {
  // Closing the connection is what ends a read blocked in the decoder.
  auto stop = base::AfterFuncScoped(ctx, [&conn] { conn.Close().IgnoreError(); });
  if (base::Error err = writeLine(conn, logs::ring::Request{"dump-and-follow"})) return base::Errorf("writing log follow request: %w", err);
  base::json::Decoder dec([&conn](char* buf, size_t cap) { return conn.Read(buf, cap); });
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
      if (base::Error err = writeLine(conn, logs::ring::Ack{entry.SeqID})) return base::Errorf("writing log ack: %w", err);
    }
  }
}

struct RingFollow::State : std::enable_shared_from_this<State> {
  const char* name = nullptr;
  base::Context ctx;
  DialLaterFunc dial;
  std::function<void(const LogEntry&)> handler;
  std::function<void(const base::Error&)> failed;
  base::Duration pause{};
  std::mutex mu;
  bool stopped = false;
  socketforward::PendingDial pending;
  base::LoopRegistration next;  // the pause before the next dial
  std::shared_ptr<netconn::Conn> conn;  // the conversation in progress

  void Dial() {
    std::lock_guard lock(mu);
    if (stopped || ctx.IsDone()) return;
    // done never runs before the dial has returned: it waits for a session, or for ctx.
    pending = dial(ctx, "/run/guest-services/memlogdq.sock",
                   [weak = weak_from_this()](base::Result<std::unique_ptr<netconn::Conn>> c) {
                     if (auto self = weak.lock()) self->Converse(std::move(c));
                   });
  }

  void Converse(base::Result<std::unique_ptr<netconn::Conn>> dialed) {
    base::Error err;
    if (!dialed) {
      err = dialed.error();
    } else {
      std::shared_ptr<netconn::Conn> c = std::move(*dialed);
      {
        std::lock_guard lock(mu);
        if (stopped) {
          c->Close().IgnoreError();
          return;
        }
        conn = c;
      }
      // A conversation lasts as long as the VM runs: it must not hold a worker of the bound.
      base::LongWork conversing;
      err = readlogEntries(ctx, *c, handler);
      c->Close().IgnoreError();
      std::lock_guard lock(mu);
      conn.reset();
      if (stopped) return;  // cut by the reset: no failure of the conversation's own
    }
    if (ctx.IsDone()) return;
    failed(err);
    // This very dial, and the pause before it (its Dial may still be returning): both go
    // outside the lock.
    socketforward::PendingDial done;
    base::LoopRegistration before;
    std::lock_guard lock(mu);
    if (stopped) return;
    done = std::move(pending);
    before = std::move(next);
    next = base::EventLoop::Process().After(name, pause, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Dial();
    });
  }

  void Stop() {
    socketforward::PendingDial p;
    base::LoopRegistration n;
    std::shared_ptr<netconn::Conn> c;
    {
      std::lock_guard lock(mu);
      stopped = true;
      p = std::move(pending);
      n = std::move(next);
      c = conn;
    }
    if (c) c->Close().IgnoreError();  // cuts the conversation, whose end the resets wait for
    n.Reset();
    p.Reset();
  }
};

RingFollow::RingFollow(const char* name, const base::Context& ctx, DialLaterFunc dial,
                       std::function<void(const LogEntry&)> handler, std::function<void(const base::Error&)> failed,
                       base::Duration pause)
    : st_(std::make_shared<State>()) {
  st_->name = name;
  st_->ctx = ctx;
  st_->dial = std::move(dial);
  st_->handler = std::move(handler);
  st_->failed = std::move(failed);
  st_->pause = pause;
  st_->Dial();
}

RingFollow& RingFollow::operator=(RingFollow&& other) noexcept {
  if (this != &other) {
    Reset();
    st_ = std::move(other.st_);
  }
  return *this;
}

void RingFollow::Reset() {
  if (!st_) return;
  st_->Stop();
  st_.reset();
}

void RingFollow::Join() {
  if (!st_) return;
  st_->ctx.Wait();
  Reset();
}

RingFollow LogsAggregator::Start(const base::Context& ctx, const std::string& programName) {
  std::shared_ptr<logger::Logger> out = log_;
  if (!out) {
    out = logger::Make();
    out->SetFormatter(std::make_shared<logger::desktopFormatter>(programName, true, logger::ConsoleTimeLayout));
  }
  auto parser = std::make_shared<const logs::parse::Parser>(logs::parse::NewLogsParser());
  return RingFollow(
      "vm logs", ctx, dial_,
      [out, parser](const LogEntry& e) {
        logs::parse::LogLine line = parser->ParseLogLine(e.Time, e.Source, e.Msg);
        logger::ComponentLogger(out, {{"component", line.source}}).WithTime(line.time).Log(line.level, line.message);
      },
      [](const base::Error&) {}, std::chrono::seconds(1));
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

base::Result<RingFollow> WriteAndRotateLogs(const base::Context& ctx, FailureHandler handler, DialLaterFunc dial,
                                            std::string folder) {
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
  return RingFollow(
      "vm log files", ctx, std::move(dial), [writer](const LogEntry& e) { writer->Handle(e); },
      [](const base::Error& err) {
        log().Warnf("unable to download logs from VM. Will retry in 100ms. Error was: %v", err);
      },
      std::chrono::milliseconds(100));
}

}  // namespace norvak::corehost::logwrite
