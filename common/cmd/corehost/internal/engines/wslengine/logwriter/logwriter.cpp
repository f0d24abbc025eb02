#include "common/cmd/corehost/internal/engines/wslengine/logwriter/logwriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/pkg/logger/logger.h"

namespace norvak::corehost::engines::wslengine::logwriter {

logWriterWithScanner::logWriterWithScanner(std::string component, std::function<void(const std::string&)> scan)
    : scanLine(std::move(scan)) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;  // Write then reports the failure
  underlyingStream = p[1];
  reader_ = base::Task("logwriter " + component, [fd = p[0], this, component] {
    const logger::ComponentLogger log = logger::Component(component);
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0, nl;
      while ((nl = pending.find('\n', start)) != std::string::npos) {
        log.Info(pending.substr(start, nl - start));
        start = nl + 1;
      }
      pending.erase(0, start);
    }
    if (!pending.empty()) log.Info(pending);
    ::close(fd);
    std::lock_guard l(m_);
    if (closeErr_) log.Warnf("output ended: %v", closeErr_);
  });
}

logWriterWithScanner::~logWriterWithScanner() { Close().IgnoreError(); }

base::Partial<size_t> logWriterWithScanner::Write(std::string_view p) {
  std::lock_guard l(m_);
  size_t start = 0, nl;
  while ((nl = p.find('\n', start)) != std::string_view::npos) {
    lineBuilder.append(p.substr(start, nl - start));
    scanLine(lineBuilder);
    lineBuilder.clear();
    start = nl + 1;
  }
  lineBuilder.append(p.substr(start));
  if (underlyingStream < 0) return {0, base::Error::New("write to a closed log pipe")};
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(underlyingStream, p.data() + done, p.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, base::Errno(errno)};
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

base::Error logWriterWithScanner::Close() { return CloseWithError({}); }

base::Error logWriterWithScanner::CloseWithError(const base::Error& err) {
  {
    std::lock_guard l(m_);
    if (!lineBuilder.empty()) {
      scanLine(lineBuilder);
      lineBuilder.clear();
    }
    if (underlyingStream >= 0) {
      closeErr_ = err;
      ::close(underlyingStream);
      underlyingStream = -1;
    }
  }
  // Once closed, everything written has been logged.
  std::call_once(drained_, [this] { reader_.Join(); });
  return {};
}

std::shared_ptr<logWriterWithScanner> NewLogWriterWithScanner(std::string component,
                                                              std::function<void(const std::string&)> scanLine) {
  return std::make_shared<logWriterWithScanner>(std::move(component), std::move(scanLine));
}

}  // namespace norvak::corehost::engines::wslengine::logwriter
