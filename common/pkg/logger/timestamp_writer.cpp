#include "common/pkg/logger/timestamp_writer.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "base/loop.h"
#include "base/time.h"
#include "common/pkg/logger/formatter.h"

namespace norvak::logger {
namespace {

constexpr size_t kLineBuffer = 4096;
// Writers wait while this much is still unread, so a stuck target holds back its writers
// instead of growing memory.
constexpr size_t kPipeLimit = 64 * 1024;

const base::Error errClosedPipe = base::Error::New("io: read/write on closed pipe");

// Cuts buf's whole lines as a line reader with a 4096-byte buffer does and hands them to
// onLine, leaving the rest in buf: "\n" or "\r\n" ends a line and is not part of it; a line
// that does not fit is handed on in buffer-sized pieces (a final '\r' of a piece waits for the
// next one, in case its '\n' follows). False once onLine failed.
bool cutLines(std::string& buf, const std::function<bool(std::string_view)>& onLine) {
  size_t start = 0;
  bool ok = true;
  while (ok) {
    size_t nl = buf.find('\n', start);
    if (nl != std::string::npos && nl - start < kLineBuffer) {  // the line and its "\n" fit
      size_t end = nl > start && buf[nl - 1] == '\r' ? nl - 1 : nl;
      ok = onLine(std::string_view(buf).substr(start, end - start));
      start = nl + 1;
    } else if (buf.size() - start >= kLineBuffer) {
      size_t len = buf[start + kLineBuffer - 1] == '\r' ? kLineBuffer - 1 : kLineBuffer;
      ok = onLine(std::string_view(buf).substr(start, len));
      start += len;
    } else {
      break;
    }
  }
  buf.erase(0, start);
  return ok;
}

// An in-memory pipe whose lines a pool job hands to onLine, one job at a time and only while
// something waits to be handed on; it stops for good when onLine fails (returns false).
class lineWriter : public Writer {
 public:
  lineWriter(const char* name, std::function<bool(std::string_view)> onLine) : name_(name), onLine_(std::move(onLine)) {}

  ~lineWriter() override {
    base::PoolJob last;
    {
      std::lock_guard lock(m_);
      last = std::move(job_);
    }
    last.Join();
    // Every write was handed on: only a last piece without its line feed may be left.
    if (!broken_ && !buf_.empty()) onLine_(buf_);
  }

  base::Partial<size_t> Write(std::string_view p) override {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return broken_ || pending_.size() < kPipeLimit; });
    if (broken_) return {0, errClosedPipe};
    pending_.append(p);
    cv_.notify_all();
    if (!draining_) {
      draining_ = true;
      base::PoolJob ended = std::move(job_);
      job_ = base::PoolJob(name_, [this] { drain(); });
      lock.unlock();
      ended.Join();  // returned already: letting draining_ go was its last step
    }
    return {p.size(), {}};
  }

 private:
  // Hands on what was written until nothing waits.
  void drain() {
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (pending_.empty()) {
          draining_ = false;
          return;
        }
        buf_ += pending_;
        pending_.clear();
      }
      cv_.notify_all();
      if (!cutLines(buf_, onLine_)) {
        std::lock_guard lock(m_);
        broken_ = true;
        draining_ = false;
        cv_.notify_all();
        return;
      }
    }
  }

  const char* const name_;
  std::function<bool(std::string_view)> onLine_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string pending_;     // written, not yet taken by a job
  std::string buf_;         // taken, not yet a whole line; the job's (or, after it, the destructor's)
  bool draining_ = false;   // a job is handing on: the next write need not start one
  bool broken_ = false;     // the target failed: nothing more is handed on
  base::PoolJob job_;       // last: joined before the members it reads go
};

// Stamps the lines of each write on the writer's own thread: each of its callers has a thread
// of its own copying a child's output, so a pool job per chunk would only add a hand-over. The
// stamped lines of one write reach the target in one write; callers are serialised, so the
// lines of their chunks arrive in the order the chunks were written.
class timestampWriter : public Writer {
 public:
  explicit timestampWriter(std::shared_ptr<Writer> target) : target_(std::move(target)) {}

  ~timestampWriter() override {
    if (broken_ || buf_.empty()) return;
    out_.clear();
    stamp(buf_, FileTimeLayout(base::Now()));
    target_->Write(out_).IgnoreError();  // the last piece: no one is left to tell
  }

  base::Partial<size_t> Write(std::string_view p) override {
    std::lock_guard lock(m_);
    if (broken_) return {0, errClosedPipe};
    buf_.append(p);
    out_.clear();
    std::string now;  // one time for the lines of one chunk: they came together
    cutLines(buf_, [&](std::string_view line) {
      if (now.empty()) now = FileTimeLayout(base::Now());
      stamp(line, now);
      return true;
    });
    if (!out_.empty() && target_->Write(out_).second) {
      broken_ = true;
      return {0, errClosedPipe};
    }
    if (out_.capacity() > kKeptRoom) out_ = std::string();
    return {p.size(), {}};
  }

 private:
  // Room kept between writes: a chunk of the copiers' size.
  static constexpr size_t kKeptRoom = 64 * 1024;

  void stamp(std::string_view line, const std::string& now) {
    out_ += '[';
    out_ += now;
    out_ += "] ";
    out_ += line;
    out_ += '\n';
  }

  std::shared_ptr<Writer> target_;
  std::mutex m_;
  std::string buf_;      // not yet a whole line
  std::string out_;      // the stamped lines of the write in progress
  bool broken_ = false;  // the target failed: nothing more is written
};

}  // namespace

std::shared_ptr<Writer> TimestampWriter(std::shared_ptr<Writer> target) {
  return std::make_shared<timestampWriter>(std::move(target));
}

std::shared_ptr<Writer> NewLineWriter(const char* name, std::function<bool(std::string_view)> onLine) {
  return std::make_shared<lineWriter>(name, std::move(onLine));
}

}  // namespace norvak::logger
