/*
 * Sends requests to the volume routes through a test server and compares each answer, and what
 * reached the backup manager, with what the request should cause. The manager is a double that
 * writes down its calls, so an empty call list shows that a refused request started nothing. The
 * scheduler and the export log are the real classes, working on files in a temporary directory,
 * and the scheduler's changes reach the handler's stream through a publisher on the factory they
 * share. No engine is needed: the function that would supply its client returns an error.
 */
#include "common/cmd/corehost/internal/handlers/volumebackup/volumebackup.h"

#include <gtest/gtest.h>

#include "base/testmain/wait.h"
#include "base/url.h"
#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "platform/env_testing.h"

namespace norvak::corehost::handlers::volumebackup {
namespace {

using JSON = base::json::Any;
namespace vb = corehost::volumebackup;

// A manager that records what the routes ask of it and fails when told to.
class recordingManager final : public Manager {
 public:
  // One text per call in order of arrival, a word for the operation and then its arguments. The
  // tests compare these texts whole, so a change of format here must be made in their expectations
  // too.
  testing::Recorder calls;
  // What each operation that yields an error returns. Left at its default it means success, which
  // is why the routes answer 200 until a test sets it.
  base::Error fail;
  std::map<VolumeName, std::string> progress;
  // Not owned: the fixture keeps the log alive. It must be set before an export-log stream opens,
  // because subscribing and unsubscribing both go through it.
  vb::ExportLogManager* log = nullptr;

  base::Error CloneVolume(const base::Context&, const VolumeName& s, const VolumeName& d) override {
    calls.Add("clone " + s + " " + d);
    return fail;
  }
  base::Error Empty(const base::Context&, const VolumeName& v) override {
    calls.Add("empty " + v);
    return fail;
  }
  // Notes the call and then subscribes to the real log, so a stream opened by a test carries real
  // entries.
  vb::Subscription ExportLogSubscribe(const VolumeName& v) override {
    calls.Add("subscribe " + v);
    return log->Subscribe(v);
  }
  // Leaves the text that the stream test waits for after it has closed its stream.
  void ExportLogUnsubscribe(const vb::Subscription& s) override {
    calls.Add("unsubscribe " + s.volumeName);
    log->Unsubscribe(s);
  }
  base::Error ExportToCloud(const base::Context&, const VolumeName& v, const vb::CloudType& t,
                            const std::string& url) override {
    calls.Add("cloud " + v + " " + t + " " + url);
    return fail;
  }
  // The flag shows in the text only when it is true, so the " keep" that the route test expects
  // proves that the route passes true.
  base::Error ExportToFile(const base::Context&, const VolumeName& v, const std::string& folder,
                           const std::string& name, bool keep) override {
    calls.Add("file " + v + " " + folder + " " + name + (keep ? " keep" : ""));
    return fail;
  }
  base::Error ExportToImage(const base::Context&, const VolumeName& v, const std::string& ref, bool keep) override {
    calls.Add("image " + v + " " + ref + (keep ? " keep" : ""));
    return fail;
  }
  base::Error ExportToRegistry(const base::Context&, const VolumeName& v, const engineclient::reference::Reference& r,
                               bool keep) override {
    calls.Add("registry " + v + " " + r.String() + (keep ? " keep" : ""));
    return fail;
  }
  base::Error ImportVolumeFromFile(const base::Context&, const VolumeName& v, const std::string& f) override {
    calls.Add("import-file " + v + " " + f);
    return fail;
  }
  base::Error ImportVolumeFromImage(const base::Context&, const VolumeName& v, const std::string& i) override {
    calls.Add("import-image " + v + " " + i);
    return fail;
  }
  base::Error ImportVolumeFromRegistry(const base::Context&, const VolumeName& v,
                                       const engineclient::reference::Reference& r) override {
    calls.Add("import-registry " + v + " " + r.String());
    return fail;
  }
  // Not recorded, unlike the operations, so asking for progress adds nothing to the call list.
  std::map<VolumeName, std::string> Progress() override { return progress; }
};

// A complete schedule that both the POST and the PUT route accept.
const std::string kDaily = R"({"backup":{"type":"FileBackup","path":"/b","fileName":"b.tar"},"overwriteData":true,)"
                           R"("recurrence":{"frequency":"daily","time":"2026-03-01T09:05:00Z"}})";
// Lacks only the weekDays that a weekly frequency needs, so a refusal can have no other cause.
const std::string kWeeklyNoDays = R"({"backup":{"type":"FileBackup","path":"/b","fileName":"b.tar"},)"
                                  R"("recurrence":{"frequency":"weekly","time":"2026-03-01T09:05:00Z"}})";

// Members are destroyed in reverse order of declaration: the handler is released first, then the
// scheduler, the manager and the log it points to, and the directory that holds their files goes
// last.
class VolumeRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    // Must exist before the scheduler and the handler are built, since one registers its publisher
    // with it and the other receives it to follow the schedules.
    factory = component::NewFactory(loader);
    log = std::make_shared<vb::ExportLogManager>(dir.path() + "/volume-backup-exports.json");
    manager = std::make_shared<recordingManager>();
    manager->log = log.get();
    scheduleFile = dir.path() + "/volume-backup-schedule.json";
    scheduler = std::make_shared<SchedulerManager>(
        std::make_shared<vb::CronTasks>(), std::make_shared<vb::FileScheduleStorage>(scheduleFile), manager,
        component::RegisterPublisher<ipc::ipcstream::Event>(factory, component::Source{"volumebackupschedule"}),
        [] { return base::Result<engineclient::client::ClientPtr>(base::Error::New("no engine")); },
        base::Context::Background());
    CloudDomains domains;
    domains.gcp = "storage.example";
    domains.aws = "s3host.example";
    domains.azure = "blob.example";
    handler = std::make_shared<Handler>(scheduler, factory, manager, domains);
    // Comes last because the server is handed a plain pointer to the finished handler.
    Start({handler.get()}, "volume-routes");
  }

