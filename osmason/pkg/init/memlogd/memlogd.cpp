#include "osmason/pkg/init/memlogd/memlogd.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstring>
#include <utility>

#include "base/channel.h"

namespace norvak::osmason::init::memlogd {

namespace {

const base::Error ErrDropped = base::Error::New("dropped");
// What a reader has sent so far holds only part of its next value.
const base::Error ErrPartial = base::Error::New("partial value");

base::Error NonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return base::Errno(errno);
  return {};
}

// Decodes the first JSON value of in, and drops the bytes it took: nullopt while in holds only
// part of one and more may come; else how the decoding ended (at the end of the stream,
// base::ErrEOF or base::ErrUnexpectedEOF).
template <typename T, typename DecodeFn>
std::optional<base::Error> DecodeNext(std::string& in, bool ended, T& out, DecodeFn decode) {
  size_t served = 0;
  base::json::Decoder dec([&](char* buf, size_t cap) -> base::Result<size_t> {
    if (served == in.size()) {
      if (ended) return size_t{0};
      return ErrPartial;
    }
    size_t n = std::min(cap, in.size() - served);
    std::memcpy(buf, in.data() + served, n);
    served += n;
    return n;
  });
  base::Error err = decode(dec, out);
  if (base::Is(err, ErrPartial)) return std::nullopt;
  in.erase(0, served - dec.Buffered().size());
  return err;
}

}  // namespace

// Counts a callback of the serving from its start to its return: the stop waits for none to
// run, also one that released its own registration.
struct Memlogd::InCallback {
  explicit InCallback(Memlogd& d) : d(d) {
    std::lock_guard lock(d.cb_m_);
    ++d.in_cb_;
  }
  ~InCallback() {
    std::lock_guard lock(d.cb_m_);
    if (--d.in_cb_ == 0) d.cb_cv_.notify_all();
  }
  Memlogd& d;
};

base::Error DecodeRequest(base::json::Decoder& dec, Request& out) {
  return dec.Decode(out);
}

base::Error DecodeAck(base::json::Decoder& dec, Ack& out) {
  return dec.Decode(out);
}

void LineSplitter::Add(std::string_view part) {
  total_ += part.size();
  if (!part.empty()) last_ = part.back();
  if (cur_.size() <= max_) cur_.append(part.substr(0, max_ + 1 - cur_.size()));
}

std::string LineSplitter::Take() {
  std::string line = std::move(cur_);
  // A "\r" ends the message only when it is the line's own last byte.
  if (last_ == '\r' && line.size() == total_) line.pop_back();
  if (line.size() > max_) line.resize(max_);
  cur_.clear();
  total_ = 0;
  last_ = 0;
  return line;
}

struct Memlogd::Waiter {
  base::Channel<base::Error> done{1};
};

struct Memlogd::Serving {
  base::Context ctx;
  base::CancelFunc cancel;
  std::function<void(base::Error)> finish;
  base::Error first;  // under Memlogd::m_
  base::LoopRegistration accept, receive, done;
};

struct Memlogd::Stream {
  Stream(int fd, std::string name, size_t max) : fd(fd), name(std::move(name)), lines(max) {}
  const int fd;
  const std::string name;
  LineSplitter lines;  // only its watch's callback touches it
  base::LoopRegistration watch;
};

struct Memlogd::Conn {
  struct Item {
    std::shared_ptr<const LogEntry> e;
    int64_t dropped;
  };
  explicit Conn(std::unique_ptr<netconn::FdConn> c, size_t cap) : conn(std::move(c)), cap(cap) {}
  ~Conn() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Queues without waiting; false when the queue is full. With turn, a writer that is due is not
  // woken: *turn is set and the caller drains the queue itself.
  bool TryQueue(const std::shared_ptr<const LogEntry>& e, int64_t d, bool* turn = nullptr) {
    std::lock_guard lock(m);
    if (queue.size() >= cap) return false;
    queue.push_back({e, d});
    if (turn) {
      *turn = TakeTurn();
    } else {
      WakeWriter();
    }
    return true;
  }
  void End(bool stop_now) {
    std::lock_guard lock(m);
    (stop_now ? stop : closing) = true;
    WakeWriter();
  }
  // With m held: the writer's turn for the caller, unless the writer runs or waits for the
  // socket already.
  bool TakeTurn() {
    if (!writing || writer_busy || writer_done) return false;
    writer_busy = true;
    return true;
  }
  // With m held: has the writer run unless it runs or waits for the socket already.
  void WakeWriter() {
    if (!TakeTurn()) return;
    const uint64_t one = 1;
    if (::write(wake_fd, &one, sizeof one) < 0) {
      // An eventfd's counter cannot overflow from one wake per drain: never happens.
    }
  }

