#include "buildengine/client/connhelper/connhelper.h"

#include <gtest/gtest.h>

#include "base/process.h"

namespace norvak::buildengine::client::connhelper {
namespace {

base::URL mustParse(const std::string& s) {
  auto u = base::ParseURL(s);
  EXPECT_TRUE(u.ok()) << s;
  return u.ok() ? *u : base::URL{};
}

TEST(ConnectionHelper, CommandLines) {
  struct Case {
    std::string url;
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"norvak-container://builder0", "norvak", {"exec", "-i", "builder0", "mortise", "dial-stdio"}},
      {"norvak-container://builder0:99?context=remote",
       "norvak",
       {"--context=remote", "exec", "-i", "builder0", "mortise", "dial-stdio"}},
      {"kube-pod://pod0",
       "kubectl",
       {"--context=", "--namespace=", "exec", "--container=", "-i", "pod0", "--", "mortise", "dial-stdio"}},
      {"kube-pod://pod0?context=kind&namespace=ns&container=c1",
       "kubectl",
       {"--context=kind", "--namespace=ns", "exec", "--container=c1", "-i", "pod0", "--", "mortise", "dial-stdio"}},
      {"ssh://me@host:2222/run/craftmilld.sock",
       "ssh",
       {"-l", "me", "-p", "2222", "--", "host", "mortise", "--addr", "unix:///run/craftmilld.sock", "dial-stdio"}},
      {"ssh://host", "ssh", {"--", "host", "mortise", "dial-stdio"}},
  };
  for (const auto& c : cases) {
    const base::URL u = mustParse(c.url);
    Command cmd;
    if (u.Scheme == "norvak-container") {
      auto s = norvakcontainer::SpecFromURL(u);
      ASSERT_TRUE(s.ok()) << c.url;
      cmd = norvakcontainer::CommandOf(*s);
    } else if (u.Scheme == "kube-pod") {
      auto s = kubepod::SpecFromURL(u);
      ASSERT_TRUE(s.ok()) << c.url;
      cmd = kubepod::CommandOf(*s);
    } else {
      auto s = ssh::SpecFromURL(u);
      ASSERT_TRUE(s.ok()) << c.url;
      cmd = ssh::CommandOf(*s);
    }
    EXPECT_EQ(cmd.program, c.program) << c.url;
    EXPECT_EQ(cmd.args, c.args) << c.url;
  }
}

TEST(ConnectionHelper, RefusedAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"norvak-container://", "url lacks container name"},
      {"kube-pod://pod0?namespace=Upper", R"(unsupported namespace name: "Upper")"},
      {"kube-pod://", "url lacks pod name"},
      {"kube-pod://pod0?container=a_b", R"(unsupported container name: "a_b")"},
      {"ssh://me:secret@host", "plain-text password is not supported"},
      {"ssh:///path", "no host specified"},
      {"ssh://host?x=1", R"(extra query after the host: "x=1")"},
      {"ssh://host#frag", R"(extra fragment after the host: "frag")"},
  };
  for (const auto& [url, want] : cases) {
    auto h = GetConnectionHelper(url);
    ASSERT_FALSE(h.ok()) << url;
    EXPECT_EQ(h.error().Message(), want) << url;
  }
  for (const char* plain : {"tcp://127.0.0.1:1234", "unix:///run/x.sock", "npipe:////./pipe/craftmilld"}) {
    auto h = GetConnectionHelper(plain);
    ASSERT_TRUE(h.ok()) << plain;
    EXPECT_FALSE(*h) << plain;
  }
}

// ssh hands its remote words to the remote user's shell as one line: a socket path from the
// address must come out of that shell as the one word it was, and run nothing.
TEST(ConnectionHelper, SSHSocketPathStaysOneWordForTheRemoteShell) {
  const std::string paths[] = {"/run/craftmilld.sock", "/tmp/a b;touch /tmp/pwned", "/x'$(id)`id`\"", "/p|q&r>s"};
  for (const auto& path : paths) {
    ssh::Spec spec{"", "host", "", path};
    Command cmd = ssh::CommandOf(spec);
    // The words after the host, joined by blanks as ssh joins them.
    std::string line = "printf '%s\\n'";
    bool after = false;
    for (const auto& a : cmd.args) {
      if (after) line += " " + a;
      if (a == "host") after = true;
    }
    base::Command sh("/bin/sh", {"-c", line});
    auto out = sh.Output();
    ASSERT_FALSE(out.second) << out.second.Message();
    EXPECT_EQ(out.first, "mortise\n--addr\nunix://" + path + "\ndial-stdio\n") << path;
  }
}

}  // namespace
}  // namespace norvak::buildengine::client::connhelper
