/*
 * Runs the manager against a real temporary folder, with the engine and the socket forwarding
 * replaced by in-memory fakes. A fixture builds one manager over the fakes and collects the event
 * types it publishes; tests then set fields or hooks of the fakes to make a step fail, block or be
 * observed, call the manager, and compare the folder, the fakes' sets and the events with what is
 * expected. The last test covers the uninstall history on its own.
 */
#include "common/pkg/extensions/extensionmanager/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include "base/strings.h"

namespace norvak::extensions::extensionmanager {
namespace fs = std::filesystem;
namespace {

// The expression is evaluated once and its message shown. ASSERT_FALSE returns from the enclosing
// function, so the macro fits functions returning void.
#define ASSERT_OK(expr)                         \
  do {                                          \
    base::Error err_ = (expr);                  \
    ASSERT_FALSE(err_) << err_.Message();       \
  } while (0)

// The engine as the tool's argument lists see it: images with files, containers made from
// them, compose projects brought up and down. A failure is injected by the first argument
// that matches `fail`.
class fakeEngine : public shellout::Tool {
 public:
  // Handles a call in a fixed order: record it, run onCall, perhaps block at the gate, perhaps
  // fail, then act. The hooks run with mu held, so a hook that called the engine again would
  // deadlock.
  shellout::Output ExecNorvakCmd(const base::Context&, const std::vector<std::string>& args) override {
    std::unique_lock lock(mu);
    calls.push_back(base::Join(args, " "));
    if (onCall) onCall(calls.back());
    // Three arguments single out the plain image inspect, the first engine call of an install; the
    // label query has five. Just the first such call blocks, because entered is then set, and the
    // wait releases mu so that other threads can use the engine.
    if (gate && !entered && args[0] == "image" && args[1] == "inspect" && args.size() == 3) {
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !gate; });
    }
    // The text is looked for in the joined arguments, so " up -d" hits the compose up call, and it
    // fails each call that contains it.
    if (!fail.empty() && base::Contains(calls.back(), fail)) return {"", "", base::Error::New("injected " + fail)};
    const std::string& op = args[0];
    if (op == "image" && args[1] == "inspect") {
      if (!images.count(args[2])) return {"", "", base::Error::New("no such image")};
      // The longer form asks for the API version label; the newline is there because install
      // strips one.
      return {args.size() == 3 ? "[{}]" : apiVersion + "\n", "", {}};
    }
    if (op == "inspect") return {"repo@" + localDigest + "\n", "", {}};
    if (op == "pull") {
      images.insert(args[1]);
      if (repullFixes) localDigest = "sha256:listed";
      return {};
    }
    if (op == "create") {
      containers.insert("c1");
      return {"c1\n", "", {}};
    }
    if (op == "rm") {
      containers.erase(args[2]);
      return {};
    }
    if (op == "image" && args[1] == "remove") {
      images.erase(args[2]);
      return {};
    }
    if (op == "cp") {
      std::string src = args[1].substr(args[1].find(':') + 1);
      src = "/" + std::string(base::TrimLeft(src, "/"));
      auto it = files.find(src);
      if (it == files.end()) return {"", "", base::Error::New("no such file " + src)};
      fs::path dest = args[2];
      // An existing folder as destination receives the file under its own name, as cp does. That
      // is why the tests look for ui/ui: the entry /ui is a single file here, copied into the
      // folder ui.
      if (fs::is_directory(dest)) dest /= fs::path(src).filename();
      fs::create_directories(dest.parent_path());
      std::ofstream(dest) << it->second;
      if (onCopy) onCopy(src);
      return {};
    }
    // In the up call a -f option and its path come first, so the word is searched for, while down
    // stands at a fixed place.
    if (op == "compose" && std::find(args.begin(), args.end(), "up") != args.end()) {
      projects.insert(args[2]);
      return {};
    }
    if (op == "compose" && args[3] == "down") {
      projects.erase(args[2]);
      return {};
    }
    if (op == "compose" && args[1] == "ls") return {"[]", "", {}};
    return {"", "", base::Error::New("unknown command " + calls.back())};
  }
  shellout::Output ExecWithContextInDir(const base::Context&, const std::string&, const std::string& program,
                                        const std::vector<std::string>& args, const std::vector<std::string>&) override {
    std::lock_guard lock(mu);
    calls.push_back(program + " " + base::Join(args, " "));
    return {};
  }

