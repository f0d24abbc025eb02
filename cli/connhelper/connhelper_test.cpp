#include "cli/connhelper/connhelper.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/testmain/wait.h"
#include "cli/connhelper/commandconn/commandconn.h"
#include "cli/connhelper/ssh/ssh.h"

namespace norvak::cli::connhelper {
namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "norvak-connhelper-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~Folder() { fs::remove_all(path); }
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string p = path + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path + "/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string path;
};

// Puts a folder first on the search path for one test.
struct PathFirst {
  explicit PathFirst(const std::string& dir) : old(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir + ":" + old).c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", old.c_str(), 1); }
  std::string old;
};

TEST(SSHTest, Addresses) {
  struct Case {
    std::string url;
    ssh::Spec spec;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"ssh://me@host.example:2222/var/run/norvak.sock", {"me", "host.example", "2222", "/var/run/norvak.sock"}, ""},
      {"ssh://host.example", {"", "host.example", "", ""}, ""},
      {"ssh://[::1]:22", {"", "::1", "22", ""}, ""},
      {"ssh://me:secret@host.example", {}, "plain-text password is not supported"},
      {"ssh://host.example?x=1", {}, "extra query after the host: \"x=1\""},
      {"ssh://host.example#frag", {}, "extra fragment after the host: \"frag\""},
      {"ssh://me@", {}, "no host specified"},
      {"tcp://host.example", {}, "expected scheme ssh, got \"tcp\""},
  };
  for (const auto& c : cases) {
    auto got = ssh::ParseURL(c.url);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().Message();
      EXPECT_EQ(*got, c.spec) << c.url;
    } else {
      ASSERT_FALSE(got.ok()) << c.url;
      EXPECT_EQ(got.error().Message(), c.err);
      EXPECT_EQ(got.error().Message().find("secret"), std::string::npos);
    }
  }
  auto helper = GetConnectionHelper("tcp://127.0.0.1:2375");
  ASSERT_TRUE(helper.ok());
  EXPECT_FALSE(*helper);
  auto bad = GetConnectionHelper("ssh://me:secret@host.example");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "ssh host connection is not valid: plain-text password is not supported");
}

// The dial runs "ssh" from the search path with the arguments the address asks for; a child
// that fails before answering is reported with what it printed.
TEST(SSHTest, TheDialRunsSshWithItsArgumentsAndReportsAFailedLogin) {
  Folder f;
  f.Script("ssh", "printf '%s\\n' \"$@\" > '" + f.path + "/argv'\necho 'Permission denied (publickey).' >&2\nexit 255\n");
  PathFirst path(f.path);
  struct Case {
    std::string url, argv;
  };
  const std::vector<Case> cases = {
      {"ssh://me@host.example:2222/var/run/norvak.sock",
       "-o ConnectTimeout=30\n-T\n-l\nme\n-p\n2222\n--\nhost.example\nnorvak\n--host\nunix:///var/run/norvak.sock\n"
       "system\ndial-stdio\n"},
      {"ssh://host.example", "-o ConnectTimeout=30\n-T\n--\nhost.example\nnorvak\nsystem\ndial-stdio\n"},
  };
  for (const auto& c : cases) {
    auto helper = GetConnectionHelper(c.url);
    ASSERT_TRUE(helper.ok() && *helper) << c.url;
    auto conn = (*helper)->Dialer(base::Context::Background(), "tcp", "ignored:1");
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    char buf[16];
    auto n = (*conn)->Read(buf, sizeof buf);
    ASSERT_FALSE(n.ok());
    std::string words = c.argv;
    std::replace(words.begin(), words.end(), '\n', ' ');
    words.pop_back();
    EXPECT_EQ(n.error().Message(), "command [ssh " + words +
                                       "] has exited with exit status 255, make sure the URL is valid, and Norvak "
                                       "18.09 or later is installed on the remote host: stderr=Permission denied "
                                       "(publickey).\n");
    EXPECT_EQ(f.Read("argv"), c.argv);
  }
}

TEST(CommandConnTest, HalvesCloseAndTheChildEnds) {
  Folder f;
  // Echoes its input back; reports when its input ends, then lingers until killed.
  const std::string child = f.Script("echoer", "cat\necho input-ended > '" + f.path + "/ended'\nexec sleep 600\n");
  auto conn = commandconn::New(base::Context::Background(), child, {});
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_TRUE((*conn)->Write("ping", 4).ok());
  char buf[4];
  size_t got = 0;
  while (got < 4) {
    auto n = (*conn)->Read(buf + got, 4 - got);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    got += *n;
  }
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_FALSE((*conn)->CloseWrite());
  // The child saw the end of its input and still runs.
  EXPECT_TRUE(testmain::WaitUntil([&] { return !f.Read("ended").empty(); }));
  ASSERT_EQ(f.Read("ended"), "input-ended\n") << "the child never saw its input end";
  ASSERT_FALSE((*conn)->CloseRead());  // both halves closed: the child is killed and reaped
  EXPECT_FALSE((*conn)->Close());
}

TEST(CommandConnTest, OnlyTheRecentStandardErrorIsKept) {
  Folder f;
  const std::string child =
      f.Script("noisy", "i=0\nwhile [ $i -lt 100 ]; do printf '%0100d\\n' $i >&2; i=$((i+1)); done\necho LAST >&2\nexit 3\n");
  auto conn = commandconn::New(base::Context::Background(), child, {});
  ASSERT_TRUE(conn.ok());
  char buf[8];
  auto n = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  const std::string text = n.error().Message();
  EXPECT_NE(text.find("has exited with exit status 3"), std::string::npos) << text;
  EXPECT_NE(text.find("LAST"), std::string::npos);
  EXPECT_LT(text.size(), 4096u + 4096u + 400u);  // the oldest lines were dropped
  EXPECT_EQ(text.find(std::string(100, '0') + "\n"), std::string::npos);  // line 0 is gone
}

}  // namespace
}  // namespace norvak::cli::connhelper
