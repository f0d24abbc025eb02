// A child program's output logged line by line, each line also handed to a callback: the
// provisioner watches kindling's and storewell's lines for errors and readiness this way.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/logger/writer.h"

namespace norvak::corehost::engines::wslengine::logwriter {

class LogWriterWithScanner : public logger::Writer {
 public:
  virtual base::Error Close() = 0;
};

// Every line reaches scanLine before the logger sees it; a line split over several writes
// reaches it whole, a carriage return before the newline stays part of the line.
class logWriterWithScanner : public LogWriterWithScanner {
 public:
  logWriterWithScanner(std::string component, std::function<void(const std::string&)> scanLine);
  // Closes the stream if Close was not called.
  ~logWriterWithScanner() override;
  logWriterWithScanner(const logWriterWithScanner&) = delete;
  logWriterWithScanner& operator=(const logWriterWithScanner&) = delete;

  base::Partial<size_t> Write(std::string_view p) override;
  // Hands an unfinished last line to scanLine and the logger; later writes fail.
  base::Error Close() override;
  // As Close; the logger notes why the output ended.
  base::Error CloseWithError(const base::Error& err);

 private:
  std::mutex m_;  // one child's two streams may be copied from two threads
  const logger::ComponentLogger log_;
  bool closed_ = false;
  std::function<void(const std::string&)> scanLine;
  std::string lineBuilder;
};

std::shared_ptr<logWriterWithScanner> NewLogWriterWithScanner(std::string component,
                                                              std::function<void(const std::string&)> scanLine);

}  // namespace norvak::corehost::engines::wslengine::logwriter