  std::mutex mu;
  std::condition_variable cv;
  bool gate = false, entered = false, repullFixes = true;
  std::vector<std::string> calls;
  // org/ext:1 is local from the start, so installs of it need no first pull.
  std::set<std::string> images{"org/ext:1"}, containers, projects;
  std::map<std::string, std::string> files;
  std::string apiVersion = ">= 0.2.0", localDigest = "sha256:listed", fail;
  std::function<void(const std::string&)> onCopy, onCall;
};

class fakeForwarder : public SocketForwarder {
 public:
  base::Error Expose(const base::Context&, const backend::ports::PortForward& f) override {
    std::lock_guard lock(mu);
    if (fail) return base::Error::New("injected expose");
    exposed.insert(f.InPath + " " + f.OutPath);
    return {};
  }
  base::Error Unexpose(const base::Context&, const backend::ports::PortForward& f) override {
    std::lock_guard lock(mu);
    // Erasing a pair that was not exposed does nothing, which the rollback after a failed Expose
    // needs.
    exposed.erase(f.InPath + " " + f.OutPath);
    return {};
  }
  base::Error List(const base::Context&) override { return {}; }
  std::mutex mu;
  bool fail = false;
  std::set<std::string> exposed;
};

class sink : public Logger {
 public:
  void Send(const std::string& m) override {
    std::lock_guard lock(mu);
    lines.push_back(m);
  }
  void SendError(const base::Error& e) override {
    std::lock_guard lock(mu);
    errors.push_back(e.Message());
  }
  std::mutex mu;
  std::vector<std::string> lines, errors;
};