  platform::testing::TempDir dir;
  std::shared_ptr<corehost::app::contentLoader> loader = std::make_shared<corehost::app::contentLoader>();
  std::shared_ptr<component::Factory> factory;
  std::shared_ptr<vb::ExportLogManager> log;
  std::shared_ptr<recordingManager> manager;
  std::string scheduleFile;
  std::shared_ptr<SchedulerManager> scheduler;
  std::shared_ptr<Handler> handler;
};

TEST_F(VolumeRoutes, EveryRouteIsForCallersOnTheHostOnly) {
  // Each row gives method, target, body, the status for a caller on the host and the status for
  // another caller. The order of the rows counts: DELETE needs a schedule for "a", which the
  // backup rows before it leave in place.
  CheckAccess({
      {"POST", "/volume/clone?volume=a&destVolume=b", "", 200, 403},
      {"POST", "/volume/import/file?volume=a&source=/x.tar", "", 200, 403},
      {"POST", "/volume/import/image?volume=a&source=localhost/x:1", "", 200, 403},
      {"POST", "/volume/import/registry?volume=a", R"({"reference":"registry.example/me/x:1"})", 200, 403},
      {"POST", "/volume/empty?volume=a", "", 200, 403},
      {"POST", "/volume/export/cloud?volume=a", R"({"cloudType":"gcp","url":"https://storage.example/b/o"})", 200,
       403},
      {"POST", "/volume/export/file?volume=a&path=/out&fileName=b.tar", "", 200, 403},
      {"POST", "/volume/export/image?volume=a&image=localhost/b:1", "", 200, 403},
      {"POST", "/volume/export/registry?volume=a", R"({"reference":"registry.example/me/x:1"})", 200, 403},
      {"GET", "/volume/progress", "", 200, 403},
      {"POST", "/volume/a/backup", kDaily, 200, 403},
      {"PUT", "/volume/a/backup", kDaily, 200, 403},
      {"DELETE", "/volume/a/backup", "", 200, 403},
  });
  // Streams do not end by themselves like the requests above, so only their status is asked for,
  // here as the refused caller.
  EXPECT_EQ(StreamStatus("/volume/backup", true), 403);
  EXPECT_EQ(StreamStatus("/volume/a/exportlog", true), 403);
  // Thirteen rows leave nine calls: progress is not recorded and the three backup rows go to the
  // scheduler. Each call stands here once although its row names two callers, so the refused one
  // never reached the manager; nor did the refused export-log stream, or there would be a
  // "subscribe a".
  EXPECT_EQ(manager->calls.Taken(),
            (std::vector<std::string>{"clone a b", "import-file a /x.tar", "import-image a localhost/x:1",
                                      "import-registry a registry.example/me/x:1", "empty a",
                                      "cloud a gcp https://storage.example/b/o", "file a /out b.tar keep",
                                      "image a localhost/b:1 keep", "registry a registry.example/me/x:1 keep"}));
}

