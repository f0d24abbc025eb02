// Test support: a progress writer that keeps every record written to it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "buildplugin/util/progress/progress.h"

namespace norvak::buildplugin::util::progress::testing {

// mu_ guards the records, so steps on several threads can write while a test reads. Log sources
// are all accepted and build refs are dropped.
class Recorder final : public Writer {
 public:
  void ClearLogSource(LogSource) override {}
  bool ValidateLogSource(const std::string&, LogSource) override { return true; }
  void WriteBuildRef(const std::string&, const std::string&) override {}
  void Write(StatusPtr st) override {
    std::lock_guard held(mu_);
    records_.push_back(std::move(st));
  }

  // Returns copies for use without the lock. A step reported through Wrap appears twice, first as
  // started and then as completed.
  std::vector<client::Vertex> Vertexes() {
    std::lock_guard held(mu_);
    std::vector<client::Vertex> out;
    for (const auto& r : records_) {
      for (const auto& v : r->Vertexes) out.push_back(*v);
    }
    return out;
  }
  // "name: error" of each completed vertex, in order.
  std::vector<std::string> Completed() {
    // Vertexes takes mu_ itself, and the mutex is not recursive, so it must not be held here. A
    // step without an error gives "name: ".
    std::vector<std::string> out;
    for (const auto& v : Vertexes()) {
      if (v.Completed) out.push_back(v.Name + ": " + v.Error);
    }
    return out;
  }
  // Whether a sub-step of that name completed.
  bool SawStatus(const std::string& id) {
    std::lock_guard held(mu_);
    for (const auto& r : records_) {
      for (const auto& s : r->Statuses) {
        if (s->Completed && s->ID == id) return true;
      }
    }
    return false;
  }
  std::string Logs() {
    std::lock_guard held(mu_);
    std::string out;
    for (const auto& r : records_) {
      // Joins the data in the order written, across steps and streams, with no separator.
      for (const auto& l : r->Logs) out += std::string(l->Data);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<StatusPtr> records_;
};

}  // namespace norvak::buildplugin::util::progress::testing
