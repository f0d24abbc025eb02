// The logger the cluster library writes through; the caller supplies it. Level 0 carries the
// steps shown to the user, 1 details such as image pulls, 3 whole command output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/format.h"

namespace norvak::kubeclusters::pkg::log {

using Level = int32_t;

class InfoLogger {
 public:
  virtual ~InfoLogger() = default;
  virtual bool Enabled() const = 0;
  virtual void Info(const std::string& message) = 0;
  template <typename... Args>
  void Infof(std::string_view format, const Args&... args) {
    Info(base::Sprintf(format, args...));
  }
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Error(const std::string& message) = 0;
  virtual InfoLogger& V(Level level) = 0;
  virtual void Warn(const std::string& message) = 0;
  template <typename... Args>
  void Errorf(std::string_view format, const Args&... args) {
    Error(base::Sprintf(format, args...));
  }
  template <typename... Args>
  void Warnf(std::string_view format, const Args&... args) {
    Warn(base::Sprintf(format, args...));
  }
};

class NoopInfoLogger : public InfoLogger {
 public:
  bool Enabled() const override { return false; }
  void Info(const std::string&) override {}
};

class NoopLogger : public Logger {
 public:
  void Error(const std::string&) override {}
  InfoLogger& V(Level) override { return info_; }
  void Warn(const std::string&) override {}

 private:
  NoopInfoLogger info_;
};

}  // namespace norvak::kubeclusters::pkg::log