// When several parameters are missing, the first in the route's order is reported: clone without a
// query names volume, and destVolume only once volume is there. The same incomplete weekly
// schedule gives 400 on POST but 500 with a longer message on PUT.
TEST_F(VolumeRoutes, ChecksComeInTheirOrderAndChangeNothing) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  } cases[] = {
      {"POST", "/volume/clone", "", 400, "volume is required"},
      {"POST", "/volume/clone?volume=a", "", 400, "destVolume is required"},
      {"POST", "/volume/import/file?source=/x", "", 400, "volume is required"},
      {"POST", "/volume/import/image?volume=a", "", 400, "source is required"},
      {"POST", "/volume/empty", "", 400, "volume is required"},
      {"POST", "/volume/export/file?volume=a&fileName=b.tar", "", 400, "path is required"},
      {"POST", "/volume/export/file?volume=a&path=/out", "", 400, "fileName is required"},
      {"POST", "/volume/export/image?volume=a", "", 400, "image is required"},
      // The body first: one that does not decode answers before the query is read.
      {"POST", "/volume/export/registry", "{", 400, ""},
      {"POST", "/volume/export/registry?volume=a", R"({"reference":"alpine"})", 400, "parsing reference: "},
      {"POST", "/volume/import/registry?volume=a", R"({"reference":"alpine"})", 400, "alpine"},
      {"POST", "/volume/a/backup", kWeeklyNoDays, 400, "weekDays must be provided for weekly frequency"},
      {"PUT", "/volume/a/backup", kWeeklyNoDays, 500,
       "creating cron expression for recurrence: weekDays must be provided for weekly frequency"},
      {"DELETE", "/volume/x/backup", "", 500, "no known cron assigned to volume name x"},
  };
  for (const auto& c : cases) {
    auto got = Curl(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target << ": " << got.body;
    // An empty message means that only the status counts, as for the body "{", whose decoding
    // error is not pinned. The others are compared as prefixes, so the detail after "parsing
    // reference: " may vary.
    if (!c.message.empty()) {
      EXPECT_TRUE(got.Message().starts_with(c.message)) << c.target << ": " << got.Message();
    }
  }
  // Has to be checked before the next request, which does reach the manager and is recorded.
  EXPECT_TRUE(manager->calls.Taken().empty());
  // A failure of the operation itself answers 500 with the manager's text unchanged, unlike the
  // 400 of a refused parameter.
  manager->fail = base::Error::New("engine said no");
  auto failed = Curl("POST", "/volume/empty?volume=a");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Message(), "engine said no");
}