  std::unique_ptr<netconn::FdConn> conn;
  const size_t cap;
  int wake_fd = -1;  // the writer's wake-up (an eventfd)
  std::mutex m;
  std::deque<Item> queue;
  bool writing = false;      // the request is served: the writer runs when woken
  bool writer_busy = false;  // woken, writing, or waiting for room in the socket
  bool writer_done = false;
  bool closing = false;  // write what is queued, then close
  bool stop = false;     // the service stops
  std::atomic<bool> failed{false};
  // Entries this reader could not take since the last one it took (under Memlogd::m_).
  int64_t dropped = 0;
  // Only the reading callback touches these.
  std::string in;
  bool requested = false;
  // Only the writer (one call at a time) touches these.
  std::string out;
  size_t out_pos = 0;
  std::atomic<int> sides{2};  // reading and writing, until each is done
  base::LoopRegistration reading, wake, writable;  // released by whoever takes the reader off conns_
};

Memlogd::Memlogd(int log_fd, std::unique_ptr<netconn::SocketListener> query, Options opts)
    : log_fd_(log_fd), query_(std::move(query)), opts_(opts), ring_(opts.LinesInBuffer) {}

Memlogd::~Memlogd() {
  if (log_fd_ >= 0) ::close(log_fd_);
}

void Memlogd::Append(LogEntry e) {
  e.RequestAck = false;
  e.SeqID = 0;
  std::vector<std::shared_ptr<const LogEntry>> one{std::make_shared<const LogEntry>(std::move(e))};
  AppendAll(one);
}

void Memlogd::AppendAll(std::vector<std::shared_ptr<const LogEntry>>& entries,
                        std::vector<std::shared_ptr<Conn>>* turns) {
  {
    std::lock_guard lock(m_);
    for (auto& e : entries) e = Deliver(e, turns);
  }
  entries.clear();  // the replaced entries are freed here, outside the lock
}

std::shared_ptr<const LogEntry> Memlogd::Deliver(const std::shared_ptr<const LogEntry>& e,
                                                 std::vector<std::shared_ptr<Conn>>* turns) {
  std::shared_ptr<const LogEntry> replaced = std::exchange(ring_[pos_], e);
  pos_ = (pos_ + 1) % ring_.size();
  bool withdrawn = false;
  for (auto it = followers_.begin(); it != followers_.end();) {
    Conn& c = **it;
    if (c.failed.load(std::memory_order_relaxed)) {
      it = followers_.erase(it);
      continue;
    }
    bool turn = false;
    if (c.TryQueue(e, c.dropped, turns ? &turn : nullptr)) {
      if (turn) turns->push_back(*it);
      c.dropped = 0;
    } else {
      c.dropped++;
      if (e->RequestAck && !withdrawn) {
        withdrawn = true;
        FailWaiter(e->SeqID);
      }
    }
    ++it;
  }
  return replaced;
}

void Memlogd::FailWaiter(uint64_t seq) {
  auto it = expected_acks_.find(seq);
  if (it == expected_acks_.end()) return;
  it->second->done.TrySend(ErrDropped);
  expected_acks_.erase(it);
}

base::Error Memlogd::Flush(const base::Context& ctx) {
  if (!running_.load()) return {};
  auto w = std::make_shared<Waiter>();
  uint64_t seq;
  {
    std::lock_guard lock(m_);
    seq = ++last_seq_;
    expected_acks_[seq] = w;
    Deliver(std::make_shared<const LogEntry>(LogEntry{base::Now(), "memlogd", "flush", false, 0, seq, true})).reset();
  }
  auto r = w->done.Recv(ctx);
  if (!r) {
    std::lock_guard lock(m_);
    expected_acks_.erase(seq);
    return ctx.Err();
  }
  return *r;
}

