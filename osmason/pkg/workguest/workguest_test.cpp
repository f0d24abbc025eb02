/*
 * Tests the counting of changed files, the choice of the threshold, the shortening of socket paths
 * and the running program. The VolumesTest fixture builds volumes under a temporary root, with
 * modification times set relative to the present, before each of its tests. One of them calls the
 * counting functions directly; the other starts the program on such volumes and posts environments
 * to it with curl.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "osmason/pkg/workguest/server.h"
#include "osmason/pkg/workguest/vmmetrics.h"
#include "platform/env_testing.h"

namespace norvak::osmason::workguest {
namespace {

namespace fs = std::filesystem;
using worktable::devenvs::DevEnv;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr int64_t kDay = 24 * 3600;

// A file (or folder) whose modification time lies `age` seconds back.
void touch(const std::string& path, int64_t age, bool dir = false) {
  fs::create_directories(fs::path(path).parent_path());
  if (dir) {
    fs::create_directories(path);
  } else {
    std::ofstream(path) << "x";
  }
  // Set after creation, which has just stamped the entry with the present time. The first element
  // is the access time, the second the modification time that find compares.
  timespec times[2] = {{nowSeconds() - age, 0}, {nowSeconds() - age, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

DevEnv env(std::string name, std::string origin, int64_t clonedAgo, std::string repository = "") {
  DevEnv e;
  e.Name = std::move(name);
  e.LegacyType = std::move(origin);
  e.Repository = std::move(repository);
  // A negative clonedAgo leaves the date empty, the case in which nothing is searched. Otherwise
  // the date is written at +02:00, so reading it back also goes through the offset parsing.
  if (clonedAgo >= 0) {
    int64_t t = nowSeconds() - clonedAgo;
    e.CloningDate = worktable::devenvs::FormatRFC3339InZone(t, 2 * 3600);
  }
  return e;
}

// Volumes whose files changed at known times. The folders themselves are made old last, as
// making files in them renews them.
class VolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cloned 2 days ago: one file since; older ones, ".git" and ".github" do not count.
    touch(vol("a") + "/old", 10 * kDay);
    touch(vol("a") + "/recent", kDay);
    touch(vol("a") + "/.git/HEAD", 0);
    touch(vol("a") + "/.github/ci.yml", 0);
    // Cloned 30 days ago: only the last week counts.
    touch(vol("b") + "/twenty", 20 * kDay);
    touch(vol("b") + "/sub/three", 3 * kDay);
    // Cloned an hour ago: a new file, and the folder that became newer with it.
    touch(vol("c") + "/new", 0);
    // An old top folder keeps find from counting it as the entry ".". Volume c is not in this
    // list, so its top folder stays new and counts with ./new, which makes 2.
    for (const char* v : {"a", "b"}) {
      touch(vol(v) + "/.github", 10 * kDay, true);
      touch(vol(v) + "/.git", 10 * kDay, true);
      touch(vol(v), 10 * kDay, true);
    }
    touch(vol("b") + "/sub", 3 * kDay, true);
  }
  std::string vol(const std::string& name) { return root_.Join("volume-" + name + "/_data"); }

  platform::testing::TempDir root_;
};

TEST_F(VolumesTest, CountsChangedFilesSinceTheLaterOfTheCloningAndAWeekAgo) {
  std::vector<DevEnv> envs = {
      env("a", "single", 2 * kDay),
      env("b", "single", 30 * kDay),
      env("c", "compose", 3600),
      // Local environments are host folders: never searched.
      env("a", "localsingle", 2 * kDay, "/"),
      env("a", "localapp", 2 * kDay, "/"),
      // No cloning date, no volume, a name that would lead out of the volumes, another origin.
      env("a", "single", -1),
      env("missing", "single", kDay),
      env("../a", "single", kDay),
      env("a", "image", 2 * kDay),
  };
  ModifiedFiles got = GetAllModifiedFiles(base::Context::Background(), root_.path(), envs);
  ModifiedFiles want;
  want.DevEnvsModified = 2;
  // Volume a adds ./recent, volume b ./sub and ./sub/three, as 3 days lie inside the week. The
  // missing volume and the name with a slash fail, are logged and add 0.
  want.DevEnvsTotalModifiedFiles = 1 + 2;
  want.ComposeDevEnvsModified = 1;
  want.ComposeDevEnvsTotalModifiedFiles = 2;
  EXPECT_EQ(got, want) << *base::json::Marshal(got);
  auto files = GetModifiedFiles(base::Context::Background(), root_.path(), envs[0]);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, std::vector<std::string>{"./recent"});
  // Entry 7 is "../a": its slash fails the name check before find runs. Here the error reaches the
  // caller instead of the log.
  EXPECT_FALSE(GetModifiedFiles(base::Context::Background(), root_.path(), envs[7]));
  DevEnv badDate = envs[0];
  badDate.CloningDate = "yesterday";
  EXPECT_FALSE(GetModifiedFiles(base::Context::Background(), root_.path(), badDate));
}

TEST(FindArgsTest, TheThresholdIsTheLaterTimeInItsOwnZone) {
  const int64_t now = 1767225600;  // 2026-01-01T00:00:00Z
  struct {
    ZonedTime cloning;
    const char* want;
  } cases[] = {
      {{now - 2 * kDay, 7200}, "2025-12-30T02:00:00+02:00"},
      {{now - 30 * kDay, 7200}, "2025-12-25T01:00:00+01:00"},
  };
  // The first cloning, 2 days back, is the later time and keeps its +02:00, so midnight UTC reads
  // 02:00. The second, 30 days back, gives way to the week before now, 25 December at midnight
  // UTC, written in the zone of now as 01:00+01:00.
  for (const auto& c : cases) {
    EXPECT_EQ(GetFindArgs({now, 3600}, c.cloning),
              (std::vector<std::string>{".", "!", "-path", "./.git*", "-newermt", c.want}));
  }
}

TEST(SocketTest, LongPathsAreShortenedToTheirRelativeForm) {
  platform::testing::TempDir dir;
  // Two names of 60 characters and the slash between them make 121, over the limit of 108 before
  // the temporary folder is even counted.
  std::string deep = dir.Join(std::string(60, 'd') + "/" + std::string(60, 'e'));
  fs::create_directories(deep);
  const fs::path before = fs::current_path();
  // The relative form depends on the working folder: from deep only w.sock remains, from / at
  // least the 121 characters do. The folder belongs to the whole process, so it is put back before
  // the first assertion can end the test.
  fs::current_path(deep);
  auto shortened = ShortenUnixSocketPath(deep + "/w.sock");
  fs::current_path("/");
  auto tooLong = ShortenUnixSocketPath(deep + "/w.sock");
  fs::current_path(before);
  ASSERT_TRUE(shortened);
  EXPECT_EQ(*shortened, "w.sock");
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(base::HasSuffix(tooLong.error().Message(), " longer than 107 characters")) << tooLong.error().Message();
  EXPECT_EQ(*ShortenUnixSocketPath("/run/x.sock"), "/run/x.sock");
  EXPECT_EQ(ListenOn("nocolon").error().Message(), "invalid listener address: nocolon");
}

std::string curl(const std::string& socket, std::vector<std::string> args) {
  // The -w format adds a newline and the status code after the body, so one string carries both. A
  // body with its own final newline shows as an empty line before the code.
  std::vector<std::string> all = {"-sS", "--max-time", "30", "-w", "\n%{http_code}", "--unix-socket", socket};
  all.insert(all.end(), args.begin(), args.end());
  base::Command c("curl", all);
  return c.Output().first;
}

// The program as init starts it, on a socket whose folder it makes.
TEST_F(VolumesTest, TheProgramAnswersItsRouteAndRefusesWhatIsNoList) {
  platform::testing::TempDir run;
  const std::string socket = run.Join("guest-services/devenv-volumes.sock");
  base::Command prog(NORVAK_WORKGUEST_PATH, {"-socket", socket, "-volumesRoot", root_.path()});
  std::string log;
  prog.Stderr = base::Stdio::Capture(&log);
  ASSERT_FALSE(prog.Start());
  // The socket appears some time after the start, so it is polled for, up to 200 * 25 ms = 5 s.
  for (int i = 0; i < 200 && !fs::exists(socket); i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto body = base::json::Marshal(std::vector<DevEnv>{env("a", "single", 2 * kDay), env("c", "compose", 3600)});
  EXPECT_EQ(curl(socket, {"--data-binary", *body, "http://localhost/metrics"}),
            R"({"devenvs_modified":1,"devenvs_total_modified_files":1,"devenvs_compose_modified":1,)"
            R"("devenvs_compose_total_modified_files":2,"devenvs_local_modified":0,"devenvs_local_total_modified_files":0,)"
            R"("devenvs_local_compose_modified":0,"devenvs_local_compose_total_modified_files":0})"
            "\n\n200");
  EXPECT_TRUE(base::HasSuffix(curl(socket, {"--data-binary", "[]", "http://localhost/metrics"}),
                              R"("devenvs_local_compose_total_modified_files":0})" "\n\n200"));
  std::string refused = curl(socket, {"--data-binary", R"({"name":"a"})", "http://localhost/metrics"});
  EXPECT_TRUE(base::HasPrefix(refused, R"({"Message":"json: cannot unmarshal object)")) << refused;
  EXPECT_TRUE(base::HasSuffix(refused, "\n500")) << refused;
  // Without data curl sends a GET, which the route answers with 405; the POST below goes to a path
  // that has no route.
  EXPECT_TRUE(base::HasSuffix(curl(socket, {"http://localhost/metrics"}), "\n405"));
  EXPECT_TRUE(base::HasSuffix(curl(socket, {"-X", "POST", "http://localhost/other"}), "\n404"));
  prog.Signal(SIGTERM).IgnoreError();
  // The log is read only after the program has ended, when nothing more is added to it.
  prog.Wait().IgnoreError();
  EXPECT_TRUE(base::Contains(log, "Starting listening on unix:" + socket)) << log;
}

}  // namespace
}  // namespace norvak::osmason::workguest