// A name that is not a volume name would reach a helper's bind as a path of the VM.
TEST_F(VolumeRoutes, EveryRouteRefusesANameThatIsNotAVolumeName) {
  // Absolute and relative paths, dot names, drive letters, a leading dash or dot, a space, and a
  // length of 256, one more than the longest name accepted below.
  const std::string names[] = {"/mnt/host/c/Users/me/victim", "me/victim", "..", "../victim", "./x", "C:",
                               "c:\\Users\\me", "-x", ".hidden", "a b", std::string(256, 'a')};
  for (const auto& name : names) {
    // The same name is escaped once for the query and once for a path segment, because the routes
    // take it in either place.
    const std::string q = base::QueryEscape(name), p = base::PathEscape(name);
    // Clone is listed twice so that the name is tried as the source and as the destination.
    const std::pair<std::string, std::string> routes[] = {
        {"POST", "/volume/clone?volume=" + q + "&destVolume=b"},
        {"POST", "/volume/clone?volume=a&destVolume=" + q},
        {"POST", "/volume/import/file?volume=" + q + "&source=/x.tar"},
        {"POST", "/volume/import/image?volume=" + q + "&source=localhost/x:1"},
        {"POST", "/volume/import/registry?volume=" + q},
        {"POST", "/volume/empty?volume=" + q},
        {"POST", "/volume/export/cloud?volume=" + q},
        {"POST", "/volume/export/file?volume=" + q + "&path=/out&fileName=b.tar"},
        {"POST", "/volume/export/image?volume=" + q + "&image=localhost/b:1"},
        {"POST", "/volume/export/registry?volume=" + q},
        {"POST", "/volume/" + p + "/backup"},
        {"PUT", "/volume/" + p + "/backup"},
    };
    for (const auto& [method, target] : routes) {
      // The body has to be valid, since it is decoded before the name is looked at: a bad one
      // would also give 400, but for the wrong reason.
      std::string body = target.find("registry") != std::string::npos ? R"({"reference":"registry.example/me/x:1"})"
                         : target.find("cloud") != std::string::npos
                             ? R"({"cloudType":"gcp","url":"https://storage.example/b/o"})"
                         : target.ends_with("/backup") ? kDaily
                                                       : "";
      auto got = Curl(method, target, body);
      // A name holding "/" may not even reach the route: either way nothing runs.
      const bool unroutable = name.find('/') != std::string::npos || name == "..";
      // Only the backup routes carry the name in their path, so only there does a 404 count as a
      // refusal. A name in the query must get the 400 below.
      if (got.status == 404 && target.ends_with("/backup") && unroutable) continue;
      EXPECT_EQ(got.status, 400) << method << " " << target << ": " << got.body;
      EXPECT_TRUE(got.Message().starts_with("invalid volume name ")) << target << ": " << got.Message();
    }
    if (name.find('/') == std::string::npos && name != "..") {
      // The export log refuses the name with a plain status before any stream starts. The names
      // skipped here are those that may not reach the route.
      EXPECT_EQ(StreamStatus("/volume/" + p + "/exportlog", false), 400) << name;
    }
  }
  EXPECT_TRUE(manager->calls.Taken().empty());
  EXPECT_EQ(Curl("GET", "/volume/progress").body, "{}");
  // The rule's own edges: what the engine names volumes with passes.
  for (const std::string& ok : std::vector<std::string>{"a", "0", "my_data.v2-x", std::string(255, 'z')}) {
    // The check returns an error, so false means accepted. 255 characters pass here and 256 fail
    // above, which fixes the limit.
    EXPECT_FALSE(vb::CheckVolumeName(ok)) << ok;
  }
}

