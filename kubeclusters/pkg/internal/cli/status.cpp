/*
 * Writes step lines to the logger; status_ holds the step under way, empty meaning none, so Start
 * must call End before overwriting it.
 */
#include "kubeclusters/pkg/internal/cli/status.h"

namespace norvak::kubeclusters::pkg::internal::cli {

Status StatusForLogger(log::Logger& logger) { return Status(logger); }

void Status::Start(const std::string& status) {
  End(true);
  status_ = status;
  logger_->V(0).Infof(" \u2022 %s  ...\n", status);
}

void Status::End(bool success) {
  if (status_.empty()) return;
  logger_->V(0).Infof(success ? successFormat_ : failureFormat_, status_);
  status_.clear();
}

}  // namespace norvak::kubeclusters::pkg::internal::cli
