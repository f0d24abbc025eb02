#include "osmason/pkg/init/memlogd/memlogd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/channel.h"

namespace norvak::osmason::init::memlogd {

namespace {

const base::Error ErrDropped = base::Error::New("dropped");

// Waits until fd is readable (true) or ctx ends (false).
bool AwaitReadable(const base::Context& ctx, int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (ctx.IsDone()) return false;
    return true;
  }
}

// Writes everything, waiting while the reader's socket is full; ends on any error (a
// shutdown of the socket at stop included).
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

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

struct Memlogd::Conn {
  struct Item {
    std::shared_ptr<const LogEntry> e;
    int64_t dropped;
  };
  explicit Conn(std::unique_ptr<platform::Conn> c, size_t cap) : conn(std::move(c)), cap(cap) {}

  // Queues without waiting; false when the queue is full.
  bool TryQueue(const std::shared_ptr<const LogEntry>& e, int64_t d) {
    std::lock_guard lock(m);
    if (queue.size() >= cap) return false;
    queue.push_back({e, d});
    if (writer_waiting) cv.notify_one();
    return true;
  }
  void End(bool stop_now) {
    std::lock_guard lock(m);
    (stop_now ? stop : closing) = true;
    cv.notify_one();
  }

  std::unique_ptr<platform::Conn> conn;
  const size_t cap;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Item> queue;
  bool writer_waiting = false;
  bool closing = false;  // write what is queued, then close
  bool stop = false;     // the service stops
  std::atomic<bool> failed{false};
  // Entries this reader could not take since the last one it took (under Memlogd::m_).
  int64_t dropped = 0;
};

Memlogd::Memlogd(int log_fd, std::unique_ptr<platform::Listener> query, Options opts)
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

void Memlogd::AppendAll(std::vector<std::shared_ptr<const LogEntry>>& entries) {
  {
    std::lock_guard lock(m_);
    for (auto& e : entries) e = Deliver(e);
  }
  entries.clear();  // the replaced entries are freed here, outside the lock
}

std::shared_ptr<const LogEntry> Memlogd::Deliver(const std::shared_ptr<const LogEntry>& e) {
  std::shared_ptr<const LogEntry> replaced = std::exchange(ring_[pos_], e);
  pos_ = (pos_ + 1) % ring_.size();
  bool withdrawn = false;
  for (auto it = followers_.begin(); it != followers_.end();) {
    Conn& c = **it;
    if (c.failed.load(std::memory_order_relaxed)) {
      it = followers_.erase(it);
      continue;
    }
    if (c.TryQueue(e, c.dropped)) {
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

base::Error Memlogd::ReadLogsFromFD(const base::Context& ctx, int fd, const std::string& name) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    auto err = base::Errno(errno);
    ::close(fd);
    return err;
  }
  LineSplitter lines(opts_.LineMaxLength);
  std::string buf(64 * 1024, '\0');
  std::vector<std::shared_ptr<const LogEntry>> batch;
  bool ended = false;
  while (!ended) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      if (ctx.IsDone()) break;
      // The lines of one read were read at one time, and go into the ring together.
      base::Time now = base::Now();
      lines.Feed(std::string_view(buf.data(), n), [&](std::string msg) {
        batch.push_back(std::make_shared<const LogEntry>(LogEntry{now, name, std::move(msg)}));
      });
      AppendAll(batch);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!AwaitReadable(ctx, fd)) break;
      continue;
    }
    ended = true;
  }
  ::close(fd);
  if (!ended || ctx.IsDone()) return {};
  if (lines.Pending()) Append(LogEntry{base::Now(), name, lines.Take()});
  Append(LogEntry{base::Now(), name, "EOF", true});
  return {};
}