namespace {

// Takes a reader's registration out under the reader's lock and resets it outside: the
// reader's own callbacks and the stop may reach for it at once.
void Release(Memlogd::Conn& c, base::LoopRegistration Memlogd::Conn::*which) {
  base::LoopRegistration r;
  {
    std::lock_guard lock(c.m);
    r = std::move(c.*which);
  }
  r.Reset();
}

}  // namespace

void Memlogd::Start(const base::Context& ctx, std::function<void(base::Error)> finish) {
  auto sv = std::make_shared<Serving>();
  auto [gctx, cancel] = base::WithCancel(ctx);
  sv->ctx = gctx;
  sv->cancel = cancel;
  sv->finish = std::move(finish);
  running_ = true;
  auto& loop = base::EventLoop::Process();
  // Under the lock: the stop, which may come at once, finds every registration made.
  std::unique_lock lock(m_);
  serving_ = sv;
  sv->accept = loop.WatchFd("memlogd query acceptor", query_->Fd(), base::kLoopReadable, [this](uint32_t) {
    InCallback counted(*this);
    AcceptReaders();
  });
  sv->receive = loop.WatchFd("memlogd fd receiver", log_fd_, base::kLoopReadable, [this](uint32_t) {
    InCallback counted(*this);
    ReceiveStreams();
  });
  sv->done = loop.WhenDone("memlogd stop", gctx, [this] { Stop(); });
  lock.unlock();
  Printf("memlogd started");
}

base::Error Memlogd::Run(const base::Context& ctx) {
  base::Channel<base::Error> ended{1};
  Start(ctx, [&ended](base::Error err) { ended.TrySend(err); });
  auto err = ended.Recv();
  return err.value_or(base::Error{});
}

void Memlogd::Fail(base::Error err) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(m_);
    if (!serving_) return;
    if (!serving_->first) serving_->first = err;
    cancel = serving_->cancel;
  }
  cancel();
}

void Memlogd::Stop() {
  std::shared_ptr<Serving> sv;
  std::list<std::shared_ptr<Stream>> streams;
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(m_);
    sv = std::move(serving_);
    streams.swap(streams_);
    conns.swap(conns_);
    followers_.clear();
  }
  // Each reset waits for a callback that runs; none of them waits for anything.
  sv->accept.Reset();
  sv->receive.Reset();
  for (auto& st : streams) {
    st->watch.Reset();
    ::close(st->fd);
  }
  for (auto& c : conns) {
    c->End(true);
    Release(*c, &Conn::reading);
    Release(*c, &Conn::wake);
    Release(*c, &Conn::writable);
    ::shutdown(c->conn->Fd(), SHUT_RDWR);
  }
  {
    // A callback that released its own registration may still be returning.
    std::unique_lock lock(cb_m_);
    cb_cv_.wait(lock, [&] { return in_cb_ == 0; });
  }
  conns.clear();
  query_->Close().IgnoreError();
  running_ = false;
  base::Error first;
  {
    std::lock_guard lock(m_);
    first = sv->first;
  }
  auto finish = std::move(sv->finish);
  // Released here: the registration of this callback only drops its function once it returns.
  sv.reset();
  if (finish) finish(first);
}

void Memlogd::AcceptReaders() {
  while (true) {
    auto conn = query_->TryAcceptSocket();
    if (!conn) return;  // none waits
    if (!*conn) {
      if (!base::Is(conn->error(), base::ErrClosed)) Fail(conn->error());
      return;
    }
    AddReader(std::move(**conn));
  }
}

void Memlogd::AddReader(std::unique_ptr<netconn::FdConn> conn) {
  auto c = std::make_shared<Conn>(std::move(conn), static_cast<size_t>(opts_.LinesInBuffer));
  c->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake_fd < 0 || NonBlocking(c->conn->Fd())) return;  // the reader finds its connection closed
  std::lock_guard lock(m_);
  if (!serving_) return;
  conns_.push_back(c);
  auto& loop = base::EventLoop::Process();
  // The callbacks hold the reader weakly: whoever takes it off conns_ releases them.
  std::weak_ptr<Conn> weak = c;
  c->reading = loop.WatchFd("memlogd reader", c->conn->Fd(), base::kLoopReadable, [this, weak](uint32_t) {
    InCallback counted(*this);
    if (auto c = weak.lock()) ReadRequests(c);
  });
  c->wake = loop.WatchFd("memlogd writer", c->wake_fd, base::kLoopReadable, [this, weak](uint32_t) {
    InCallback counted(*this);
    auto c = weak.lock();
    if (!c) return;
    uint64_t n;
    if (::read(c->wake_fd, &n, sizeof n) < 0) {
      // Nothing to take: woken once more after the last drain took all.
    }
    Drain(c);
  });
}