// The manager's callbacks capture this, so a fixture must stay where it was built. The process id
// in the folder name keeps test processes running at the same time apart.
struct fixture {
  explicit fixture(const std::string& name) : root(fs::path(::testing::TempDir()) / ("extmgr-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(root);
    fs::create_directories(root);
    // The extension described here has an icon, a Compose file with a socket and a dashboard tab,
    // so an install goes through the copying, socket and Compose steps.
    engine->files["/metadata.json"] =
        R"({"icon":"/img/icon.svg","vm":{"composefile":"compose.yaml","exposes":{"socket":"backend.sock"}},)"
        R"("ui":{"dashboard-tab":{"title":"Ext","root":"/ui","src":"index.html"}}})";
    engine->files["/compose.yaml"] = "services:\n  web:\n    image: ${DESKTOP_PLUGIN_IMAGE}\n";
    engine->files["/img/icon.svg"] = "<svg/>";
    engine->files["/ui"] = "ui";
    // WithRoot stands before WithLocalExtensions, which loads the store from the root set so far.
    // The delay of one millisecond keeps the five move attempts short.
    auto m = New({WithRoot(root.string()), WithTool(engine), WithSocketForwarder(forwarder),
                  WithImageInspector([](const base::Context&, const std::string&) -> base::Result<std::string> {
                    return std::string(R"({"Config":{"Labels":{"org.opencontainers.image.title":"Ext"}}})");
                  }),
                  WithHistoricizer(NewUninstallHistoricizer((root / "uninstall-history.json").string())),
                  WithLocalExtensions(base::Context::Background()), WithMoveRetryDelay(std::chrono::milliseconds(1)),
                  WithUIData([this](const std::string& d) { return (root / "ui-data" / d).string(); }),
                  WithEventSink([this](const Event& e) {
                    std::lock_guard lock(mu);
                    events.push_back(e.Type);
                  })});
    EXPECT_TRUE(m.ok());
    manager = *m;
  }
  ~fixture() { fs::remove_all(root); }

  // The extensions folder holds nothing of an extension (the history file aside).
  void expectNothingLeft() {
    EXPECT_FALSE(fs::exists(root / "org_ext"));
    // The tmp folder itself may stay, as an install deletes just its own folder inside it.
    if (fs::exists(root / "tmp")) {
      EXPECT_TRUE(fs::is_empty(root / "tmp"));
    }
    EXPECT_TRUE(engine->containers.empty());
    EXPECT_TRUE(engine->projects.empty());
    EXPECT_TRUE(forwarder->exposed.empty());
    // The image has to be gone as well, so this check does not suit an install refused before
    // extraction, which leaves the image.
    EXPECT_FALSE(engine->images.count("org/ext:1"));
  }

  fs::path root;
  std::shared_ptr<fakeEngine> engine = std::make_shared<fakeEngine>();
  std::shared_ptr<fakeForwarder> forwarder = std::make_shared<fakeForwarder>();
  std::shared_ptr<ExtensionManager> manager;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST(ExtensionManager, InstallLaysOutTheFolderStartsTheProjectAndRemoveLeavesNothing) {
  fixture f("roundtrip");
  sink log;
  ASSERT_OK(f.manager->Install(base::Context::Background(), "org/ext:1", log, "", "marketplace"));
  const fs::path dir = f.root / "org_ext";
  EXPECT_TRUE(fs::exists(dir / "metadata.json"));
  EXPECT_TRUE(fs::exists(dir / ".extension" / "image-inspect.json"));
  EXPECT_TRUE(fs::exists(dir / "icon.svg"));
  EXPECT_TRUE(fs::exists(dir / "ui" / "ui"));
  std::ifstream compose(dir / "vm" / "compose.yaml");
  std::string text((std::istreambuf_iterator<char>(compose)), {});
  EXPECT_NE(text.find("image: org/ext:1"), std::string::npos) << text;
  EXPECT_NE(text.find("/run/guest-services/org_ext"), std::string::npos) << text;
  EXPECT_EQ(f.engine->projects, std::set<std::string>{"org_ext-desktop-extension"});
  EXPECT_EQ(f.forwarder->exposed,
            std::set<std::string>{R"(/run/guest-services/org_ext/backend.sock \\.\pipe\norvakExtensions-org_ext-backend)"});
  EXPECT_TRUE(f.engine->containers.empty());
  auto list = f.manager->List(base::Context::Background(), false);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Metadata.Name, "Ext");
  EXPECT_EQ((*list)[0].Status, "installed");
  EXPECT_EQ((*list)[0].Metadata.History.InstallFrom, "marketplace");
  EXPECT_TRUE(f.manager->Install(base::Context::Background(), "org/ext:1", log, "", "").Message() ==
              "the extension org/ext:1 is already installed");
  ASSERT_OK(f.manager->Remove(base::Context::Background(), "org/ext:1", log));
  f.expectNothingLeft();
  // The history lies in the root beside the extension's folder and outlives it.
  EXPECT_TRUE(fs::exists(f.root / "uninstall-history.json"));
  // The refused second install adds nothing, since it ends before its first event.
  EXPECT_EQ(f.events, (std::vector<std::string>{"installInitiated", "installSuccess", "uninstallInitiated",
                                                "uninstallSuccess"}));
}

TEST(ExtensionManager, AFailureAtAnyStepLeavesNoFolderContainerOrImage) {
  struct Case {
    std::string name, fail;
    bool failExpose = false, failMove = false;
  };
  // The second field is text searched for in the engine's calls; move and expose have none because
  // they fail through the folder and the forwarder.
  const Case cases[] = {
      {"create", "create org/ext:1"},      {"metadata copy", "c1:/metadata.json"},
      {"compose copy", "c1:/compose.yaml"}, {"icon copy", "/img/icon.svg"},
      {"move", "", false, true},           {"expose", "", true},
      {"compose up", " up -d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f("fail");
    f.engine->fail = c.fail;
    f.forwarder->fail = c.failExpose;
    if (c.failMove) {
      // Something takes the final folder while the files are copied: the move cannot happen.
      f.engine->onCopy = [&](const std::string& src) {
        // The subfolder keeps the target from being empty, since a POSIX rename may replace an
        // empty folder. It appears after Install has checked that the path is free.
        if (src == "/ui") fs::create_directories(f.root / "org_ext" / "taken");
      };
    }
    sink log;
    EXPECT_TRUE(f.manager->Install(base::Context::Background(), "org/ext:1", log, "", ""));
    // Clears away what the hook made. fs::remove deletes a folder that is empty and fails on a
    // filled one, so extension files left there would make the test fail.
    if (c.failMove) fs::remove_all(f.root / "org_ext" / "taken"), fs::remove(f.root / "org_ext");
    f.expectNothingLeft();
    EXPECT_EQ(f.events.back(), "installFailure");
    auto list = f.manager->List(base::Context::Background(), false);
    EXPECT_TRUE(list.ok() && list->empty());
  }
}

// The folders as a kill would leave them before each step of an install: a manager started on
// any of them lists no extension or the whole one, and keeps no staging folder.
TEST(ExtensionManager, AnInstallKilledAtAnyStepLeavesNoExtensionOrAWholeOne) {
  fixture f("killed");
  std::vector<fs::path> snapshots;
  // Copies the root as it is before each engine call and, through onCopy, after each file copied;
  // the copies are numbered, the first ending in -at-0.
  auto snapshot = [&](const std::string&) {
    fs::path to = f.root.string() + "-at-" + std::to_string(snapshots.size());
    fs::remove_all(to);
    fs::copy(f.root, to, fs::copy_options::recursive);
    snapshots.push_back(to);
  };
  f.engine->onCall = snapshot;
  f.engine->onCopy = snapshot;
  sink log;
  ASSERT_OK(f.manager->Install(base::Context::Background(), "org/ext:1", log, "", ""));
  ASSERT_GT(snapshots.size(), 8u);
  int none = 0, whole = 0;
  for (const auto& at : snapshots) {
    auto m = New({WithRoot(at.string()), WithTool(f.engine), WithSocketForwarder(f.forwarder),
                  WithImageInspector([](const base::Context&, const std::string&) -> base::Result<std::string> {
                    return std::string("{}");
                  })});
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_FALSE(fs::exists(at / "tmp")) << at;
    // Without status this makes no engine call. One would run the snapshot hook, which is still
    // set, and grow the vector that the loop is going through.
    auto list = (*m)->List(base::Context::Background(), false);
    ASSERT_TRUE(list.ok());
    if (list->empty()) {
      ++none;
      EXPECT_FALSE(fs::exists(at / "org_ext")) << at;
    } else {
      ++whole;
      for (const char* file : {"metadata.json", ".extension/image-inspect.json", "icon.svg", "ui/ui", "vm/compose.yaml"}) {
        EXPECT_TRUE(fs::exists(at / "org_ext" / file)) << at << " " << file;
      }
    }
    fs::remove_all(at);
  }
  // Both outcomes must occur: the calls before the move leave no extension, and compose up, which
  // follows it, sees the whole one.
  EXPECT_GT(none, 0);
  EXPECT_GT(whole, 0);
}

TEST(ExtensionManager, WhatAnImageNamesStaysInItsOwnFolderAndPipe) {
  struct Case {
    std::string name, metadata;
  };
  const Case cases[] = {
      {"engine socket", R"({"vm":{"image":"x","exposes":{"socket":"../norvak.sock"}}})"},
      {"compose file outside", R"({"vm":{"composefile":"../../../../outside.yaml"}})"},
      {"icon as the parent", R"({"icon":"/a/.."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f("escape");
    f.engine->files["/metadata.json"] = c.metadata;
    // The fake finds this file under the path the metadata names, so the install cannot fail
    // merely because the copy source is absent.
    f.engine->files["/../../../../outside.yaml"] = "services: {a: {image: x}}";
    sink log;
    EXPECT_TRUE(f.manager->Install(base::Context::Background(), "org/ext:1", log, "", ""));
    f.expectNothingLeft();
    EXPECT_FALSE(fs::exists(f.root / "outside.yaml"));
    EXPECT_FALSE(fs::exists(f.root.parent_path() / "outside.yaml"));
  }
  // A host-socket of another pipe gives way to the extension's own.
  fixture f("hostsocket");
  // After JSON decoding the host-socket reads \\.\pipe\norvakLinuxEngine; the pipe expected below
  // is the one derived from b.sock instead.
  f.engine->files["/metadata.json"] =
      R"({"vm":{"image":"x","exposes":{"socket":"b.sock","host-socket":"\\\\.\\pipe\\norvakLinuxEngine"}}})";
  sink log;
  ASSERT_OK(f.manager->Install(base::Context::Background(), "org/ext:1", log, "", ""));
  EXPECT_EQ(f.forwarder->exposed,
            std::set<std::string>{R"(/run/guest-services/org_ext/b.sock \\.\pipe\norvakExtensions-org_ext-b)"});
}

TEST(ExtensionManager, AnImageThatStillDiffersFromTheListedDigestIsNotInstalled) {
  fixture f("digest");
  f.engine->localDigest = "sha256:other";
  // The second pull leaves the digest as it is, so both comparisons fail.
  f.engine->repullFixes = false;
  sink log;
  base::Error err = f.manager->Install(base::Context::Background(), "org/ext:1", log, "sha256:listed", "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Contains(err.Message(), "does not match the digest sha256:listed"));
  for (const auto& call : f.engine->calls) EXPECT_FALSE(call.starts_with("create")) << call;
  EXPECT_FALSE(fs::exists(f.root / "org_ext"));
  // A re-pull that brings the listed image lets the install go on.
  fixture g("digest-fixed");
  // repullFixes is true by default, so the pull after the first mismatch sets the listed digest.
  g.engine->localDigest = "sha256:other";
  ASSERT_OK(g.manager->Install(base::Context::Background(), "org/ext:1", log, "sha256:listed", ""));
}

TEST(ExtensionManager, OfTwoInstallsOfOneRepositoryAtOnceOneRuns) {
  fixture f("concurrent");
  // Set before the thread starts, so the first install stops at its first engine call, when it
  // already holds the reservation.
  f.engine->gate = true;
  sink log1, log2;
  base::Error first;
  std::thread t([&] { first = f.manager->Install(base::Context::Background(), "org/ext:1", log1, "", ""); });
  {
    std::unique_lock lock(f.engine->mu);
    ASSERT_TRUE(f.engine->cv.wait_for(lock, std::chrono::seconds(30), [&] { return f.engine->entered; }))
        << "the first install never reached the engine";
  }
  base::Error second = f.manager->Install(base::Context::Background(), "org/ext:2", log2, "", "");
  EXPECT_EQ(second.Message(), "the extension org/ext:2 is installing at this moment");
  auto list = f.manager->List(base::Context::Background(), false);
  ASSERT_TRUE(list.ok() && list->size() == 1);
  EXPECT_EQ((*list)[0].Status, "installing");
  EXPECT_EQ((*list)[0].Metadata.Image, "org/ext:1");
  {
    // Changed under the mutex, so the waiting thread cannot check the old value and then miss the
    // notification.
    std::lock_guard lock(f.engine->mu);
    f.engine->gate = false;
  }
  f.engine->cv.notify_all();
  t.join();
  EXPECT_FALSE(first) << first.Message();
}

TEST(ExtensionManager, OfManyInstallsStartedTogetherOneInstallsAndTheOthersAreRefused) {
  fixture f("together");
  constexpr int n = 8;
  std::vector<base::Error> errs(n);
  // A sink holds a mutex and cannot be moved, so the vector is built at its full size.
  std::vector<sink> logs(n);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      // Threads wait for one another here so that the installs start as close together as
      // possible. Each writes its own element of errs, which needs no lock.
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      errs[i] = f.manager->Install(base::Context::Background(), "org/ext:1", logs[i], "", "");
    });
  }
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& e : errs) {
    if (!e) {
      ++ok;
      continue;
    }
    // Which refusal a loser gets depends on whether it came during the winning install or after
    // it.
    EXPECT_TRUE(e.Message() == "the extension org/ext:1 is installing at this moment" ||
                e.Message() == "the extension org/ext:1 is already installed")
        << e.Message();
  }
  EXPECT_EQ(ok, 1);
  EXPECT_TRUE(fs::exists(f.root / "org_ext" / "metadata.json"));
  EXPECT_EQ(f.engine->projects.size(), 1u);
}