TEST_F(VolumeRoutes, CloudURLsMustBeHTTPSInsideTheProvidersDomain) {
  // The default domains, not the fixture's, so the table can use the providers' real hosts.
  CloudDomains d;
  struct Case {
    std::string type, url;
    bool ok;
  } cases[] = {
      {"aws", "https://bucket.s3.amazonaws.com/backup.tar.zst?X-Amz-Signature=abc", true},
      {"aws", "https://my-bucket.s3.eu-west-1.amazonaws.com/key", true},
      {"aws", "https://my-bucket.s3-us-east-2.amazonaws.com/key", true},
      {"aws", "http://bucket.s3.amazonaws.com/key", false},
      {"aws", "https://bucket.s3.amazonaws.com.attacker.example/key", false},
      {"aws", "https://bucket.s3.amazonaws.com@attacker.example/key", false},
      {"aws", "https://account.blob.core.windows.net/c/o", false},
      {"azure", "https://account.blob.core.windows.net/c/o?sig=x", true},
      {"azure", "https://a.b.blob.core.windows.net/c/o", false},
      {"azure", "https://account.blob.core.windows.net.example/c/o", false},
      {"gcp", "https://storage.googleapis.com/bucket/o", true},
      {"gcp", "https://storage.googleapis.com.attacker.example/bucket/o", false},
      {"gcp", "https://x.storage.googleapis.com/bucket/o", false},
      {"other", "ftp://anything", true},
  };
  for (const auto& c : cases) {
    base::Error err = checkCloudURL(d, c.type, c.url);
    EXPECT_EQ(!err, c.ok) << c.type << " " << c.url << ": " << err.Message();
  }
  // The query carries the upload's authorisation: it is never shown.
  EXPECT_EQ(checkCloudURL(d, "aws", "https://evil.example/k?sig=secret").Message(),
            "invalid AWS URL: https://evil.example/k");
  // Now through the route, with the fixture's domains: storage.example is the "gcp" host, so the
  // same URL is refused when sent as "aws".
  auto got = Curl("POST", "/volume/export/cloud?volume=a",
                  R"({"cloudType":"aws","url":"https://storage.example/b/o?sig=secret"})");
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.Message(), "invalid AWS URL: https://storage.example/b/o");
  EXPECT_TRUE(manager->calls.Taken().empty());
}

TEST_F(VolumeRoutes, ProgressTheScheduleStreamAndTheExportLogStream) {
  EXPECT_EQ(Curl("GET", "/volume/progress").body, "{}");
  manager->progress = {{"data", "clone"}};
  EXPECT_EQ(Curl("GET", "/volume/progress").body, R"({"data":"clone"})");

  // Opened before the schedule is added, so that the change arrives as an event on it.
  auto schedules = Stream("/volume/backup");
  ASSERT_EQ(Curl("POST", "/volume/data/backup", kDaily).status, 200);
  JSON first = NextData(*schedules);
  // The handler's stream may first hold the empty start value; the schedule comes next.
  if (first.is_null() || first.at("content").is_null()) first = NextData(*schedules);
  EXPECT_EQ(first.at("source"), "volumescheduler");
  EXPECT_EQ(first.at("status"), "volume backup");
  ASSERT_EQ(first.at("content").size(), 1u);
  EXPECT_EQ(first.at("content")[0].at("volumeId"), "data");
  ASSERT_EQ(Curl("DELETE", "/volume/data/backup").status, 200);
  // An event carries the whole list of schedules, so removing the only one sends an empty list.
  EXPECT_EQ(NextData(*schedules).at("content").size(), 0u);

  // Added before the stream opens, to show that a new stream starts with the entries already
  // there.
  log->AddEntry("data", "/out", "success", "2026-01-02T03:04:05Z", 10, "Local", "old");
  {
    // The block's end destroys this stream, which is what closes the connection and sets off the
    // unsubscription awaited below.
    auto exports = Stream("/volume/data/exportlog");
    EXPECT_EQ(NextData(*exports)[0].at("title"), "old") << "the current log first";
    log->AddEntry("data", "/out", "error", "2026-01-02T03:05:05Z", 0, "Local", "new");
    // Each event holds the full log, newest entry first: "new" is at index 0 and "old" makes the
    // size 2.
    JSON next = NextData(*exports);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].at("title"), "new");
    EXPECT_EQ(next[0].at("result"), "error");
  }
  // Closing the stream ends its task and its subscription.
  EXPECT_TRUE(testmain::WaitUntil([&] {
    // The server handles the closing on its own time, so the calls are read again on each try.
    auto calls = manager->calls.Taken();
    return std::find(calls.begin(), calls.end(), "unsubscribe data") != calls.end();
  })) << "the export-log stream's subscription outlived the stream";
}

}  // namespace
}  // namespace norvak::corehost::handlers::volumebackup
