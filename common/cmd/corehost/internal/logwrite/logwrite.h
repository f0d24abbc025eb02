// Copies the VM's in-memory log ring out to one rotated file per source, watching each source
// for crashes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/logwrite/detector.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/logs/ring/ring.h"
#include "platform/netconn/conn.h"
#include "common/pkg/socketforward/session.h"

namespace norvak::corehost::logwrite {

using logs::ring::LogEntry;

// Reaches a path in the VM as a registration: done is called once, on a worker of the event
// loop's pool, with the connection or why there is none; while the VM is not there, no thread
// waits for it. The socket forwarder's process-wide dial in production.
using DialDone = std::function<void(base::Result<std::unique_ptr<netconn::Conn>>)>;
using DialLaterFunc = std::function<::norvak::socketforward::PendingDial(const base::Context&, const std::string& path,
                                                               DialDone done)>;
DialLaterFunc ForwarderDialLater();

// One conversation with the ring, read from the event loop: every entry kept and then every new
// one, each handed to handler on a worker as its line arrives, and acknowledged when asked once
// handler has returned; between entries it holds no thread. ended hears once why it ended (ErrEOF
// at the stream's end, ctx's error when ctx ends first). Destroying or resetting it cuts the
// conversation; once that has returned neither callback runs (called from one of them, they just
// never run again), and ended is not called.
class [[nodiscard]] RingConversation {
 public:
  RingConversation() = default;
  RingConversation(const base::Context& ctx, std::shared_ptr<netconn::Conn> conn,
                   std::function<void(const LogEntry&)> handler, std::function<void(const base::Error&)> ended);
  RingConversation(RingConversation&&) noexcept = default;
  RingConversation& operator=(RingConversation&& other) noexcept;
  RingConversation(const RingConversation&) = delete;
  RingConversation& operator=(const RingConversation&) = delete;
  ~RingConversation() { Reset(); }
  void Reset();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// Follows the VM's log ring from the event loop, one conversation after another: the dial waits
// as a registration, so does a conversation between its entries, and the pause before the next
// dial is a timer. Until ctx ends, or the follow is reset.
class [[nodiscard]] RingFollow {
 public:
  RingFollow() = default;
  // handler gets each entry on a worker, one call at a time; failed gets why a
  // conversation ended before ctx did, and the next dial waits pause. `name` is a literal: the
  // workers carry it.
  RingFollow(const char* name, const base::Context& ctx, DialLaterFunc dial,
             std::function<void(const LogEntry&)> handler, std::function<void(const base::Error&)> failed,
             base::Duration pause);
  RingFollow(RingFollow&&) noexcept = default;
  RingFollow& operator=(RingFollow&& other) noexcept;
  RingFollow(const RingFollow&) = delete;
  RingFollow& operator=(const RingFollow&) = delete;
  ~RingFollow() { Reset(); }

  // Ends the follow: a conversation in progress is cut, and once it has returned no callback
  // is running or runs again.
  void Reset();
  // Waits for the context to end, then resets.
  void Join();
  explicit operator bool() const { return st_ != nullptr; }

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// Replays every VM log entry into corehost's own log, with the entry's time, level and component
// taken from its text.
class LogsAggregator {
 public:
  // log: where entries go; empty: a logger like the process logger whose console lines carry the
  // program name given to Start.
  explicit LogsAggregator(DialLaterFunc dial = ForwarderDialLater(), std::shared_ptr<logger::Logger> log = nullptr)
      : dial_(std::move(dial)), log_(std::move(log)) {}
  // Copies until ctx ends (or the follow is reset), trying again a second after each failure.
  RingFollow Start(const base::Context& ctx, const std::string& programName);

 private:
  DialLaterFunc dial_;
  std::shared_ptr<logger::Logger> log_;
};

// Opens the file of a source in the VM log folder.
using OpenFunc = std::function<base::Result<std::shared_ptr<SourceFile>>(const std::string& folder,
                                                                        const std::string& source)>;

// Writes each source's entries to its file and reports crashes to handler; runs on one task.
class FileWriter {
 public:
  FileWriter(std::string folder, OpenFunc open, FailureHandler handler)
      : folder_(std::move(folder)), open_(std::move(open)), handler_(std::move(handler)) {}
  void Handle(const LogEntry& entry);

 private:
  void closeSource(const std::string& source);
  std::string folder_;
  OpenFunc open_;
  FailureHandler handler_;
  std::map<std::string, std::unique_ptr<goFailureDetector>> writers_;
};

// Creates the VM log folder and starts copying, until ctx ends; the copying is owned by the
// returned follow.
base::Result<RingFollow> WriteAndRotateLogs(const base::Context& ctx, FailureHandler handler,
                                            DialLaterFunc dial = ForwarderDialLater(), std::string folder = "");

}  // namespace norvak::corehost::logwrite