void Memlogd::ReadRequests(const std::shared_ptr<Conn>& c) {
  const int fd = c->conn->Fd();
  bool ended = false;
  char buf[4096];
  // A bounded share per call, as for the streams.
  for (int reads = 0; reads < 16; reads++) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      c->in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    ended = true;  // the end, or a failure: either ends what the reader can send
    break;
  }
  auto stopReading = [&] {
    Release(*c, &Conn::reading);  // its own: it just never runs again
    SideDone(c);
  };
  if (!c->requested) {
    Request req;
    auto err = DecodeNext(c->in, ended, req, DecodeRequest);
    if (!err) return;  // more is to come
    c->requested = true;
    if (*err) {
      // Not understood: the reader is closed at once.
      {
        std::lock_guard lock(c->m);
        c->writer_done = true;
      }
      ::shutdown(fd, SHUT_RDWR);
      SideDone(c);
      return stopReading();
    }
    if (!Serve(c, req)) {
      // An unknown command gets nothing until the service stops.
      Release(*c, &Conn::reading);
      return;
    }
  }
  while (true) {
    Ack ack;
    auto err = DecodeNext(c->in, ended, ack, DecodeAck);
    if (!err) return;
    if (*err) return stopReading();
    std::lock_guard lock(m_);
    auto it = expected_acks_.find(ack.SeqID);
    if (it == expected_acks_.end()) continue;
    it->second->done.TrySend(base::Error());
    expected_acks_.erase(it);
  }
}

// False for a command it does not know.
bool Memlogd::Serve(const std::shared_ptr<Conn>& c, const Request& req) {
  bool follow = req.Type == "follow" || req.Type == "dump-and-follow";
  bool dump = req.Type == "dump" || req.Type == "dump-and-follow";
  if (!follow && !dump) return false;
  // One step under the ring's lock: no live entry comes between the dump and the follow.
  std::lock_guard lock(m_);
  if (follow) followers_.push_back(c);
  if (dump) {
    for (size_t i = 0; i < ring_.size(); i++) {
      const auto& e = ring_[(pos_ + i) % ring_.size()];
      if (!e) continue;
      if (c->TryQueue(e, c->dropped)) {
        c->dropped = 0;
      } else {
        c->dropped++;
      }
    }
  }
  std::lock_guard l(c->m);
  if (!follow) c->closing = true;
  c->writing = true;
  if (!c->queue.empty() || c->closing) c->WakeWriter();
  return true;
}

void Memlogd::Drain(const std::shared_ptr<Conn>& c) {
  const int fd = c->conn->Fd();
  std::deque<Conn::Item> batch;
  while (true) {
    if (c->out_pos == c->out.size()) {
      c->out.clear();
      c->out_pos = 0;
      {
        std::lock_guard lock(c->m);
        if (c->stop) {
          c->writer_done = true;
          return;
        }
        if (c->queue.empty()) {
          if (!c->closing) {
            c->writer_busy = false;
            return;
          }
          c->writer_done = true;
        }
        batch.swap(c->queue);
      }
      if (batch.empty()) break;  // closing, all written
      for (auto& item : batch) {
        if (item.dropped == item.e->Dropped) {
          AppendEntryJSON(c->out, *item.e);
        } else {
          LogEntry copy = *item.e;
          copy.Dropped = item.dropped;
          AppendEntryJSON(c->out, copy);
        }
      }
      batch.clear();
    }
    ssize_t n = ::send(fd, c->out.data() + c->out_pos, c->out.size() - c->out_pos, MSG_NOSIGNAL);
    if (n > 0) {
      c->out_pos += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The reader is slow: its queue fills meanwhile, and what it cannot take is counted.
      std::weak_ptr<Conn> weak = c;
      std::lock_guard lock(c->m);
      if (c->stop) {
        c->writer_done = true;
        return;
      }
      // Replaces the spent watch (this callback's own, or one whose callback has returned).
      c->writable = base::EventLoop::Process().WatchFdOnce("memlogd writer", fd, base::kLoopWritable,
                                                           [this, weak](uint32_t) {
                                                             InCallback counted(*this);
                                                             if (auto c = weak.lock()) Drain(c);
                                                           });
      return;
    }
    c->failed = true;  // any failure, a shutdown at stop included
    {
      std::lock_guard lock(c->m);
      c->writer_done = true;
    }
    break;
  }
  ::shutdown(fd, SHUT_RDWR);
  SideDone(c);
}

