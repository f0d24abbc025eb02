/*
 * Follows the VM's log ring over a connection and hands each entry to a handler, which prints it
 * or writes it to a file for its source. RingFollow dials, RingConversation sends the request and
 * reads JSON lines until something ends it, and RingFollow then waits out its pause and dials
 * again. This runs in callbacks of the event loop, which hold weak pointers, so dropping the owner
 * ends the cycle. Each State has its own mutex; registrations are moved out under it and reset
 * after it is released, because a reset may wait for a callback that wants the same mutex.
 */
#include "common/cmd/corehost/internal/logwrite/logwrite.h"

#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/no_destructor.h"
#include "base/task.h"
#include "common/pkg/logger/formatter.h"
#include "common/pkg/logger/logfile.h"
#include "common/pkg/logs/parse/parse.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/session.h"

namespace norvak::corehost::logwrite {
namespace {

logger::ComponentLogger log() { return logger::Component("logwrite"); }

// Both directions carry one JSON value per line; the newline goes out in the same Write as the
// value.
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

// A line longer than any entry the ring writes: the peer is not the ring.
constexpr size_t kMaxLine = 1 << 20;

// A channel of the link is carried as a forwarded stream to a socket whose end waits on the
// loop; a socket is read as it is.
socketforward::ProxyStreams& carriers() {
  static base::NoDestructor<socketforward::ProxyStreams> streams;
  return *streams;
}

// Owned by the RingConversation, while the loop's callbacks hold it weakly. mu guards over, ended
// and the two registrations; pending belongs to the read callback and is used without it.
struct RingConversation::State : std::enable_shared_from_this<State> {
  std::shared_ptr<netconn::Conn> conn;       // where the request and the acks go
  std::shared_ptr<netconn::Conn> reading;    // conn, or our end of the stream carrying it
  netconn::PollableConn* pollable = nullptr;  // reading's
  std::function<void(const LogEntry&)> handler;
  std::function<void(const base::Error&)> ended;
  std::string pending;  // a line not yet whole
  std::mutex mu;
  bool over = false;
  base::LoopRegistration readable, done;

