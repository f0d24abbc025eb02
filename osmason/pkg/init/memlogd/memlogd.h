// The VM's log ring: the most recent lines of every VM stream, kept in memory and handed
// to readers on the query socket, first what is held and then live lines, as JSON objects.
//
// Producers are stream readers (one per descriptor: init's own log, the kernel log, each
// daemon's output handed over on the external logging socket). A producer waits only
// for the ring itself, never for a reader: each reader has a queue of its own, and an
// entry its queue cannot take is counted in that reader's own dropped count, which the
// next entry it does take carries.
//
// Every wait (an accept, a hand-over, a stream, a reader's request and acknowledgements, a
// reader's full socket) is a registration on the process's event loop: an idle ring holds no
// thread, however many streams and readers it has.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/json.h"
#include "base/time.h"
#include "common/pkg/logs/ring/ring.h"
#include "platform/conn.h"

namespace norvak::osmason::init::memlogd {

using logs::ring::Ack;
using logs::ring::AppendEntryJSON;
using logs::ring::LogEntry;
using logs::ring::Request;

// The first JSON value of a connection as a request; an error when it is not an object.
base::Error DecodeRequest(base::json::Decoder& dec, Request& out);
base::Error DecodeAck(base::json::Decoder& dec, Ack& out);

// Cuts a byte stream into log messages: a line ends at "\n" (a "\r" before it is dropped),
// the last bytes of a stream form a last line, and a message holds at most max_length bytes
// of its line.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_length) : max_(max_length) {}
  // Calls emit for each line completed by data.
  template <typename F>
  void Feed(std::string_view data, F&& emit) {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view part = data.substr(0, nl);
      Add(part);
      if (nl == std::string_view::npos) return;
      emit(Take());
      data.remove_prefix(nl + 1);
    }
  }
  // The unfinished last line, if the stream ended inside one.
  bool Pending() const { return total_ > 0; }
  std::string Take();

 private:
  void Add(std::string_view part);

  size_t max_;
  std::string cur_;  // at most max_ + 1 bytes of the current line
  size_t total_ = 0;
  char last_ = 0;
};

struct Options {
  int LinesInBuffer = 5000;
  size_t LineMaxLength = 1024;
};

class Memlogd {
 public:
  // log_fd: the bound external logging datagram socket (owned from here on); query: the
  // query socket's listener.
  Memlogd(int log_fd, std::unique_ptr<netconn::SocketListener> query, Options opts = {});
  ~Memlogd();
  Memlogd(const Memlogd&) = delete;
  Memlogd& operator=(const Memlogd&) = delete;

  // Serves the sockets from the event loop until ctx ends or a socket fails; finish then gets
  // the failure (empty when ctx ended), on a worker of the pool, once nothing of the serving
  // runs any more. Once at a time.
  void Start(const base::Context& ctx, std::function<void(base::Error)> finish);
  // Start, waiting for its end.
  base::Error Run(const base::Context& ctx);
  // Reads the stream on fd (owned from here on) line by line into the ring under name, from
  // the event loop, until it ends (an "EOF" entry) or the serving stops. Only while serving:
  // otherwise fd is closed; a descriptor that cannot be made non-blocking ends the serving.
  void ReadStream(int fd, const std::string& name);
  // Stores one entry (the producers' hand-over).
  void Append(LogEntry e);
  template <typename... A>
  void Printf(std::string_view format, const A&... args) {
    Append(LogEntry{base::Now(), "memlogd", base::Sprintf(format, args...)});
  }
  // Appends a marker that asks the readers for an acknowledgement and waits for it: success
  // once acknowledged, "dropped" when a follower could not take it, ctx's error when ctx
  // ends first. At once success when Run is not running.
  base::Error Flush(const base::Context& ctx);

  struct Conn;
  struct Stream;

 private:
  struct Waiter;
  struct Serving;
  struct InCallback;
  // Stores entries under one hold of the lock; what they replace is handed back, to be freed
  // after it. With turns, the followers whose writer was due get no wake: they are added there,
  // for the caller to drain.
  void AppendAll(std::vector<std::shared_ptr<const LogEntry>>& entries,
                 std::vector<std::shared_ptr<Conn>>* turns = nullptr);
  std::shared_ptr<const LogEntry> Deliver(const std::shared_ptr<const LogEntry>& e,
                                          std::vector<std::shared_ptr<Conn>>* turns = nullptr);
  void Fail(base::Error err);
  void Stop();
  void AcceptReaders();
  void ReceiveStreams();
  void ReadFrom(const std::shared_ptr<Stream>& s);
  void AddReader(std::unique_ptr<netconn::FdConn> conn);
  // A reader's request, then its acknowledgements, as they arrive.
  void ReadRequests(const std::shared_ptr<Conn>& c);
  bool Serve(const std::shared_ptr<Conn>& c, const Request& req);
  // Writes what the reader's queue holds until it is empty or the socket is full.
  void Drain(const std::shared_ptr<Conn>& c);
  // The reading or the writing side of a reader is done; the last one releases it.
  void SideDone(const std::shared_ptr<Conn>& c);
  void FailWaiter(uint64_t seq);

  int log_fd_;
  std::unique_ptr<netconn::SocketListener> query_;
  Options opts_;
  std::atomic<bool> running_{false};

  std::mutex m_;  // guards everything below
  std::shared_ptr<Serving> serving_;  // while Start's serving runs
  std::list<std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<const LogEntry>> ring_;
  size_t pos_ = 0;
  std::list<std::shared_ptr<Conn>> followers_;
  std::list<std::shared_ptr<Conn>> conns_;  // every open reader, to end them at stop
  uint64_t last_seq_ = 0;
  std::map<uint64_t, std::shared_ptr<Waiter>> expected_acks_;

  std::mutex cb_m_;
  std::condition_variable cb_cv_;
  int in_cb_ = 0;  // callbacks of the serving that run
};

}  // namespace norvak::osmason::init::memlogd