TEST(ExtensionManager, UpdateKeepsTheDataAndThePreviousImage) {
  fixture f("update");
  sink log;
  ASSERT_OK(f.manager->Install(base::Context::Background(), "org/ext:1", log, "", ""));
  f.engine->images.insert("org/ext:2");
  ASSERT_OK(f.manager->Update(base::Context::Background(), "org/ext:2", log));
  bool keptVolumes = false;
  for (const auto& c : f.engine->calls) {
    // The full line is compared, so a down with --volumes would not count.
    if (c == "compose -p org_ext-desktop-extension down --remove-orphans") keptVolumes = true;
  }
  EXPECT_TRUE(keptVolumes);
  EXPECT_TRUE(f.engine->images.count("org/ext:1"));
  auto md = extension::GetExtensionMetadata(f.root.string(), "org_ext");
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(md->Image, "org/ext:2");
  EXPECT_EQ(f.events.back(), "updateSuccess");
}

TEST(ExtensionManager, StartTakesTheRepositoryAndBringsTheProjectUp) {
  fixture f("start");
  sink log;
  ASSERT_OK(f.manager->Install(base::Context::Background(), "org/ext:1", log, "", ""));
  // Makes the project look stopped, so that what is found below comes from Start.
  f.engine->projects.clear();
  EXPECT_EQ(f.manager->Start(base::Context::Background(), "org/ext:1", log).Message(),
            "extension org/ext:1 is not installed");
  ASSERT_OK(f.manager->Start(base::Context::Background(), "org/ext", log));
  EXPECT_EQ(f.engine->projects, std::set<std::string>{"org_ext-desktop-extension"});

  fixture g("start-novm");
  // Metadata without a vm part gives no Compose file, and Start succeeds with a message alone.
  g.engine->files["/metadata.json"] = R"({"ui":{"dashboard-tab":{"title":"T","root":"/ui"}}})";
  sink glog;
  ASSERT_OK(g.manager->Install(base::Context::Background(), "org/ext:1", glog, "", ""));
  ASSERT_OK(g.manager->Start(base::Context::Background(), "org/ext", glog));
  EXPECT_EQ(glog.lines.back(), "compose file does not exist, no extension containers to start");
  EXPECT_TRUE(g.engine->projects.empty());
}

