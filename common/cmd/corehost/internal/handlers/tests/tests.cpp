/*
 * Lets a test driver on the host label error reports with the running test and later turn
 * reporting off. Both operations write the same bugsnag tab, so the later name replaces the
 * earlier one.
 */
#include "common/cmd/corehost/internal/handlers/tests/tests.h"

#include "base/json_any.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/bugsnag/bugsnag.h"

namespace norvak::corehost::handlers::tests {
namespace {

constexpr const char* kTab = "tests";

void setTab(const backend::tests::TestInfo& info) { bugsnag::SetTabValue(kTab, base::json::Any{{"name", info.Name}}); }

}  // namespace

std::vector<ipc::Route> Handler::Routes() {
  if (!unattended_) return {};
  return {
      {ipc::Method::POST, "/tests/info",
       WithBody<backend::tests::TestInfo>([this](ipc::Session& s, const backend::tests::TestInfo& info) {
         SetCurrentTestInfo(s.RequestContext(), info);
         return base::Error();
       }),
       {AllowHost}},
      {ipc::Method::POST, "/tests/cleanup",
       [this](ipc::Session& s) {
         PrepareTestCleanup(s.RequestContext());
         return s.OK();
       },
       {AllowHost}},
  };
}

void Handler::SetCurrentTestInfo(const base::Context&, const backend::tests::TestInfo& info) { setTab(info); }

void Handler::PrepareTestCleanup(const base::Context&) {
  // The tab is written even though reporting is now off: if something enables it again, the
  // reports carry the name "cleanup" and not that of the last test.
  bugsnag::Disable();
  setTab({"cleanup"});
}

}  // namespace norvak::corehost::handlers::tests