  // Reads what has arrived and hands on each whole line; the watch calls again when more comes.
  void Ready() {
    char buf[32 * 1024];
    while (true) {
      // Reads until nothing is left for now. Any error other than ErrNotReady ends the
      // conversation, as does a line that Lines cannot handle.
      base::Result<size_t> n = pollable->ReadNow(buf, sizeof buf);
      if (!n) {
        if (base::Is(n.error(), netconn::ErrNotReady)) return;
        return Finish(n.error());
      }
      pending.append(buf, *n);
      if (base::Error err = Lines()) return Finish(err);
    }
  }
  base::Error Lines() {
    // With pending holding A, newline, B, newline, C, the loop hands on A and B, from ends at 4,
    // and the erase leaves C to be completed by the next read. Erasing once after the loop saves
    // moving the rest for every line.
    size_t from = 0;
    for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      std::string_view line(pending.data() + from, nl - from);
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      LogEntry entry;
      if (base::Error err = base::json::Unmarshal(line, entry)) return err;
      if (base::Error err = Handle(entry)) return err;
      {
        // The handler may have run while a reset came in; the lines still waiting are then not
        // handed on.
        std::lock_guard lock(mu);
        if (over) return {};
      }
    }
    pending.erase(0, from);
    // Measures the unfinished rest alone, so many short lines arriving together do not trip it.
    // The limit is 1 << 20, or 1048576 bytes.
    if (pending.size() > kMaxLine) return base::Errorf("log entry longer than %d bytes", kMaxLine);
    return {};
  }
  base::Error Handle(const LogEntry& entry) {
    // Such entries are passed over whole: no handler call, no note of dropped entries and no ack,
    // even if one was requested.
    if (entry.Source.starts_with("logwrite")) return {};
    // The note goes first, with the entry's own time and source, so the gap shows in the log just
    // before the entry that reported it.
    if (entry.Dropped > 0) {
      LogEntry dropped;
      dropped.Time = entry.Time;
      dropped.Source = entry.Source;
      dropped.Msg = base::Sprintf("dropped %d log entries", entry.Dropped);
      handler(dropped);
    }
    handler(entry);
    // Sent after the handler has returned, so an ack stands for an entry already handed on. If it
    // cannot be written, the error travels through Lines to Ready and ends the conversation.
    if (entry.RequestAck) {
      if (base::Error err = writeLine(*conn, logs::ring::Ack{entry.SeqID})) return base::Errorf("writing log ack: %w", err);
    }
    return {};
  }
  // The first end wins: it closes the conversation and tells ended, unless a reset came first.
  void Finish(base::Error err) {
    // What is moved out here is used after mu is released, so ended may reach back to this
    // conversation without meeting a lock its own thread holds.
    std::function<void(const base::Error&)> tell;
    base::LoopRegistration r, d;
    {
      std::lock_guard lock(mu);
      if (over) return;
      over = true;
      tell = std::move(ended);
      r = std::move(readable);
      d = std::move(done);
    }
    Close();
    r.Reset();  // from within its own callback it does not wait
    d.Reset();
    tell(err);
  }
  void Close() {
    conn->Close().IgnoreError();
    if (reading != conn) reading->Close().IgnoreError();
  }
};

RingConversation::RingConversation(const base::Context& ctx, std::shared_ptr<netconn::Conn> conn,
                                   std::function<void(const LogEntry&)> handler,
                                   std::function<void(const base::Error&)> ended)
    : st_(std::make_shared<State>()) {
  st_->conn = conn;
  st_->handler = std::move(handler);
  st_->ended = std::move(ended);
  // A connection with a descriptor to watch is read directly; others are carried over a socket
  // pair.
  if (auto* p = dynamic_cast<netconn::PollableConn*>(conn.get()); p && p->PollFd() >= 0) {
    st_->reading = conn;
    st_->pollable = p;
  } else {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      base::Error err = base::Errno(errno);
      conn->Close().IgnoreError();
      base::EventLoop::ThenOnThisWorker("vm logs reader", [ended = std::move(st_->ended), err] { ended(err); });
      return;
    }
    auto ours = std::make_shared<netconn::FdConn>(fds[0], netconn::Addr{"unix", ""}, netconn::Addr{"unix", ""});
    ours->KeepDescriptor();  // the loop's watch knows it by its number until the reset
    st_->reading = ours;
    st_->pollable = ours.get();
    // The far end goes to the carrier, which copies between it and conn. The request and the acks
    // skip the pair and are written to conn itself.
    carriers().Start(base::ProcessTasks().context(),
                     std::make_shared<netconn::FdConn>(fds[1], netconn::Addr{"unix", ""}, netconn::Addr{"unix", ""}),
                     conn);
  }
  // A descriptor watched directly needs the same hold as the pair's end above: its number must
  // stay taken until the watch is reset.
  if (auto* fd = dynamic_cast<netconn::FdConn*>(st_->reading.get()); fd && st_->reading == conn) fd->KeepDescriptor();
  if (base::Error err = writeLine(*conn, logs::ring::Request{"dump-and-follow"})) {
    st_->Close();
    auto ended = std::move(st_->ended);
    // ended is left to the loop and not called here, because RingFollow constructs the
    // conversation while holding its mutex, and its Ended takes that same mutex.
    base::EventLoop::ThenOnThisWorker("vm logs reader", [ended = std::move(ended), err] {
      ended(base::Errorf("writing log follow request: %w", err));
    });
    return;
  }
  // A strong pointer in the callbacks would keep the State alive through registrations that the
  // State itself stores.
  std::weak_ptr<State> weak = st_;
  std::lock_guard lock(st_->mu);  // held until both are stored: an end that comes at once must find them
  st_->readable = base::EventLoop::Process().WatchFd("vm logs reader", st_->pollable->PollFd(), base::kLoopReadable,
                                                     [weak](uint32_t) {
                                                       if (auto self = weak.lock()) self->Ready();
                                                     });
  // The end of ctx goes through Finish like a read error, so whichever comes first is the one
  // told.
  st_->done = base::EventLoop::Process().WhenDone("vm logs reader", ctx, [weak, ctx] {
    if (auto self = weak.lock()) self->Finish(ctx.Err());
  });
}

RingConversation& RingConversation::operator=(RingConversation&& other) noexcept {
  if (this != &other) {
    // The old conversation is cut before the new state moves in.
    Reset();
    st_ = std::move(other.st_);
  }
  return *this;
}

void RingConversation::Reset() {
  if (!st_) return;
  auto st = std::move(st_);
  base::LoopRegistration r, d;
  {
    // Setting over and clearing ended makes this a silent end: a Finish that comes later returns
    // at once. The lock is released before the resets below, as callbacks they may wait for take
    // it too.
    std::lock_guard lock(st->mu);
    st->over = true;
    st->ended = nullptr;
    r = std::move(st->readable);
    d = std::move(st->done);
  }
  st->Close();
  r.Reset();
  d.Reset();
}

