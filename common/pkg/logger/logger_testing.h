// For tests: the messages the process logger writes, kept so that a test can read them.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/pkg/logger/logger.h"

namespace norvak::logger::testing {

// A writer that keeps everything written to it.
class StringWriter : public Writer {
 public:
  base::Partial<size_t> Write(std::string_view p) override {
    out.append(p);
    return {p.size(), {}};
  }
  std::string out;
};

class CapturedLog : public Hook {
 public:
  // The capture of the process logger, installed at the first call.
  static CapturedLog& Get() {
    static auto* capture = [] {
      auto hook = std::make_shared<CapturedLog>();
      ProcessLogger()->AddHook(hook);
      return hook.get();
    }();
    return *capture;
  }

  std::vector<Level> Levels() override {
    return {Level::Panic, Level::Fatal, Level::Error, Level::Warn, Level::Info, Level::Debug};
  }
  base::Error Fire(const Entry& e) override {
    std::lock_guard lock(m_);
    lines_.emplace_back(e.level, e.message);
    return {};
  }

  // The messages kept so far (of one level, when given); forgets every kept message.
  std::vector<std::string> Take(std::optional<Level> level = std::nullopt) {
    std::lock_guard lock(m_);
    auto out = Select(level, {});
    lines_.clear();
    return out;
  }
  // The kept messages that contain part.
  std::vector<std::string> Matching(std::string_view part) {
    std::lock_guard lock(m_);
    return Select(std::nullopt, part);
  }

 private:
  std::vector<std::string> Select(std::optional<Level> level, std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& [l, msg] : lines_) {
      if ((!level || l == *level) && msg.find(part) != std::string::npos) out.push_back(msg);
    }
    return out;
  }

  std::mutex m_;
  std::vector<std::pair<Level, std::string>> lines_;
};

}  // namespace norvak::logger::testing
