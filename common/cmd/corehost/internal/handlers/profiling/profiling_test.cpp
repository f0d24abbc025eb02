#include "common/cmd/corehost/internal/handlers/profiling/profiling.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "common/cmd/corehost/internal/handlers/shellquote.h"
#include "common/pkg/profiling/profiling.h"

namespace norvak::corehost::handlers::profiling {
namespace {

using testing::Answer;
using testing::RouteCase;

// The messages of the pprof profile format that the backend writes, to read its profiles back
// with protoc.
constexpr const char* kProfileProto = R"(syntax = "proto3";
package perftools.profiles;
message Profile {
  repeated ValueType sample_type = 1;
  repeated Sample sample = 2;
  repeated Location location = 4;
  repeated Function function = 5;
  repeated string string_table = 6;
  int64 time_nanos = 9;
  int64 duration_nanos = 10;
  ValueType period_type = 11;
  int64 period = 12;
}
message ValueType { int64 type = 1; int64 unit = 2; }
message Sample { repeated uint64 location_id = 1; repeated int64 value = 2; }
message Location { uint64 id = 1; uint64 address = 3; repeated Line line = 4; }
message Line { uint64 function_id = 1; int64 line = 2; }
message Function { uint64 id = 1; int64 name = 2; int64 filename = 4; }
)";

class ProfilingRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("profiling-routes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "profile.proto") << kProfileProto;
    Start({&handler_}, "profiling");
  }
  void TearDown() override {
    norvak::profiling::Stop().IgnoreError();
    RouteTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  // protoc's text form of a gzip-compressed profile file; empty when it does not decode.
  std::string Decode(const std::filesystem::path& file) {
    return ipc::testing::RunCommand("zcat " + ShellQuote(file.string()) + " | protoc --proto_path=" +
                                    ShellQuote(dir_.string()) + " --decode=perftools.profiles.Profile profile.proto");
  }
  // The profile a GET answers, decoded.
  std::string Fetch(const std::string& target) {
    auto file = dir_ / "fetched.pprof";
    ipc::testing::RunCommand(CurlTarget("GET", target, "", false) + " -o " + ShellQuote(file.string()));
    return Decode(file);
  }

  Handler handler_;
  std::filesystem::path dir_;
};

TEST_F(ProfilingRoutes, TheIndexListsTheGroupsTwelveRoutesAndTheVMIsRefusedEverywhere) {
  Answer index = Curl("GET", "/debug/pprof");
  ASSERT_EQ(index.status, 200) << index.body;
  auto entries = index.Json();
  ASSERT_EQ(entries.size(), 12u);
  EXPECT_EQ(entries[0], base::json::Any::parse(R"({"Method":"POST","Path":"/profiling/start"})"));
  EXPECT_EQ(entries[11], base::json::Any::parse(R"({"Method":"GET","Path":"/debug/pprof/trace"})"));
  std::vector<RouteCase> cases;
  for (const auto& e : entries) {
    std::string method = e["Method"].get<std::string>(), path = e["Path"].get<std::string>();
    if (path == "/debug/pprof/profile" || path == "/debug/pprof/trace") path += "?seconds=1";
    int host = path == "/profiling/start" || path == "/profiling/stop" ? 500 : 200;
    cases.push_back({method, path, "", host, 403});
  }
  CheckAccess(cases);
}

TEST_F(ProfilingRoutes, StartAndStopFailuresAnswer500WithTheirText) {
  struct Case {
    std::string name, route, body, message;
  };
  for (const Case& c : std::vector<Case>{
           {"stop without start", "/profiling/stop", "", "profiling not started"},
           {"an empty body", "/profiling/start", "", "no such file or directory"},
           {"an empty path", "/profiling/start", R"("")", "no such file or directory"},
           {"a body that is no JSON text", "/profiling/start", "[1]", ""},
           {"a missing folder", "/profiling/start", "\"" + (dir_ / "missing" / "cpu.pprof").string() + "\"",
            "no such file or directory"}}) {
    SCOPED_TRACE(c.name);
    Answer a = Curl("POST", c.route, c.body);
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_NE(a.body.find(c.message), std::string::npos) << a.body;
  }
}

TEST_F(ProfilingRoutes, ASecondStartCompletesTheFirstProfileAndBothFilesDecode) {
  auto first = dir_ / "first.pprof", second = dir_ / "second.pprof";
  ASSERT_EQ(Curl("POST", "/profiling/start", "\"" + first.string() + "\"").status, 200);
  ASSERT_EQ(Curl("POST", "/profiling/start", "\"" + second.string() + "\"").status, 200);
  ASSERT_EQ(Curl("POST", "/profiling/stop").status, 200);
  for (const auto& f : {first, second}) {
    std::string text = Decode(f);
    EXPECT_NE(text.find("period: 10000000"), std::string::npos) << f << ": " << text;
    EXPECT_NE(text.find("string_table: \"cpu\""), std::string::npos) << text;
    EXPECT_EQ(std::filesystem::status(f).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_EQ(Curl("POST", "/profiling/stop").status, 500);
}

TEST_F(ProfilingRoutes, TheRuntimeProfilesDecodeAndBlockingIsNeverSampled) {
  struct Case {
    std::string target, sampleType;
    bool samples;
  };
  for (const Case& c : std::vector<Case>{{"/debug/pprof/heap", "inuse_space", true},
                                         {"/debug/pprof/allocs", "alloc_space", true},
                                         {"/debug/pprof/block", "contentions", false},
                                         {"/debug/pprof/mutex", "contentions", false},
                                         {"/debug/pprof/threadcreate", "threadcreate", false},
                                         {"/debug/pprof/profile?seconds=1", "cpu", false}}) {
    SCOPED_TRACE(c.target);
    std::string text = Fetch(c.target);
    EXPECT_NE(text.find("string_table: \"" + c.sampleType + "\""), std::string::npos) << text;
    if (c.target.find("profile") == std::string::npos) {
      EXPECT_EQ(text.find("sample {") != std::string::npos, c.samples) << text;
    }
  }
  Answer cmdline = Curl("GET", "/debug/pprof/cmdline");
  EXPECT_NE(cmdline.body.find("norvak_handlers_profiling_test"), std::string::npos) << cmdline.body;
  Answer tasks = Curl("GET", "/debug/pprof/tasks");
  EXPECT_NE(tasks.body.find("[running]"), std::string::npos) << tasks.body.substr(0, 400);
}

}  // namespace
}  // namespace norvak::corehost::handlers::profiling
