// Copies the VM's in-memory log ring out to one rotated file per source, watching each source
// for crashes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/describe.h"
#include "base/result.h"
#include "base/task.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/logwrite/detector.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/netconn/conn.h"

namespace norvak::corehost::logwrite {

struct LogEntry {
  base::Time Time;
  std::string Source;
  std::string Msg;
  bool Closed = false;
  int64_t Dropped = 0;
  uint64_t SeqID = 0;
  bool RequestAck = false;
};
BOOST_DESCRIBE_STRUCT(LogEntry, (), (Time, Source, Msg, Closed, Dropped, SeqID, RequestAck))
NORVAK_TAGS(LogEntry, {"Time", R"(json:"time")"}, {"Source", R"(json:"source")"}, {"Msg", R"(json:"msg")"},
            {"Closed", R"(json:"closed")"}, {"Dropped", R"(json:"dropped")"}, {"SeqID", R"(json:"seqid")"},
            {"RequestAck", R"(json:"request_ack")"})

// Reaches a path in the VM; the socket forwarder's process-wide dial in production.
using DialFunc =
    std::function<base::Result<std::unique_ptr<netconn::Conn>>(const base::Context&, const std::string& path)>;
DialFunc ForwarderDial();

// One conversation with the ring: every entry kept and then every new one, each handed to handler
// as it is read, and acknowledged when asked once handler has returned.
base::Error readlogEntries(const base::Context& ctx, const DialFunc& dial, const std::string& guestPath,
                           const std::function<void(const LogEntry&)>& handler);
// One connection's lifetime: hands each entry to handler until the conversation or ctx ends.
base::Error processLogs(const base::Context& ctx, const DialFunc& dial,
                        const std::function<void(const LogEntry&)>& handler);

// Replays every VM log entry into corehost's own log, with the entry's time, level and component
// taken from its text.
class LogsAggregator {
 public:
  // log: where entries go; empty: a logger like the process logger whose console lines carry the
  // program name given to Run.
  explicit LogsAggregator(DialFunc dial = ForwarderDial(), std::shared_ptr<logger::Logger> log = nullptr)
      : dial_(std::move(dial)), log_(std::move(log)) {}
  // Copies until ctx ends; always answers no error.
  base::Error Run(const base::Context& ctx, const std::string& programName);

 private:
  DialFunc dial_;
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

// Creates the VM log folder and starts copying on a task that lives until ctx ends; the task is
// owned by the returned handle.
base::Result<std::unique_ptr<base::Task>> WriteAndRotateLogs(const base::Context& ctx, FailureHandler handler,
                                                             DialFunc dial = ForwarderDial(),
                                                             std::string folder = "");

}  // namespace norvak::corehost::logwrite