// One turn is Dial, Converse, Ended, a pause, and Dial again. mu guards stopped and the three
// handles, of which each stage stores its own so that Stop can cut whichever is in progress.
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
  RingConversation conversation;  // the one in progress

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
    // No conversation was started, so Ended is told false and leaves that member alone. It takes
    // mu itself, hence the call before the lock.
    if (!dialed) return Ended(dialed.error(), false);
    std::shared_ptr<netconn::Conn> c = std::move(*dialed);
    std::lock_guard lock(mu);
    // The follow was stopped while the dial was completing; nobody else will close this
    // connection.
    if (stopped) {
      c->Close().IgnoreError();
      return;
    }
    // Stored under mu: if the conversation ends at once, its Ended waits for the lock and then
    // finds it in place.
    conversation = RingConversation(ctx, c, handler, [weak = weak_from_this()](const base::Error& err) {
      if (auto self = weak.lock()) self->Ended(err, true);
    });
  }

  void Ended(const base::Error& err, bool conversed) {
    // This very dial and conversation, and the pause before it (its Dial may still be
    // returning): all go outside the lock.
    socketforward::PendingDial done;
    // Declared before the lock guard and so destroyed after it, which is what puts their release
    // outside mu.
    base::LoopRegistration before;
    RingConversation over;
    std::lock_guard lock(mu);
    if (stopped) return;  // cut by the reset: no failure of the conversation's own
    if (conversed) over = std::move(conversation);
    // Once ctx is done, the end is no failure to report and no further dial is planned.
    if (ctx.IsDone()) return;
    // Runs with mu held, so the callback must not reset or stop this follow.
    failed(err);
    done = std::move(pending);
    before = std::move(next);
    next = base::EventLoop::Process().After(name, pause, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Dial();
    });
  }

  void Stop() {
    socketforward::PendingDial p;
    base::LoopRegistration n;
    RingConversation c;
    {
      std::lock_guard lock(mu);
      // Set under mu, so that a Dial, Converse or Ended still waiting for the lock returns without
      // starting the next step.
      stopped = true;
      p = std::move(pending);
      n = std::move(next);
      c = std::move(conversation);
    }
    c.Reset();  // cuts the conversation, and waits for its callbacks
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
  // Comes last, as the dial reads the fields set above and its callback needs the State to be
  // owned by a shared pointer already.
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
  // Blocks until ctx is done, so the caller has to have arranged for it to end; the reset then
  // waits out the callbacks.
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
    // This entry is lost, but nothing is stored for the source, so its next entry tries to open
    // the file again.
    if (!f) {
      log().Warnf("Failed to create log file %s: %v", entry.Source, f.error());
      return;
    }
    it = writers_.emplace(entry.Source, std::make_unique<goFailureDetector>(entry.Source, *f, handler_)).first;
  }
  // Message and newline go down as one write, so the detector sees the whole entry in a single
  // chunk.
  std::string line = StripEscapes(obfuscate::ObfuscateString(entry.Msg)) + "\n";
  auto [n, err] = it->second->Write(line);
  (void)n;
  // Drops the writer, so the source's next entry opens the file anew. Closing also makes the
  // detector decide on a report, as at a normal end.
  if (err) {
    log().Warnf("Failed to write to log file %s: %v", entry.Source, err);
    closeSource(entry.Source);
    return;
  }
  // Checked after the write, so the closing entry's own text is in the file and in any report.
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
  // Without the folder no follow is started, and the caller gets the error at once instead of
  // repeated failures to open files.
  if (ec) return base::Errorf("creating %s: %w", folder, base::Errno(ec.value()));
  OpenFunc open = [](const std::string& dir, const std::string& source) -> base::Result<std::shared_ptr<SourceFile>> {
    base::Result<std::shared_ptr<logger::LogFile>> f = logger::Open(dir, source);
    if (!f) return f.error();
    return std::shared_ptr<SourceFile>(std::make_shared<logFile>(*f));
  };
  auto writer = std::make_shared<FileWriter>(folder, std::move(open), std::move(handler));
  // The handler keeps the FileWriter alive, so open files carry over from one conversation to the
  // next. The pause below must agree with the 100ms named in the warning.
  return RingFollow(
      "vm log files", ctx, std::move(dial), [writer](const LogEntry& e) { writer->Handle(e); },
      [](const base::Error& err) {
        log().Warnf("unable to download logs from VM. Will retry in 100ms. Error was: %v", err);
      },
      std::chrono::milliseconds(100));
}

}  // namespace norvak::corehost::logwrite