TEST(UninstallHistory, RecordsKeepTheLastRemovalAndABrokenFileIsNotOverwritten) {
  auto dir = fs::path(::testing::TempDir()) / ("ext-history-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // The folder has just been deleted and is not created here, so the first Record also shows that
  // a missing file and folder are no error.
  auto h = NewUninstallHistoricizer((dir / "uninstall-history.json").string());
  auto a = extension::New("org/a:1", dir.string());
  auto a2 = extension::New("org/a:2", dir.string());
  auto b = extension::New("org/b", dir.string());
  ASSERT_TRUE(a.ok() && a2.ok() && b.ok());
  ASSERT_FALSE(h->Record(*a));
  // Runs beside the record of org/a:2; if the two loads and writes overlapped, one entry could be
  // lost.
  std::thread t([&] { EXPECT_FALSE(h->Record(*b)); });
  ASSERT_FALSE(h->Record(*a2));
  t.join();
  auto [got, err] = h->GetHistory();
  ASSERT_FALSE(err);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["org/a"].Tag, "2");
  EXPECT_EQ(got["org/b"].Tag, "");
  // The time varies, so just the length is compared: 20 characters for a UTC time in whole
  // seconds.
  EXPECT_EQ(got["org/a"].Date.size(), std::string("2024-05-01T10:20:30Z").size());
  std::ofstream(dir / "uninstall-history.json") << "not json";
  EXPECT_TRUE(base::Contains(h->Record(*b).Message(), "getting uninstall history"));
  std::ifstream in(dir / "uninstall-history.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "not json");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norvak::extensions::extensionmanager