void Memlogd::SideDone(const std::shared_ptr<Conn>& c) {
  if (c->sides.fetch_sub(1) != 1) return;
  {
    std::lock_guard lock(m_);
    auto it = std::find(conns_.begin(), conns_.end(), c);
    if (it == conns_.end()) return;  // the stop has it
    conns_.erase(it);
    followers_.remove(c);
  }
  // The other side's callback has done its part and takes no lock any more: waiting for it to
  // return is short.
  Release(*c, &Conn::reading);
  Release(*c, &Conn::wake);
  Release(*c, &Conn::writable);
}

void Memlogd::ReadStream(int fd, const std::string& name) {
  if (auto err = NonBlocking(fd)) {
    ::close(fd);
    return Fail(err);
  }
  auto st = std::make_shared<Stream>(fd, name, opts_.LineMaxLength);
  std::lock_guard lock(m_);
  if (!serving_) {
    ::close(fd);
    return;
  }
  streams_.push_back(st);
  std::weak_ptr<Stream> weak = st;
  st->watch = base::EventLoop::Process().WatchFd("memlogd stream", fd, base::kLoopReadable, [this, weak](uint32_t) {
    InCallback counted(*this);
    if (auto s = weak.lock()) ReadFrom(s);
  });
}

void Memlogd::ReadFrom(const std::shared_ptr<Stream>& st) {
  static thread_local std::string buf(64 * 1024, '\0');
  std::vector<std::shared_ptr<const LogEntry>> batch;
  // The followers whose writer was due are written to here, from the worker that has the lines
  // at hand: waking their writers would cost a wake of the loop and of another worker for
  // every line a quiet stream brings.
  std::vector<std::shared_ptr<Conn>> turns;
  // A bounded share per call: a busy stream leaves the workers to the others.
  for (int reads = 0; reads < 16; reads++) {
    ssize_t n = ::read(st->fd, buf.data(), buf.size());
    if (n > 0) {
      // The lines of one read were read at one time, and go into the ring together.
      base::Time now = base::Now();
      st->lines.Feed(std::string_view(buf.data(), n), [&](std::string msg) {
        batch.push_back(std::make_shared<const LogEntry>(LogEntry{now, st->name, std::move(msg)}));
      });
      AppendAll(batch, &turns);
      for (auto& c : turns) Drain(c);
      turns.clear();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // The end of the stream (or its failure): the unfinished line, then the closing entry.
    {
      std::lock_guard lock(m_);
      auto it = std::find(streams_.begin(), streams_.end(), st);
      if (it == streams_.end()) return;  // the stop has it
      streams_.erase(it);
    }
    st->watch.Reset();
    ::close(st->fd);
    if (st->lines.Pending()) Append(LogEntry{base::Now(), st->name, st->lines.Take()});
    Append(LogEntry{base::Now(), st->name, "EOF", true});
    return;
  }
}

void Memlogd::ReceiveStreams() {
  while (true) {
    char data[512];
    alignas(cmsghdr) char control[512];
    iovec iov{data, sizeof(data)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(log_fd_, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      return Fail(base::Wrap(base::Errno(errno), "recvmsg"));
    }
    if (msg.msg_controllen == 0) continue;
    std::string name(data, static_cast<size_t>(n));
    for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
      if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) {
        Printf("parsing UNIX rights in oob data: %s", base::ErrInvalid.Message());
        continue;
      }
      size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; i++) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof(int));
        ReadStream(fd, name);
      }
    }
  }
}

}  // namespace norvak::osmason::init::memlogd
