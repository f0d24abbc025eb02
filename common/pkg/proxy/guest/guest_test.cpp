/*
 * Table tests for the bind parser and for the request and answer steps, run without an engine or a
 * settings service. Mode takes the place of the settings getter and a Request filled by hand that
 * of the client, so each case calls a step directly and compares the resulting fields, body or
 * error text. Refusals are compared by their whole message, so rewording one in the code means
 * changing it here as well.
 */
#include "common/pkg/proxy/guest/guest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engineclient/errdefs/errdefs.h"

namespace norvak::proxy::guest {
namespace {

// The cases pin down the less obvious parsing results: a propagation word is recognised only
// between colons, the last one wins, and an unknown word puts the whole option text into
// Consistency.
TEST(ParseBind, Table) {
  struct Case {
    const char* spec;
    const char* type;
    const char* source;
    const char* target;
    const char* consistency;
    const char* propagation;  // "" when no bind options
  } cases[] = {
      {"/a:/b", "bind", "/a", "/b", "default", ""},
      {"vol:/data", "volume", "vol", "/data", "default", ""},
      {"/a:/b:rshared", "bind", "/a", "/b", "default", "rshared"},
      {"/a:/b:ro", "bind", "/a", "/b", "ro", ""},
      {"/a:/b:ro:rslave", "bind", "/a", "/b", "ro:rslave", "rslave"},
      {"/a:/b:ro,rshared", "bind", "/a", "/b", "ro,rshared", ""},
      {"/a:/b:shared:private", "bind", "/a", "/b", "default", "private"},
      {":/b", "volume", "", "/b", "default", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto m = parseBind(c.spec);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->Type, c.type);
    EXPECT_EQ(m->Source, c.source);
    EXPECT_EQ(m->Target, c.target);
    EXPECT_EQ(m->Consistency, c.consistency);
    EXPECT_EQ(m->BindOptions ? m->BindOptions->Propagation : "", c.propagation);
  }
  // Both inputs lack a colon, and the message quotes the text as given, even when it is empty.
  for (const char* bad : {"/nocolon", ""}) {
    auto m = parseBind(bad);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message(), "mount denied:\nthe source path \"" + std::string(bad) + "\"\ndoesn't contains colon");
  }
}

// Maps a number to a settings getter: a negative one fails with "backend down", 1 reports on and
// any other number off.
SealcellGetter Mode(int mode) {
  return [mode](const base::Context&) -> base::Result<bool> {
    if (mode < 0) return base::Error::New("backend down");
    return mode == 1;
  };
}

// With the mode on, host networking and any securityopt are refused, and an unreadable query fails
// as a whole. With it off the same options pass, while a settings failure refuses even an empty
// query.
TEST(BuildApprover, Table) {
  struct Case {
    int mode;  // -1 settings unreadable, 0 off, 1 on
    const char* query;
    const char* error;  // "" when allowed
  } cases[] = {
      {1, "networkmode=host", "granting entitlement 'network-host' is not allowed by build daemon configuration"},
      {1, "securityopt=seccomp%3Dunconfined", "security options are not supported by build daemon on this platform"},
      {1, "securityopt=", "security options are not supported by build daemon on this platform"},
      {1, "networkmode=bridge&t=x", ""},
      {1, "networkmode=%68ost", "granting entitlement 'network-host' is not allowed by build daemon configuration"},
      {1, "t=x;networkmode=host", "invalid semicolon separator in query"},
      {0, "networkmode=host&securityopt=x", ""},
      {-1, "", "backend down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Request r;
    r.Method = "POST";
    r.Path = "/build";
    r.RawQuery = c.query;
    auto err = BuildApprover(Mode(c.mode)).Approve(r);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    // Refusals of every kind, settings failures included, must carry the invalid-parameter class
    // and not only the right text.
    if (err) {
      EXPECT_TRUE(engineclient::errdefs::IsInvalidParameter(err));
    }
  }
}

// Labels exempt a container only when the caller is trusted: the untrusted case with a system
// label ends on sysbox-runc and, being privileged, gets the extra variable.
TEST(RuntimeRewriter, Table) {
  struct Case {
    const char* what;
    int mode;
    bool cri;
    bool privileged;
    std::optional<std::map<std::string, std::string>> labels;
    bool trusted;
    const char* runtime;
    std::vector<std::string> env;
  } cases[] = {
      {"isolation on", 1, false, false, std::nullopt, true, "sysbox-runc", {"A=1"}},
      {"privileged", 1, false, true, std::nullopt, true, "sysbox-runc", {"A=1", "SYSBOX_SYSCONT_MODE=TRUE"}},
      {"extension container", 1, false, true, std::map<std::string, std::string>{{"com.norvak.desktop.extension", ""}},
       true, "runc", {"A=1"}},
      {"debug tools", 1, false, false,
       std::map<std::string, std::string>{{"com.norvak.vuda-debug-tools-service.version", "1"}}, true, "runc", {"A=1"}},
      {"system label from an untrusted client", 1, false, true,
       std::map<std::string, std::string>{{"com.norvak.devenvironments", ""}}, false, "sysbox-runc",
       {"A=1", "SYSBOX_SYSCONT_MODE=TRUE"}},
      {"isolation off", 0, false, true, std::nullopt, true, "kata", {"A=1"}},
      {"settings unreadable", -1, false, true, std::nullopt, true, "kata", {"A=1"}},
      {"CRI shim", 1, true, true, std::nullopt, false, "runc", {"A=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    container::HostConfig hc;
    // No rewriter sets "kata", so finding it afterwards proves that Runtime was left alone.
    hc.Runtime = "kata";
    hc.Privileged = c.privileged;
    container::Config cfg;
    cfg.Env = std::vector<std::string>{"A=1"};
    cfg.Labels = c.labels;
    Request r;
    // PeerFd carries the trust here: the callback given to runtimeRewriter accepts 1 and nothing
    // else.
    r.PeerFd = c.trusted ? 1 : -1;
    if (c.cri)
      criNorvakdRuntimeRewriter().RewriteRuntime(r, hc, cfg);
    else
      runtimeRewriter(Mode(c.mode), [](const Request& req) { return req.PeerFd == 1; }).RewriteRuntime(r, hc, cfg);
    EXPECT_EQ(hc.Runtime, c.runtime);
    EXPECT_EQ(cfg.Env.value_or(std::vector<std::string>{}), c.env);
  }
}

// The inspection names the secret source in both lists, Mounts and HostConfig.Mounts, and adds
// "/run/jfsx" to fix the prefix rule. Answers that are not rewritten must come back byte for byte.
TEST(SecretsMountRewriter, HidesSecretMountsOnly) {
  const std::string inspect =
      R"({"Id":"abc","Mounts":[{"Type":"bind","Source":"/run/jfs/db","Destination":"/secrets/db","RW":false},)"
      R"({"Type":"bind","Source":"/var/lib/data","Destination":"/data","RW":true}],)"
      R"("HostConfig":{"Mounts":[{"Type":"bind","Source":"/run/jfs/db","Target":"/secrets/db"},)"
      R"({"Type":"bind","Source":"/run/jfsx","Target":"/x"},{"Type":"bind","Source":"/var/lib/data","Target":"/data"}]}})";
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool rewritten;
  } cases[] = {
      {"inspection", 200, inspect, true},
      {"not found", 404, R"({"message":"No such container: x"})", false},
      {"not JSON", 200, "not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineResponse resp;
    resp.StatusCode = c.status;
    auto out = secretsMountRewriter().ResponseRewrite(Request{}, resp, httpclient::StringBody(c.body));
    ASSERT_TRUE(out.ok());
    auto text = httpclient::ReadAll(**out);
    ASSERT_TRUE(text.ok());
    if (!c.rewritten) {
      EXPECT_EQ(*text, c.body);
      continue;
    }
    // Covers "/run/jfsx" too, since the search is for the bare prefix anywhere in the text.
    EXPECT_EQ(text->find("/run/jfs"), std::string::npos) << *text;
    EXPECT_NE(text->find("\"Source\":\"/var/lib/data\",\"Destination\":\"/data\""), std::string::npos) << *text;
    EXPECT_NE(text->find("\"Target\":\"/data\""), std::string::npos) << *text;
    EXPECT_TRUE(text->ends_with("}\n"));
  }
}

// The inner approver refuses "/info" under these settings, so an empty error proves that it was
// not asked, and the message about a blocked command proves that it was.
TEST(NorvakSocketCmdApproverStep, SettingsDecideWhetherTheApproverIsAsked) {
  auto inner = std::make_shared<sealcell::norvak_socket_cmd_approver::NorvakSocketCmdApprover>(
      [](const base::Context&) -> base::Result<sealcell::norvak_socket_cmd_approver::Settings> {
        return sealcell::norvak_socket_cmd_approver::Settings{true, "allow", {}};
      });
  Request r;
  r.Method = "GET";
  r.Path = r.RequestURI = "/info";
  struct Case {
    int mode;
    std::string error;
  } cases[] = {
      {0, ""},
      {-1, "norvak API proxy: norvak-socket approver: failed to get settings: backend down"},
      {1, "sealcell: norvak command \"/info\" is blocked; if you wish to allow it, configure the norvak socket "
          "command list in the Norvak Desktop settings or admin-settings."},
  };
  for (const auto& c : cases) {
    NorvakSocketCmdApprover step(Mode(c.mode), inner);
    // Init returns an empty error on success; it reaches the same inner approver once for each
    // case.
    ASSERT_FALSE(step.Init());
    auto err = step.RequestRewrite(r);
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }
}

}  // namespace
}  // namespace norvak::proxy::guest
