// An environment's life through the routes, as the UI lives it, over the real manager on podman:
// created from a host folder to a running Compose project (its events followed to the end),
// its log read, stopped, started again and removed. The command line's "compose" runs on
// podman-compose; its other commands are the engine's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json_any.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/system/editors/deveditors.h"
#include "platform/env_testing.h"
#include "worktable/pkg/gitcredentials/clone_testing.h"
#include "worktable/pkg/linguist/linguist.h"
#include "worktable/pkg/linguist/linguist_testing.h"
#include "worktable/pkg/manager/engine_socket_testing.h"
#include "worktable/pkg/manager/manager.h"
#include "worktable/pkg/norvak/norvak.h"
#include "worktable/pkg/server/server.h"
#include "worktable/pkg/server/server_testing.h"
#include "worktable/pkg/store/store.h"

namespace norvak::worktable::server {
namespace {

namespace fs = std::filesystem;

// The clone world (the engine with the Git helper image, which the projects' services run too,
// and a server offering a repository behind a password), the language-detection stand-in,
// worktable's command line, and the engine's socket at /var/run/norvak.sock. Every ref that an
// address below names carries a Compose project at its root and one in "sub".
struct engineWorld {
  gitcredentials::testing::CloneWorld clone;
};

base::Error setUpWorld(engineWorld& w) {
  namespace gt = gitcredentials::testing;
  if (base::Error err = manager::testing::EnterPrivateRun(w.clone.dir.Join("run"))) return err;
  if (base::Error err = gt::SetUpCloneWorld(w.clone, NORVAK_GITHELPER_ROOTFS, NORVAK_GITRELAY_PATH)) return err;
  auto& engine = *w.clone.engine;
  if (base::Error err = manager::testing::BindEngineSocket(engine.Socket())) return err;
  if (base::Error err = linguist::testing::ImportDetectionImage(engine, NORVAK_LINGUIST_SCRIPT,
                                                                std::string(linguist::kImage))) {
    return err;
  }
  if (base::Error err = gt::UseEngineCommandLine(engine, w.clone.dir.Join("bin"), NORVAK_CLI_PATH, w.clone.env)) {
    return err;
  }
  const std::string work = w.clone.dir.Join("work"), repo = w.clone.dir.Join("srv/repo");
  const std::string project = std::string("services:\n  web:\n    image: ") + std::string(devenvs::kGitHelperImage) +
                              "\n    command: [\"sleep\", \"600\"]\n    stop_signal: SIGKILL\n";
  auto withProjects = [&](const std::string& ref) -> base::Error {
    std::ofstream(work + "/compose-dev.yaml") << project;
    std::ofstream(work + "/sub/compose-dev.yaml") << project;
    if (base::Error err = gt::run("git", {"-C", work, "add", "compose-dev.yaml", "sub/compose-dev.yaml"})) return err;
    if (base::Error err = gt::run("git", {"-C", work, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm",
                                          "projects"})) {
      return err;
    }
    return gt::run("git", {"-C", work, "push", "-q", repo, "+HEAD:" + ref});
  };
  // The work folder's main is the pull request's head; its parent is the served main.
  if (base::Error err = gt::run("git", {"-C", work, "branch", "-q", "pr", "main"})) return err;
  for (const auto& [from, ref] : std::vector<std::pair<std::string, std::string>>{
           {"main~1", "refs/heads/main"}, {"feature", "refs/heads/feature"}, {"pr", "refs/pull/17/head"}}) {
    if (base::Error err = gt::run("git", {"-C", work, "checkout", "-q", from})) return err;
    if (base::Error err = withProjects(ref)) return err;
  }
  return {};
}

// The UI's following of "/devenvironments/events": curl's stream read line by line.
class eventStream {
 public:
  explicit eventStream(const std::string& socket)
      // A bound for a run that goes wrong; a passing one never comes near it.
      : curl_("curl", {"-sS", "-N", "--max-time", "240", "--unix-socket", socket,
                       "http://localhost/devenvironments/events"}) {
    auto pipe = curl_.StdoutPipe();
    EXPECT_TRUE(pipe.ok());
    if (pipe.ok()) out_ = *pipe;
    EXPECT_FALSE(curl_.Start());
  }
  ~eventStream() {
    curl_.Signal(SIGTERM).IgnoreError();  // the UI goes away
    curl_.Wait().IgnoreError();           // ended by the signal
  }

