#include "worktable/pkg/gitcredentials/cloner.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace norvak::worktable::gitcredentials {
namespace {

using Cmd = std::vector<std::string>;

// Each command run, with its folder after "@"; commands whose text holds a text of `fails` fail,
// but for "chown": a command giving the owner after a clone then ends as that command would
// when the clone succeeded and the owner's change failed.
struct Recorder {
  std::vector<std::string> fails;
  std::vector<std::string> ran;
  ExecFunc exec() {
    return [this](const base::Context&, const Cmd& cmd, const std::string& dir) -> base::Result<int64_t> {
      std::string line = base::Join(cmd, " ") + (dir.empty() ? "" : " @" + dir);
      ran.push_back(line);
      for (const auto& f : fails) {
        if (f == "chown" && base::HasPrefix(line, "sh -c")) return kOwnerNotGivenStatus;
        if (base::Contains(line, f)) return 128;
      }
      return 0;
    };
  }
};

// The clone's last command with the owner given after it.
std::string owned(const std::string& command) {
  return "sh -c \"$@\" || exit; chown -R 1000:1000 /com.norvak.devenvironments.code || exit 250 sh " + command;
}

TEST(ClonerTest, TheAddressChoosesTheCloneCommandsAndHTTPFailuresRetryOverSSH) {
  struct {
    const char* address;
    std::vector<std::string> fails;
    std::vector<std::string> want;
    const char* log;
    bool ok;
  } cases[] = {
      {"https://host/o/r", {}, {owned("git clone -- https://host/o/r /t")}, "", true},
      {"https://host/o/r@dev", {}, {owned("git clone --branch dev -- https://host/o/r /t")}, "", true},
      {"https://host/o/r/pull/17",
       {},
       {"git clone -- https://host/o/r /t", "git fetch origin pull/17/head:pr-17 @/t",
        owned("git checkout pr-17 -- @/t")},
       "",
       true},
      // A pasted address of a pull request's files names the request.
      {"https://host/o/r/pull/42/files",
       {},
       {"git clone -- https://host/o/r /t", "git fetch origin pull/42/head:pr-42 @/t",
        owned("git checkout pr-42 -- @/t")},
       "",
       true},
      {"https://host/o/r/tree/main/svc/api",
       {},
       {"git clone --depth 1 --sparse --branch main -- https://host/o/r /t",
        owned("git sparse-checkout set --cone -- svc/api @/t")},
       "",
       true},
      // A failed partial checkout falls back to the whole repository, in a folder emptied again.
      {"https://host/o/r/tree/main/svc/api",
       {"sparse-checkout"},
       {"git clone --depth 1 --sparse --branch main -- https://host/o/r /t",
        owned("git sparse-checkout set --cone -- svc/api @/t"), "rm -rf -- /t",
        owned("git clone --branch main -- https://host/o/r /t")},
       "",
       true},
      {"https://host/o/r",
       {"https://"},
       {owned("git clone -- https://host/o/r /t"), "<ssh relay>", owned("git clone -- ssh://git@host/o/r /t")},
       "Failed clone with HTTP URL, retrying with SSH...\n",
       true},
      {"https://host/o/r",
       {"git clone"},
       {owned("git clone -- https://host/o/r /t"), "<ssh relay>", owned("git clone -- ssh://git@host/o/r /t")},
       "Failed clone with HTTP URL, retrying with SSH...\n",
       false},
      {"git@host:o/r.git",
       {"git clone"},
       {owned("git clone -- ssh://git@host/o/r.git /t")},
       "Unable to clone the repository ssh://git@host/o/r.git\n",
       false},
      // A clone that succeeded and an owner that did not take fail the clone, which is neither
      // retried over SSH nor made again as a whole one.
      {"https://host/o/r", {"chown"}, {owned("git clone -- https://host/o/r /t")}, "", false},
      {"https://host/o/r/tree/main/svc/api",
       {"chown"},
       {"git clone --depth 1 --sparse --branch main -- https://host/o/r /t",
        owned("git sparse-checkout set --cone -- svc/api @/t")},
       "",
       false},
  };
  for (const auto& c : cases) {
    Recorder rec{c.fails, {}};
    progress::MemoryLogger logger;
    Cloner cloner(urlparser::ParseURL(c.address, "s"), "/t", rec.exec(), logger);
    // What an SSH retry needs is set up on the way to it, and only then.
    cloner.BeforeSSHRetry([&rec] { rec.ran.push_back("<ssh relay>"); });
    base::Error err = cloner.Clone(base::Context::Background());
    EXPECT_EQ(!err, c.ok) << c.address;
    EXPECT_EQ(rec.ran, c.want) << c.address;
    EXPECT_EQ(logger.lines, c.log) << c.address;
  }
}

// The owner is left to the caller only when it says so after a clone that succeeded; a failed
// clone does not ask.
TEST(ClonerTest, TheOwnerIsLeftToTheCallerOnlyWhenItTakesItOver) {
  const std::string chown = "chown -R 1000:1000 /com.norvak.devenvironments.code";
  struct {
    bool taken;
    std::vector<std::string> fails;
    std::vector<std::string> want;
    int asked;
  } cases[] = {
      {true, {}, {"git clone -- ssh://git@host/o/r /t"}, 1},
      {false, {}, {"git clone -- ssh://git@host/o/r /t", chown}, 1},
      {true, {"git clone"}, {"git clone -- ssh://git@host/o/r /t"}, 0},
  };
  for (const auto& c : cases) {
    Recorder rec{c.fails, {}};
    progress::MemoryLogger logger;
    Cloner cloner(urlparser::ParseURL("git@host:o/r", "s"), "/t", rec.exec(), logger);
    int asked = 0;
    cloner.LeaveOwnership([&] {
      ++asked;
      return c.taken;
    });
    base::Error err = cloner.Clone(base::Context::Background());
    EXPECT_EQ(!err, c.fails.empty());
    EXPECT_EQ(rec.ran, c.want);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(ClonerTest, APullRequestThatIsNoNumberIsRefused) {
  Recorder rec;
  progress::MemoryLogger logger;
  urlparser::ParsedURL url = urlparser::ParseURL("git@host:o/r", "s");
  url.PR = "x:refs/heads/main";
  Cloner cloner(url, "/t", rec.exec(), logger);
  base::Error err = cloner.Clone(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "pull request \"x:refs/heads/main\" is no number");
}

}  // namespace
}  // namespace norvak::worktable::gitcredentials
