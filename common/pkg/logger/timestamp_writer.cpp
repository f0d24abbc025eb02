#include "common/pkg/logger/timestamp_writer.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "base/task.h"
#include "base/time.h"
#include "common/pkg/logger/formatter.h"

namespace norvak::logger {
namespace {

constexpr size_t kLineBuffer = 4096;
// Writers wait while this much is still unread, so a stuck target holds back its writers
// instead of growing memory.
constexpr size_t kPipeLimit = 64 * 1024;

const base::Error errClosedPipe = base::Error::New("io: read/write on closed pipe");

// An in-memory pipe whose reading task hands each line to onLine; the task ends when onLine
// fails (returns false) or when the writer is destroyed.
class lineWriter : public Writer {
 public:
  lineWriter(std::string name, std::function<bool(std::string_view)> onLine)
      : onLine_(std::move(onLine)), task_(std::move(name), [this] { copyLines(); }) {}

  ~lineWriter() override {
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    cv_.notify_all();
    task_.Join();
  }

  base::Partial<size_t> Write(std::string_view p) override {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return broken_ || pending_.size() < kPipeLimit; });
    if (broken_) return {0, errClosedPipe};
    pending_.append(p);
    cv_.notify_all();
    return {p.size(), {}};
  }

 private:
  // Cuts lines as a line reader with a 4096-byte buffer does: "\n" or "\r\n" ends a line and
  // is not part of it; a line that does not fit is handed on in buffer-sized pieces (a final
  // '\r' of a piece waits for the next one, in case its '\n' follows).
  void copyLines() {
    std::string buf;
    bool eof = false;
    while (!eof) {
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
        buf += pending_;
        pending_.clear();
        eof = closed_;
      }
      cv_.notify_all();
      size_t start = 0;
      bool ok = true;
      while (ok) {
        size_t nl = buf.find('\n', start);
        if (nl != std::string::npos && nl - start < kLineBuffer) {  // the line and its "\n" fit
          size_t end = nl > start && buf[nl - 1] == '\r' ? nl - 1 : nl;
          ok = onLine_(std::string_view(buf).substr(start, end - start));
          start = nl + 1;
        } else if (buf.size() - start >= kLineBuffer) {
          size_t len = buf[start + kLineBuffer - 1] == '\r' ? kLineBuffer - 1 : kLineBuffer;
          ok = onLine_(std::string_view(buf).substr(start, len));
          start += len;
        } else {
          break;
        }
      }
      buf.erase(0, start);
      if (!ok) {
        std::lock_guard lock(m_);
        broken_ = true;
        cv_.notify_all();
        return;
      }
    }
    if (!buf.empty()) onLine_(buf);
  }

  std::function<bool(std::string_view)> onLine_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string pending_;  // written, not yet read
  bool closed_ = false;  // the writer is going away
  bool broken_ = false;  // the target failed: the task has ended
  base::Task task_;      // last: starts once the members above exist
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

std::shared_ptr<Writer> NewLineWriter(std::string name, std::function<bool(std::string_view)> onLine) {
  return std::make_shared<lineWriter>(std::move(name), std::move(onLine));
}

}  // namespace norvak::logger
