// The steps of cluster creation as "started" and "done" or "failed" lines.
#pragma once

#include <string>

#include "kubeclusters/pkg/log/log.h"

namespace norvak::kubeclusters::pkg::internal::cli {

class Status {
 public:
  explicit Status(log::Logger& logger) : logger_(&logger) {}
  // Ends the step under way as a success, then shows the new one as started.
  void Start(const std::string& status);
  // Ends the step under way; nothing when there is none.
  void End(bool success);

 private:
  std::string status_;
  log::Logger* logger_;
  std::string successFormat_ = " \u2713 %s\n";
  std::string failureFormat_ = " \u2717 %s\n";
};

// Lines go to the logger's level 0; no terminal animation is attached to a caller's logger.
Status StatusForLogger(log::Logger& logger);

}  // namespace norvak::kubeclusters::pkg::internal::cli
