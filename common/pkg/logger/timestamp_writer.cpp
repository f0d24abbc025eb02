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
      if (!cutLines()) {
        std::lock_guard lock(m_);
        broken_ = true;
        draining_ = false;
        cv_.notify_all();
        return;
      }
    }
  }

  // Cuts lines as a line reader with a 4096-byte buffer does: "\n" or "\r\n" ends a line and
  // is not part of it; a line that does not fit is handed on in buffer-sized pieces (a final
  // '\r' of a piece waits for the next one, in case its '\n' follows).
  bool cutLines() {
    size_t start = 0;
    bool ok = true;
    while (ok) {
      size_t nl = buf_.find('\n', start);
      if (nl != std::string::npos && nl - start < kLineBuffer) {  // the line and its "\n" fit
        size_t end = nl > start && buf_[nl - 1] == '\r' ? nl - 1 : nl;
        ok = onLine_(std::string_view(buf_).substr(start, end - start));
        start = nl + 1;
      } else if (buf_.size() - start >= kLineBuffer) {
        size_t len = buf_[start + kLineBuffer - 1] == '\r' ? kLineBuffer - 1 : kLineBuffer;
        ok = onLine_(std::string_view(buf_).substr(start, len));
        start += len;
      } else {
        break;
      }
    }
    buf_.erase(0, start);
    return ok;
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

}  // namespace

std::shared_ptr<Writer> TimestampWriter(std::shared_ptr<Writer> target) {
  return NewLineWriter("timestamp writer", [target = std::move(target)](std::string_view line) {
    std::string out;
    out.reserve(line.size() + 40);
    out += '[';
    out += FileTimeLayout(base::Now());
    out += "] ";
    out += line;
    out += '\n';
    return !target->Write(out).second;
  });
}

std::shared_ptr<Writer> NewLineWriter(const char* name, std::function<bool(std::string_view)> onLine) {
  return std::make_shared<lineWriter>(name, std::move(onLine));
}

}  // namespace norvak::logger
