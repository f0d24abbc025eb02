/*
 * Provides two sinks that write straight to a file descriptor and one that drops its input. Each
 * getter shares one writer, built at its first call and never destroyed, so it stays usable while
 * other static objects are torn down.
 */
#include "common/pkg/logger/writer.h"

#include <unistd.h>

#include <cerrno>

#include "base/no_destructor.h"

namespace norvak::logger {
namespace {

class fdWriter : public Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  base::Partial<size_t> Write(std::string_view p) override {
    size_t done = 0;
    while (done < p.size()) {
      // The kernel may take only part of p, so the loop resumes at done; an empty p makes no call.
      ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, base::Errno(errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }

 private:
  int fd_;
};

class discardWriter : public Writer {
 public:
  base::Partial<size_t> Write(std::string_view p) override { return {p.size(), {}}; }
};

}  // namespace

std::shared_ptr<Writer> Stderr() {
  static const base::NoDestructor<std::shared_ptr<Writer>> w(std::make_shared<fdWriter>(STDERR_FILENO));
  return *w;
}

std::shared_ptr<Writer> Stdout() {
  static const base::NoDestructor<std::shared_ptr<Writer>> w(std::make_shared<fdWriter>(STDOUT_FILENO));
  return *w;
}

std::shared_ptr<Writer> Discard() {
  static const base::NoDestructor<std::shared_ptr<Writer>> w(std::make_shared<discardWriter>());
  return *w;
}

}  // namespace norvak::logger
