/*
 * Runs the approver behind a real HTTP server on a Unix socket and checks its answers to raw
 * request lines. Served ties one settings value to one approver and server; Ask sends a request
 * and reduces the answer to "allowed" or the refusal text. The first test crosses many spellings
 * of a path with nine list configurations, the second compares refusal texts, and the third makes
 * the settings getter fail.
 */
#include "common/pkg/sealcell/norvak-socket-cmd-approver/approver.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/pkg/proxy/proxy_testing.h"

namespace norvak::sealcell::norvak_socket_cmd_approver {
namespace {

// An approver behind our HTTP server, so that requests reach it decoded exactly as the
// routers see them: 200 when allowed, 500 with the refusal otherwise.
class Served {
 public:
  explicit Served(Settings s)
      : settings_(std::move(s)),
        approver_([this](const base::Context&) -> base::Result<Settings> {
          // fail_ is read on each call, so FailSettings takes effect on a server that is already
          // running.
          if (fail_) return base::Error::New("backend down");
          return settings_;
        }),
        path_("/tmp/cmd-approver-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".sock"),
        server_(
            [this](proxy::ResponseWriter& w, proxy::Request& r) {
              // An error turns into status 500 with its message as the body, which is what Ask
              // hands back.
              auto err = approver_.IsAllowed(r);
              w.WriteHeader(err ? 500 : 200);
              if (err) w.Write(err.Message().data(), err.Message().size()).IgnoreError();
            },
            path_) {
    approver_.Init().IgnoreError();
  }
  ~Served() { ::unlink(path_.c_str()); }

  // "allowed" or the refusal text.
  std::string Ask(const std::string& method, const std::string& target) {
    // The target goes into the request line unchanged, so doubled slashes, dot segments and
    // escapes reach the server as the test wrote them.
    std::string out = proxy::testing::RawExchange(
        path_, method + " " + target + " HTTP/1.1\r\nHost: api\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    if (out.starts_with("HTTP/1.1 200")) return "allowed";
    auto body = out.find("\r\n\r\n");
    return body == std::string::npos ? "no answer: " + out : out.substr(body + 4);
  }
  void FailSettings() { fail_ = true; }

 private:
  // Together with the process id this gives each instance its own socket path, which the first
  // test needs because it keeps nine servers open at once.
  static inline int counter_ = 0;
  Settings settings_;
  bool fail_ = false;
  NorvakSocketCmdApprover approver_;
  std::string path_;
  // Declared last so that it is built after approver_ and path_, which it uses, and destroyed
  // before them.
  proxy::testing::RunningServer server_;
};

// Each request meets each mode; a column holds A (allowed) or R (refused).
TEST(NorvakSocketCmdApprover, DecidesEveryFormOfARequestAlike) {
  // The first mode has the feature switched off and so expects A throughout. The two allow modes
  // that do not list a request's command expect R, except for the exempt /_ping.
  std::vector<Settings> modes = {
      {false, "deny", {"create"}},    {true, "deny", {"create"}},    {true, "allow", {"ps"}},
      {true, "deny", {"container*"}}, {true, "deny", {"system*"}},   {true, "deny", {"kill"}},
      {true, "allow", {}},            {true, "deny", {"build*"}},    {true, "allow", {"image inspect"}},
  };
  struct Case {
    const char* method;
    const char* target;
    // Reading ARRRAARAR for create: off allows; deny create, allow ps and deny container* refuse;
    // deny system* and deny kill allow; the empty allow list refuses; deny build* allows; allow
    // image inspect refuses.
    const char* want;  // one letter per mode above
  } cases[] = {
      {"POST", "/containers/create", "ARRRAARAR"},
      {"POST", "/v1.47/containers/create?name=web", "ARRRAARAR"},
      {"POST", "/v1.46.9/containers/create", "ARRRAARAR"},
      {"POST", "/v1/containers/create", "ARRRAARAR"},
      {"POST", "//containers/create", "ARRRAARAR"},
      {"POST", "/v1.47//containers///create", "ARRRAARAR"},
      {"POST", "/containers/%63reate", "ARRRAARAR"},
      {"POST", "/containers%2Fcreate", "ARRRAARAR"},
      {"POST", "/images/../containers/create", "ARRRAARAR"},
      {"POST", "/containers/./create", "ARRRAARAR"},
      {"POST", "/containers/create/", "ARRRAARAR"},
      {"POST", "/../containers/create", "ARRRRRRRR"},
      {"POST", "/containers/create%01", "ARRRRRRRR"},
      {"GET", "/containers/json", "AAARAARAR"},
      {"GET", "//containers///json", "AAARAARAR"},
      {"GET", "/v1.47/containers/json", "AAARAARAR"},
      {"POST", "/containersfoo", "AARRAARAR"},
      {"GET", "/_ping", "AAAAAAAAA"},
      {"HEAD", "/_ping", "AAAAAAAAA"},
      {"GET", "/v1.47/_ping", "AARAAARAR"},
      {"POST", "/containers/web/kill", "AARRARRAR"},
      {"GET", "/containers/web/kill", "AARRAARAR"},
      {"POST", "/build/prune", "AARARARAR"},
      {"POST", "/grpc", "AARAAARRR"},
      {"POST", "/build", "AARAAARAR"},
      {"GET", "/version", "AARAAARAR"},
      {"GET", "/images/library/ubuntu:22.04/json", "AARARARAA"},
      {"GET", "/v1.45.1/images/library%2Fubuntu/json", "AARARARAA"},
      {"DELETE", "/containers/web/extra", "AARRAARAR"},
  };
  std::vector<std::unique_ptr<Served>> served;
  for (const auto& m : modes) served.push_back(std::make_unique<Served>(m));
  for (const auto& c : cases) {
    std::string got;
    // Servers are asked in the order of modes, so the position of a wrong letter in got tells
    // which mode disagreed.
    for (auto& s : served) got += s->Ask(c.method, c.target) == "allowed" ? 'A' : 'R';
    EXPECT_EQ(got, c.want) << c.method << " " << c.target;
  }
}

// The cases fix that names and the list type are compared exactly: "Allow", "Ps" and " ps" are not
// accepted as "allow" and "ps". The last case is allowed because "ps" matches before the walk
// reaches the unknown name.
TEST(NorvakSocketCmdApprover, RefusalTexts) {
  const std::string blocked =
      "sealcell: norvak command \"/v1.47/containers/create?name=web\" is blocked; if you wish to allow it, configure "
      "the norvak socket command list in the Norvak Desktop settings or admin-settings.";
  struct Case {
    const char* what;
    Settings settings;
    const char* method;
    const char* target;
    std::string want;  // the text, or its beginning when it ends in "..."
  } cases[] = {
      {"blocked", {true, "allow", {"ps"}}, "POST", "/v1.47/containers/create?name=web", blocked},
      {"invalid type refuses even ping", {true, "Allow", {"ps"}}, "GET", "/_ping",
       "sealcell: invalid config for norvak socket command list type: must be \"allow\" or \"deny\", got Allow"},
      {"unknown name met in the walk", {true, "allow", {"ps", "Ps"}}, "POST", "/containers/create",
       "invalid config for SEALCELL norvak socket command allow list: command \"Ps\" is not supported; supported "
       "commands are: [\"attach\",..."},
      {"unknown name after the deciding one", {true, "allow", {"ps", " ps"}}, "GET", "/containers/json", "allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Served s(c.settings);
    std::string got = s.Ask(c.method, c.target);
    // The trailing dots are cut off before comparing, so that case does not depend on the full
    // list of supported commands.
    if (c.want.ends_with("..."))
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << got;
    else
      EXPECT_EQ(got, c.want);
  }
}

TEST(NorvakSocketCmdApprover, RefusesEverythingWhenTheSettingsCannotBeRead) {
  // With readable settings this request would pass twice over, since the mode is off and the path
  // is /_ping. The refusal therefore shows that a failed read is handled before both.
  Served s({false, "deny", {}});
  s.FailSettings();
  EXPECT_EQ(s.Ask("GET", "/_ping"), "sealcell: failed to get settings: backend down");
}

}  // namespace
}  // namespace norvak::sealcell::norvak_socket_cmd_approver
