// A logger that keeps every line the library writes, for tests to look through.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "kubeclusters/pkg/log/log.h"

namespace norvak::kubeclusters::pkg::cluster::nodes::nodestest {

// One object is both the logger and the info logger: V returns itself whatever the level and
// Enabled is true, so no line is filtered by verbosity. Writers go through add, which locks mu_,
// so several threads may log at once.
class Lines : public log::Logger, public log::InfoLogger {
 public:
  void Error(const std::string& m) override { add("E " + m); }
  log::InfoLogger& V(log::Level) override { return *this; }
  void Warn(const std::string& m) override { add("W " + m); }
  bool Enabled() const override { return true; }
  void Info(const std::string& m) override { add(m); }
  // Looks within single lines: Warn("x") is kept as "W x", while Info("x") stays "x".
  bool Has(const std::string& part) {
    std::lock_guard l(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const auto& x) { return x.find(part) != std::string::npos; });
  }
  std::string All() {
    std::lock_guard l(mu_);
    return base::Join(lines_, "|");
  }

 private:
  void add(std::string m) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(m));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace norvak::kubeclusters::pkg::cluster::nodes::nodestest
