/*
 * Checks which requests the approvers refuse and with what message, calling them directly with a
 * query and settings. The pull table also checks which registry host the approver was asked about.
 * The build and load table picks one of the two approvers in each row and hands it that row's
 * settings.
 */
#include "common/pkg/proxy/approvers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/url.h"

namespace norvak::proxy {
namespace {

// Keeps the hosts it is asked about, so a test can tell an approval from never having been asked,
// and refuses one fixed host.
class RecordingPull : public PullApprover {
 public:
  base::Error Approve(const std::string& registry) override {
    asked.push_back(registry);
    return registry == "blocked.example" ? base::Error::New("registry not allowed") : base::Error();
  }
  std::vector<std::string> asked;
};

Request WithQuery(std::string q) {
  Request r;
  r.Method = "POST";
  r.RawQuery = std::move(q);
  return r;
}

TEST(PullRewriter, AsksAboutTheRegistryHost) {
  struct Case {
    std::string query;
    std::string asked;  // empty: nothing asked
    std::string err;
  };
  // The import row asks nothing and passes, while the unparsable image asks nothing and fails.
  // Names with a slash or a colon are escaped because they travel inside a query.
  std::vector<Case> cases = {
      {"fromImage=busybox&tag=latest", "norvak.io", ""},
      {"fromImage=" + base::QueryEscape("registry.example:5000/team/app"), "registry.example", ""},
      {"fromImage=" + base::QueryEscape("localhost/app"), "localhost", ""},
      {"fromImage=" + base::QueryEscape("blocked.example/x"), "blocked.example", "registry not allowed"},
      {"fromSrc=-&repo=x", "", ""},
      {"fromImage=" + base::QueryEscape("UPPER/../x"), "", "parsing image"},
  };
  for (const auto& c : cases) {
    auto approver = std::make_shared<RecordingPull>();
    Request r = WithQuery(c.query);
    base::Error err = NewPullRewriter(approver)->RequestRewrite(r);
    EXPECT_EQ(approver->asked.empty() ? "" : approver->asked.front(), c.asked) << c.query;
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.query << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.query;
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
    }
  }
}

TEST(BuildAndLoadApprovers, FollowTheSettings) {
  struct Case {
    std::string name;
    bool load;  // the load approver, else the build approver
    ApproverSettings settings;
    std::string query;
    std::string err;  // empty: allowed
  };
  // Settings are given as container isolation, then load blocking. The host network appears with
  // isolation off and on, and only the second is refused; loads follow the second flag alone.
  std::vector<Case> cases = {
      {"build, isolation off", false, {false, false}, "networkmode=host", ""},
      {"build, host network", false, {true, false}, "networkmode=host", "'network-host' is not allowed"},
      {"build, credential spec", false, {true, false}, "securityopt=credentialspec%3Dspec1", ""},
      {"build, seccomp", false, {true, false}, "securityopt=seccomp%3Dunconfined",
       "security option not supported by build daemon: seccomp"},
      {"build, no equals", false, {true, false}, "securityopt=x", "no equals sign in supplied value x"},
      {"load allowed", true, {true, false}, "", ""},
      {"load blocked", true, {false, true}, "", "'norvak load' is disallowed by your organization"},
  };
  for (const auto& c : cases) {
    ApproverSettingsGetter get = [&](const base::Context&) -> base::Result<ApproverSettings> { return c.settings; };
    auto rw = c.load ? NewImageLoadApprover(get) : NewBuildApprover(get);
    Request r = WithQuery(c.query);
    base::Error err = rw->RequestRewrite(r);
    // An error must contain the row's text, and that text must not be empty, since an empty string
    // is found in any message. No error passes only if the row expects none.
    EXPECT_EQ(err ? err.Message().find(c.err) != std::string::npos && !c.err.empty() : c.err.empty(), true)
        << c.name << ": " << (err ? err.Message() : "allowed");
  }
  ApproverSettingsGetter failing = [](const base::Context&) -> base::Result<ApproverSettings> {
    return base::Error::New("backend down");
  };
  Request r = WithQuery("");
  // Settings that cannot be fetched refuse the build instead of counting as isolation off.
  EXPECT_TRUE(NewBuildApprover(failing)->RequestRewrite(r));
}

}  // namespace
}  // namespace norvak::proxy