void Memlogd::WriteLoop(const std::shared_ptr<Conn>& c) {
  std::string out;
  std::deque<Conn::Item> batch;
  while (true) {
    {
      std::unique_lock lock(c->m);
      c->writer_waiting = true;
      c->cv.wait(lock, [&] { return !c->queue.empty() || c->closing || c->stop; });
      c->writer_waiting = false;
      if (c->stop || (c->queue.empty() && c->closing)) break;
      batch.swap(c->queue);
    }
    out.clear();
    for (auto& item : batch) {
      if (item.dropped == item.e->Dropped) {
        AppendEntryJSON(out, *item.e);
      } else {
        LogEntry copy = *item.e;
        copy.Dropped = item.dropped;
        AppendEntryJSON(out, copy);
      }
    }
    batch.clear();
    if (!WriteAll(c->conn->fd(), out)) {
      c->failed = true;
      break;
    }
  }
  ::shutdown(c->conn->fd(), SHUT_RDWR);
}

void Memlogd::ServeQuery(const base::Context& ctx, std::shared_ptr<Conn> c) {
  int fd = c->conn->fd();
  base::json::Decoder dec([&ctx, fd](char* buf, size_t cap) -> base::Result<size_t> {
    while (true) {
      if (!AwaitReadable(ctx, fd)) return ctx.Err();
      ssize_t n = ::read(fd, buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR && errno != EAGAIN) return base::Errno(errno);
    }
  });
  auto forget = [&] {
    std::lock_guard lock(m_);
    conns_.remove(c);
  };
  Request req;
  if (DecodeRequest(dec, req)) {
    forget();
    return;
  }
  bool follow = req.Type == "follow" || req.Type == "dump-and-follow";
  bool dump = req.Type == "dump" || req.Type == "dump-and-follow";
  if (!follow && !dump) {
    ctx.Wait();  // an unknown command gets nothing until the service stops
    forget();
    return;
  }
  {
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
    if (!follow) c->End(false);
  }
  base::Task writer("memlogd writer", [this, c] { WriteLoop(c); });
  Ack ack;
  while (!DecodeAck(dec, ack)) {
    std::lock_guard lock(m_);
    auto it = expected_acks_.find(ack.SeqID);
    if (it == expected_acks_.end()) continue;
    it->second->done.TrySend(base::Error());
    expected_acks_.erase(it);
  }
  writer.Join();
  forget();
}

base::Error Memlogd::Run(const base::Context& ctx) {
  running_ = true;
  auto [gctx, cancel] = base::WithCancel(ctx);
  std::mutex err_m;
  base::Error first;
  auto fail = [&, cancel = cancel](base::Error err) {
    {
      std::lock_guard lock(err_m);
      if (!first) first = err;
    }
    cancel();
  };
  {
    base::TaskGroup group(gctx);
    const base::Context& tctx = group.context();
    group.Go("memlogd query acceptor", [&](const base::Context& c) {
      while (true) {
        auto conn = query_->Accept(c);
        if (!conn) {
          if (!c.IsDone()) fail(conn.error());
          return;
        }
        auto rc = std::make_shared<Conn>(std::move(*conn), static_cast<size_t>(opts_.LinesInBuffer));
        {
          std::lock_guard lock(m_);
          conns_.push_back(rc);
        }
        group.Go("memlogd reader", [this, rc](const base::Context& c2) { ServeQuery(c2, rc); });
      }
    });
    group.Go("memlogd fd receiver", [&](const base::Context& c) {
      while (true) {
        if (!AwaitReadable(c, log_fd_)) return;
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
          if (errno == EAGAIN || errno == EINTR) continue;
          fail(base::Wrap(base::Errno(errno), "recvmsg"));
          return;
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
            if (c.IsDone()) {
              ::close(fd);
              continue;
            }
            group.Go("memlogd stream " + name, [this, fd, name, &fail](const base::Context& c2) {
              if (auto err = ReadLogsFromFD(c2, fd, name)) fail(err);
            });
          }
        }
      }
    });
    Printf("memlogd started");
    tctx.Wait();
    {
      std::lock_guard lock(m_);
      for (auto& c : conns_) {
        c->End(true);
        ::shutdown(c->conn->fd(), SHUT_RDWR);
      }
      followers_.clear();
    }
    query_->Close().IgnoreError();  // the acceptor has seen the context's end
  }
  running_ = false;
  std::lock_guard lock(err_m);
  return first;
}

}  // namespace norvak::osmason::init::memlogd
