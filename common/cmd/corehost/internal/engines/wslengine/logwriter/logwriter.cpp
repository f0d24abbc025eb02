#include "common/cmd/corehost/internal/engines/wslengine/logwriter/logwriter.h"

namespace norvak::corehost::engines::wslengine::logwriter {

logWriterWithScanner::logWriterWithScanner(std::string component, std::function<void(const std::string&)> scan)
    : log_(logger::Component(component)), scanLine(std::move(scan)) {}

logWriterWithScanner::~logWriterWithScanner() { Close().IgnoreError(); }

// Each line is logged where it is scanned, on the writer's own thread: a child's output holds no
// thread of its own while the child is quiet.
base::Partial<size_t> logWriterWithScanner::Write(std::string_view p) {
  std::lock_guard l(m_);
  if (closed_) return {0, base::Error::New("write to a closed log pipe")};
  size_t start = 0, nl;
  while ((nl = p.find('\n', start)) != std::string_view::npos) {
    lineBuilder.append(p.substr(start, nl - start));
    scanLine(lineBuilder);
    log_.Info(lineBuilder);
    lineBuilder.clear();
    start = nl + 1;
  }
  lineBuilder.append(p.substr(start));
  return {p.size(), {}};
}

base::Error logWriterWithScanner::Close() { return CloseWithError({}); }

base::Error logWriterWithScanner::CloseWithError(const base::Error& err) {
  std::lock_guard l(m_);
  if (closed_) return {};
  closed_ = true;
  if (!lineBuilder.empty()) {
    scanLine(lineBuilder);
    log_.Info(lineBuilder);
    lineBuilder.clear();
  }
  if (err) log_.Warnf("output ended: %v", err);
  return {};
}

std::shared_ptr<logWriterWithScanner> NewLogWriterWithScanner(std::string component,
                                                              std::function<void(const std::string&)> scanLine) {
  return std::make_shared<logWriterWithScanner>(std::move(component), std::move(scanLine));
}

}  // namespace norvak::corehost::engines::wslengine::logwriter