  // The events up to the first of id whose status is one of until (the last one), or all
  // until the stream ends.
  std::vector<events::Event> Until(const std::string& id, const std::vector<std::string>& until) {
    std::vector<events::Event> seen;
    while (out_) {
      const size_t nl = buf_.find('\n');
      if (nl == std::string::npos) {
        char chunk[4096];
        auto n = out_->Read(chunk, sizeof chunk);
        if (!n.ok() || *n == 0) break;
        buf_.append(chunk, *n);
        continue;
      }
      const std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!base::HasPrefix(line, "data: ")) continue;
      auto doc = base::json::Any::parse(line.substr(6), nullptr, false);
      if (doc.is_discarded() || !doc["message"].is_object()) continue;
      const auto& m = doc["message"];
      events::Event e{m.value("id", ""), m.value("status", ""), m.value("message", ""), m.value("name", "")};
      seen.push_back(e);
      if (e.ID == id && std::find(until.begin(), until.end(), e.Status) != until.end()) break;
    }
    return seen;
  }

 private:
  base::Command curl_;
  std::shared_ptr<base::PipeFile> out_;
  std::string buf_;
};

std::string statuses(const std::vector<events::Event>& seen) {
  std::string all;
  for (const auto& e : seen) all += e.Status + " " + e.Message + "\n";
  return all;
}

class LifecycleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!engineclient::enginetest::Available()) return;
    w_ = new engineWorld();
    if (base::Error err = setUpWorld(*w_)) failure_ = err.Message();
  }
  static void TearDownTestSuite() {
    if (!w_) return;
    w_->clone.engine.reset();
    manager::testing::LeavePrivateRun();
    delete w_;
    w_ = nullptr;
  }
  void SetUp() override {
    if (!w_) GTEST_SKIP() << "no engine on this machine";
    ASSERT_EQ(failure_, "");
    env_.Set("NORVAK_PIPE_DIR", dir_.Join("pipes"));
    // The containers' socket is this machine's; its group is the VM's.
    env_.Set("NO_DESKTOP", "1");
    // The editor's stand-in and the system's handler of paths, each recording how it was run.
    const std::string bin = dir_.Join("bin");
    fs::create_directories(bin);
    ASSERT_EQ(::symlink(NORVAK_VSCODE_STANDIN, (bin + "/code").c_str()), 0);
    std::ofstream(bin + "/rundll32") << "#!/bin/sh\nprintf 'rundll32 %s\\n' \"$@\" >> \"$NORVAK_VSCODE_RECORD\"\n";
    ::chmod((bin + "/rundll32").c_str(), 0755);
    env_.Set("NORVAK_VSCODE_RECORD", dir_.Join("launched"));
    env_.Set("NORVAK_VSCODE_EXTENSIONS", "ms-vscode-remote.remote-containers");
    env_.Set("PATH", bin + ":" + std::getenv("PATH"));
    // A development build's: its starts leave a copy of the project they ran.
    auto srv = New(dir_.Join("store"), {WithSettingsDir(dir_.Join("settings")),
                                        WithManagerOpts({manager::WithVersion(manager::kDevVersion)})});
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    pipe_.Serve(std::move(*srv));
    socket_ = pipe_.socket;
  }

  testing::Answer request(const std::string& method, const std::string& path, const std::string& body = "") {
    return pipe_.Request(method, "/devenvironments" + path, body);
  }
  // The environment's containers as the engine lists them: "<state> <label>" per line.
  std::string containers(const std::string& name, const std::string& label) {
    auto client = norvak::NewNorvakClient();
    EXPECT_TRUE(client.ok());
    if (!client.ok()) return "";
    engineclient::api::types::container::ListOptions opts;
    opts.All = true;
    opts.Filters.Add("label", std::string(manager::kNameLabel) + "=" + name);
    auto list = (*client)->ContainerList(base::Context::Background(), opts);
    EXPECT_TRUE(list.ok()) << list.error().Message();
    std::string out;
    for (const auto& c : list.value_or(manager::Summaries{})) {
      const bool has = c.Labels && c.Labels->count(label);
      out += c.State + " " + (has ? c.Labels->at(label) : "") + "\n";
    }
    return std::string(base::TrimSpace(out));
  }

  // What the editor and the path handler were asked, and forgotten.
  std::string launched() {
    std::ifstream in(dir_.Join("launched"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(dir_.Join("launched"));
    return text;
  }
  std::string volumeText(const std::string& volume, const std::string& command) {
    auto out = w_->clone.engine->Run({"run", "--rm", "-v", volume + ":/v", std::string(devenvs::kGitHelperImage), "sh",
                                      "-c", command});
    return out.value_or("failed: " + out.error().Message());
  }

  static inline engineWorld* w_ = nullptr;
  static inline std::string failure_;
  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  testing::ServedPipe pipe_;
  std::string socket_;
};

TEST_F(LifecycleTest, AFolderBecomesARunningProjectThatStopsStartsAndGoesWithEverythingItMade) {
  const std::string folder = dir_.Join("demo-src");
  fs::create_directories(folder);
  std::ofstream(folder + "/compose-dev.yaml") << "services:\n  web:\n    image: " << devenvs::kGitHelperImage
                                              << "\n    command: [\"sleep\", \"600\"]\n    stop_signal: SIGKILL\n";
  std::ofstream(folder + "/main.go") << "package main\n";
  std::ofstream(folder + "/.hidden") << "h\n";
  std::ofstream(folder + "/a.txt") << "host\n";
  fs::create_directories(folder + "/clash");
  // The environment's volume from an earlier life: a file only it has, a newer a.txt, and a
  // file where the folder has a folder, which no copy can bring across.
  auto kept = w_->clone.engine->Run({"run", "--rm", "-v", "volume-demo:/v", std::string(devenvs::kGitHelperImage), "sh",
                               "-c", "echo volume > /v/only.txt && echo file > /v/clash && echo newer > /v/a.txt && "
                                     "touch -d '2030-01-01 00:00:00' /v/a.txt"});
  ASSERT_TRUE(kept.ok()) << kept.error().Message();

  eventStream events(socket_);
  auto created = request("POST", "/", R"({"name":"demo","path":")" + folder + R"("})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto doc = base::json::Any::parse(created.body, nullptr, false);
  const std::string id = doc.value("id", "");
  ASSERT_EQ(id.size(), 64u) << created.body;
  auto seen = events.Until(id, {"running", "error"});
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back().Status, "running") << statuses(seen);
  // The job's steps, in order, reached the UI.
  std::string steps;
  for (const auto& e : seen) {
    if (e.ID == id && e.Status != "logging") steps += e.Status + ": " + e.Message + "\n";
  }
  EXPECT_TRUE(base::Contains(steps, "creating: populating volume from " + folder + "\n")) << steps;
  EXPECT_TRUE(base::Contains(steps, "starting: building compose stack\nstarting: starting compose stack\n")) << steps;

  EXPECT_EQ(containers("demo", "com.norvak.devenvironments.compose"), "running true");
  // Both ways the copy kept what is newer and what only one side had, hidden files included;
  // the clash failed the copy inside its container, not the create.
  auto volume = w_->clone.engine->Run({"run", "--rm", "-v", "volume-demo:/v", std::string(devenvs::kGitHelperImage), "sh",
                                 "-c", "cd /v && cat .hidden main.go a.txt only.txt clash"});
  EXPECT_EQ(volume.value_or(volume.error().Message()), "h\npackage main\nnewer\nvolume\nfile\n");
  auto hostText = [&](const std::string& name) {
    std::ifstream in(folder + "/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(hostText("a.txt"), "newer\n");
  EXPECT_EQ(hostText("only.txt"), "volume\n");
  EXPECT_TRUE(fs::is_directory(folder + "/clash"));
  // The development build's copy of the project as the start ran it, labelled.
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("store/demo/compose-dev.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::ifstream copy(dir_.Join("store/demo/compose-dev.yaml"));
  const std::string ran((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(base::Contains(ran, R"(com.norvak.devenvironments.name: "demo")")) << ran;
  auto list = request("GET", "/list");
  EXPECT_TRUE(base::Contains(list.body, R"("status":"running")")) << list.body;
  // The language was found in the folder's code, and the folder's name resolves.
  EXPECT_TRUE(base::Contains(request("GET", "/demo/containers").body, R"("State":"running")"));

  // The folder opens in the system's handler, as the UI's button asks.
  EXPECT_EQ(request("POST", "/demo/folder/open").status, 200);
  EXPECT_EQ(launched(), "rundll32 url.dll,FileProtocolHandler\nrundll32 " + folder + "\n");

  // The log holds the job's output: the project's build and start.
  {
    base::Command logs("curl", {"-sS", "-N", "--max-time", "60", "--unix-socket", socket_,
                                "http://localhost/devenvironments/demo/logs"});
    auto out = logs.StdoutPipe();
    ASSERT_TRUE(out.ok());
    ASSERT_FALSE(logs.Start());
    std::string text;
    char chunk[4096];
    while (!base::Contains(text, "Detecting main repo language")) {
      auto n = (*out)->Read(chunk, sizeof chunk);
      if (!n.ok() || *n == 0) break;
      text.append(chunk, *n);
    }
    logs.Signal(SIGTERM).IgnoreError();  // the UI leaves the log
    logs.Wait().IgnoreError();           // ended by the signal
    EXPECT_TRUE(base::Contains(text, R"("status":"logging")")) << text;
    EXPECT_TRUE(base::Contains(text, "Detecting main repo language")) << text;
  }

  auto stopped = request("POST", "/demo/stop");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(containers("demo", "com.norvak.devenvironments.compose"), "exited true");
  EXPECT_TRUE(base::Contains(request("GET", "/list").body, R"("status":"exited")"));
  // The stop's own events follow what is left of the create's.
  seen = events.Until(id, {"exited"});
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Message, "stopped") << statuses(seen);

  auto started = request("POST", "/demo/start");
  EXPECT_EQ(started.status, 200) << started.body;
  seen = events.Until(id, {"running", "error"});
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Status, "running") << statuses(seen);
  EXPECT_EQ(containers("demo", "com.norvak.devenvironments.compose"), "running true");

  auto removed = request("POST", "/demo/remove");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(request("GET", "/list").body, "[]");
  EXPECT_EQ(containers("demo", "com.norvak.devenvironments.compose"), "");
  auto volumes = w_->clone.engine->Run({"volume", "ls", "-q"});
  EXPECT_EQ(base::TrimSpace(volumes.value_or("?")), "");
  auto networks = w_->clone.engine->Run({"network", "ls", "--format", "{{.Name}}"});
  EXPECT_FALSE(base::Contains(networks.value_or(""), "demo_default")) << networks.value_or("");
  EXPECT_FALSE(fs::exists(dir_.Join("store/demo")));
  // The user's folder stays.
  EXPECT_TRUE(fs::exists(folder + "/main.go"));
}

// Each form of repository address, created at once through the routes: the clone of the
// address's ref (and only its folder for a folder's address), the project of that folder
// running; then an editor opened on a service, the service started by itself, the folder
// refused for an environment with no host folder, and all four removed side by side.
TEST_F(LifecycleTest, EachFormOfRepositoryAddressBecomesARunningProjectOfItsRefAndFolder) {
  const std::string base = w_->clone.Base();
  struct form {
    std::string body;
    std::string check;  // over the environment's volume at /v
    std::string want;
    std::string name;  // from the answer
    std::string id;
  };
  std::vector<form> forms = {
      // No name: the repository's, with a random suffix.
      // The code belongs to the development containers' user.
      {R"({"url":")" + base + R"(repo"})",
       "cat /v/README /v/other/outer.txt; test -e /v/pr.txt || echo no pr; stat -c %u:%g /v/README /v/other",
       "main\nouter\nno pr\n1000:1000\n1000:1000\n"},
      {R"({"name":"branch","url":")" + base + R"(repo@feature"})", "cat /v/README", "feature\n"},
      {R"({"name":"sub","url":")" + base + R"(repo/tree/main/sub"})",
       "cat /v/sub/inner.txt; ls /v/other 2>&1 | wc -l", "inner\n1\n"},
      {R"({"name":"pr","url":")" + base + R"(repo/pull/17"})", "cat /v/pr.txt; stat -c %u:%g /v/pr.txt",
       "pull request 17\n1000:1000\n"},
      // A folder without a project of its own: the one generated in the volume must reach the
      // host's copy, which the start reads.
      {R"({"name":"generated","url":")" + base + R"(repo/tree/main/other","base_image":")" +
           std::string(devenvs::kGitHelperImage) + R"("})",
       "cat /v/other/outer.txt; grep -c 'sleep' /v/other/compose-dev.yaml", "outer\n1\n"},
  };
  for (auto& f : forms) {
    auto created = request("POST", "/", f.body);
    ASSERT_EQ(created.status, 201) << created.body;
    auto doc = base::json::Any::parse(created.body, nullptr, false);
    f.name = doc.value("name", "");
    f.id = doc.value("id", "");
  }
  EXPECT_TRUE(base::HasPrefix(forms[0].name, "repo-")) << forms[0].name;
  // The jobs run side by side; the list shows where each is.
  auto statusOf = [&](const base::json::Any& list, const std::string& id) {
    for (const auto& e : list) {
      if (e.value("id", "") == id) return e["state"].value("status", "");
    }
    return std::string("gone");
  };
  base::json::Any list;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);;) {
    list = base::json::Any::parse(request("GET", "/list").body, nullptr, false);
    bool done = true;
    for (const auto& f : forms) {
      const std::string st = statusOf(list, f.id);
      done = done && st != "creating" && st != "starting";
    }
    if (done || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The volumes read by one container: each at /v<n>.
  std::vector<std::string> run{"run", "--rm"};
  std::string script, want;
  for (size_t i = 0; i < forms.size(); ++i) {
    const std::string v = "/v" + std::to_string(i);
    run.insert(run.end(), {"-v", "volume-" + forms[i].name + ":" + v});
    script += "cd " + v + " && (" + base::ReplaceAll(forms[i].check, "/v/", v + "/") + "); echo --; ";
    want += forms[i].want + "--\n";
  }
  run.insert(run.end(), {std::string(devenvs::kGitHelperImage), "sh", "-c", script});
  auto volumes = w_->clone.engine->Run(run);
  EXPECT_EQ(volumes.value_or(volumes.error().Message()), want);
  for (const auto& f : forms) {
    SCOPED_TRACE(f.body);
    EXPECT_EQ(statusOf(list, f.id), "running") << list.dump();
    EXPECT_EQ(containers(f.name, "com.norvak.devenvironments.compose"), "running true");
    // The password stays in the host's store: neither the record nor the log has it.
    EXPECT_FALSE(base::Contains(list.dump(), "s3cret"));
    std::ifstream log(dir_.Join("store/" + f.name + "/" + std::string(store::kLogFile)));
    const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(base::Contains(logged, "Cloning into '/com.norvak.devenvironments.code'")) << logged;
    EXPECT_FALSE(base::Contains(logged, "s3cret"));
  }
  // The folder's address is kept in the record as its sub-folder.
  EXPECT_TRUE(base::Contains(list.dump(), R"("subDirectory":"sub")")) << list.dump();

  // The editor opens the service's container at the project's folder.
  auto web = w_->clone.engine->Run({"ps", "-q", "--no-trunc", "--filter", "label=com.norvak.devenvironments.name=sub"});
  ASSERT_TRUE(web.ok());
  auto opened = request("POST", "/sub/ide/open", R"({"containerRef":"web","editor":"vscode"})");
  EXPECT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(launched(), "code " + ::norvak::system::editors::OpenArgument(std::string(base::TrimSpace(*web)),
                                                                          "/com.norvak.devenvironments.code/sub") +
                            "\n");
  EXPECT_EQ(request("POST", "/sub/ide/open", R"({"containerRef":"nosuch","editor":"vscode"})").status, 500);
  // A repository's environment has no folder on the host to open.
  EXPECT_EQ(request("POST", "/branch/folder/open").status, 500);
  EXPECT_EQ(launched(), "");

  // One service started by itself: made again as an editor's container.
  EXPECT_EQ(containers("branch", "com.norvak.devenvironments.container"), "running");
  auto service = request("POST", "/branch/service/web/start");
  EXPECT_EQ(service.status, 200) << service.body;
  EXPECT_EQ(containers("branch", "com.norvak.devenvironments.container"), "running true");
  EXPECT_TRUE(base::Contains(request("GET", "/list").body, R"("status":"running")"));
  EXPECT_EQ(volumeText("vsCodeServerVolume-branch-web", "echo here"), "here\n");

  std::vector<base::Task> removals;
  for (const auto& f : forms) {
    removals.emplace_back("remove", [&, name = f.name] {
      EXPECT_EQ(request("POST", "/" + name + "/remove").status, 200) << name;
    });
  }
  for (auto& r : removals) r.Join();
  EXPECT_EQ(request("GET", "/list").body, "[]");
  auto left = w_->clone.engine->Run({"volume", "ls", "-q"});
  EXPECT_EQ(base::TrimSpace(left.value_or("?")), "");
}

}  // namespace
}  // namespace norvak::worktable::server
