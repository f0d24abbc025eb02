// The routes an end-to-end test driver uses on a backend it runs unattended: the name of the
// running test on every crash and error report sent afterwards, and reporting switched off
// before the driver cleans up.
#pragma once

#include <vector>

#include "base/context.h"
#include "common/pkg/backend/tests/tests.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::tests {

class Handler : public ipc::Handler {
 public:
  // unattended: corehost's -unattended flag; without it the group serves no route.
  explicit Handler(bool unattended) : unattended_(unattended) {}
  std::vector<ipc::Route> Routes() override;

  void SetCurrentTestInfo(const base::Context& ctx, const backend::tests::TestInfo& info);
  void PrepareTestCleanup(const base::Context& ctx);

 private:
  const bool unattended_;
};

}  // namespace norvak::corehost::handlers::tests
