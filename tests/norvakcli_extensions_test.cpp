// The command-line stand-in's image and container commands, as the extension manager runs
// them, against podman's engine service.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "common/cmd/corehost/internal/clicontext/clicontext.h"
#include "common/pkg/extensions/extensionmanager/manager.h"
#include "engineclient/client/client.h"
#include "base/regex.h"
#include "base/strings.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env.h"
#include "platform/env_testing.h"

namespace norvak {
namespace {
namespace fs = std::filesystem;

// Builds a small extension image in an engine service that each test starts for itself, then works
// on it through the command-line program or the extension manager; without an engine service the
// tests skip. The first test runs the commands one by one in an order that matters, since each
// group needs what the earlier ones made or removed. The second hands the same work to the
// manager's Install and Remove, then checks the disk and asks the engine directly what is left.
// Both keep their files under a temporary folder.
TEST(NorvakCliStandin, TheExtensionCommandsCopyAnImagesFilesThroughATemporaryContainer) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine service on this machine";
  auto e = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(e.ok()) << e.error().Message();
  auto& engine = **e;
  ASSERT_TRUE(engine.ImportBusybox().ok());
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_CONFIG", dir.path() + "/config");
  fs::create_directories(dir.path() + "/ctx/ui");
  std::ofstream(dir.path() + "/ctx/metadata.json") << R"({"ui":{"dashboard-tab":{"title":"T","root":"/ui"}}})";
  std::ofstream(dir.path() + "/ctx/ui/index.html") << "<html/>";
  // The quotes keep the blank inside the label's value and are not stored with it, so inspect
  // prints >= 0.2.0 bare.
  std::ofstream(dir.path() + "/ctx/Containerfile")
      << "FROM localhost/busybox:latest\nLABEL com.norvak.desktop.extension.api.version=\">= 0.2.0\"\n"
         "COPY metadata.json /metadata.json\nCOPY ui /ui\n";
  // With --pull=never the build can't fetch its base, so the busybox import has to come first.
  auto built = engine.Run({"build", "--pull=never", "-t", "localhost/ext:1", dir.path() + "/ctx"});
  ASSERT_TRUE(built.ok()) << built.error().Message();

  // Runs one command against this test's engine and returns its standard output with an error
  // text. The text is empty only on success: a failure gives at least the message and a colon,
  // even when the program wrote nothing to stderr.
  auto cli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--host", engine.Host()});
    base::Command c(NORVAK_CLI_PATH, args);
    std::string err;
    // Kept apart from the output, which the checks below compare to the byte.
    c.Stderr = base::Stdio::Capture(&err);
    auto [out, failed] = c.Output();
    return std::make_pair(out, failed ? failed.Message() + ": " + err : std::string());
  };
  auto [label, e1] = cli({"image", "inspect", "localhost/ext:1", "--format",
                          "{{index .Config.Labels \"com.norvak.desktop.extension.api.version\" }}"});
  ASSERT_EQ(e1, "");
  EXPECT_EQ(label, ">= 0.2.0\n");
  // Indexing a label the image lacks gives an empty string in the template, so only the closing
  // newline is left.
  auto [missing, e2] = cli({"image", "inspect", "localhost/ext:1", "--format", "{{index .Config.Labels \"none\" }}"});
  EXPECT_EQ(missing, "\n");
  EXPECT_NE(cli({"image", "inspect", "localhost/absent:1"}).second, "");
  // The container is created but not started, so its command, "no CMD", need not name a program;
  // copying files out works all the same.
  auto [id, e3] = cli({"create", "localhost/ext:1", "no CMD"});
  ASSERT_EQ(e3, "");
  // The id is printed with a newline, which would otherwise end up in the middle of the cp
  // argument.
  const std::string container(base::TrimSpace(id));
  ASSERT_EQ(cli({"cp", container + ":/metadata.json", dir.path() + "/metadata.json"}).second, "");
  EXPECT_TRUE(fs::exists(dir.path() + "/metadata.json"));
  fs::create_directories(dir.path() + "/out");
  ASSERT_EQ(cli({"cp", container + ":/ui", dir.path() + "/out"}).second, "");
  // A folder copied into an existing folder lands inside it under its own name.
  EXPECT_TRUE(fs::exists(dir.path() + "/out/ui/index.html"));
  EXPECT_EQ(cli({"rm", "-f", container}).second, "");

  // The Compose project of an extension's VM service: up through podman-compose on the same
  // engine, listed from its labels, and down with its volume.
  std::ofstream(dir.path() + "/compose.yaml") << "services:\n  svc:\n    image: localhost/ext:1\n"
                                                 "    command: [\"sleep\", \"600\"]\n"
                                                 "    volumes: [\"data:/data\"]\nvolumes:\n  data: {}\n";
  auto [up, e4] = cli({"compose", "-p", "org-ext-desktop-extension", "-f", dir.path() + "/compose.yaml", "up", "-d"});
  ASSERT_EQ(e4, "") << up;
  auto [ls, e5] = cli({"compose", "ls", "--filter", "name=org-ext-desktop-extension", "--format=json"});
  ASSERT_EQ(e5, "");
  // One service with one container gives running(1); its sleep of 600 seconds keeps it running
  // while this is asked.
  EXPECT_EQ(ls, "[{\"Name\":\"org-ext-desktop-extension\",\"Status\":\"running(1)\"}]\n");
  // The query has no filter, so the exact match also requires that the engine holds no other
  // volume. The name is the project's, an underscore and the volume's key:
  // org-ext-desktop-extension plus data.
  auto kept = engine.Run({"volume", "ls", "-q"});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "org-ext-desktop-extension_data\n");
  EXPECT_EQ(cli({"compose", "-p", "org-ext-desktop-extension", "down", "--remove-orphans", "--volumes"}).second, "");
  auto gone = engine.Run({"volume", "ls", "-q"});
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, "");
  // Filtered by the project's label, because the engine's own default network would be listed too.
  auto networks = engine.Run({"network", "ls", "-q", "--filter", "label=io.podman.compose.project=org-ext-desktop-extension"});
  ASSERT_TRUE(networks.ok());
  EXPECT_EQ(*networks, "");
  auto [none, e6] = cli({"compose", "ls", "--filter", "name=org-ext-desktop-extension", "--format=json"});
  EXPECT_EQ(none, "[]\n");

  // One sample of the running containers' usage, in the template the suggestions read.
  const std::string statsTemplate = R"({ "cpu": "{{.CPUPerc}}", "mem": "{{.MemPerc}}"})";
  // Nothing runs at this point: the created container is removed and the project is down. Output
  // is then empty, without even a newline.
  auto [idle, e7] = cli({"stats", "--no-stream", "--format", statsTemplate});
  ASSERT_EQ(e7, "");
  EXPECT_EQ(idle, "");
  ASSERT_TRUE(engine.Run({"run", "-d", "--name", "busy", "localhost/busybox:latest", "sleep", "600"}).ok());
  auto [sample, e8] = cli({"stats", "--no-stream", "--format", statsTemplate});
  ASSERT_EQ(e8, "");
  // The figures vary, so only their form is checked, as in { "cpu": "0.00%", "mem": "0.01%"}. The
  // anchors allow a single line, for the one running container.
  EXPECT_TRUE(base::Regexp::MustCompile(R"(^\{ "cpu": "[0-9]+\.[0-9]{2}%", "mem": "[0-9]+\.[0-9]{2}%"\}\n$)")
                  .MatchString(sample))
      << sample;
  // Without --no-stream the command has to fail at once; one that kept sampling would hold the
  // test here.
  EXPECT_NE(cli({"stats", "--format", statsTemplate}).second, "");
  // A zero timeout kills the container without the usual wait for it to stop.
  engine.Run({"rm", "-f", "-t", "0", "busy"}).IgnoreError();
  // No force is given, so the containers made from the image, the created one and the service's,
  // have to be gone by now.
  EXPECT_EQ(cli({"image", "remove", "localhost/ext:1"}).second, "");
  EXPECT_NE(cli({"image", "inspect", "localhost/ext:1"}).second, "");

  // Without the desktop context the tool says so, as the runner's recovery expects.
  base::Command c(NORVAK_CLI_PATH, {"--context", "desktop-linux", "image", "inspect", "x"});
  // The helper above puts --host into each call, so this one, which selects by context, sets up
  // its own command.
  std::string err;
  c.Stderr = base::Stdio::Capture(&err);
  // Run returns an error, so true means that the command failed.
  EXPECT_TRUE(c.Run());
  EXPECT_TRUE(base::Contains(err, "context \"desktop-linux\" does not exist")) << err;
}

// A file that can't be opened reads as empty, so a comparison with expected text fails instead of
// throwing.
std::string readBytes(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Collects the manager's messages in order, so that a failed check can print how far the work got.
class progress : public extensions::extensionmanager::Logger {
 public:
  void Send(const std::string& m) override { lines += m + "\n"; }
  void SendError(const base::Error& e) override { lines += "error: " + e.Message() + "\n"; }
  std::string lines;
};

// Through the installed stand-in against the engine: the first run finds no desktop context,
// which the runner has made, and the install copies the image's files into the extension's
// folder through a temporary container; the removal leaves no folder, container or image.
TEST(ExtensionInstall, AnExtensionWithAUITabInstallsFromTheEngineAndIsRemovedWhole) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine service on this machine";
  auto e = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(e.ok()) << e.error().Message();
  auto& engine = **e;
  ASSERT_TRUE(engine.ImportBusybox().ok());
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_CONFIG", dir.path() + "/config");
  fs::create_directories(dir.path() + "/ctx/ui");
  fs::create_directories(dir.path() + "/bin");
  fs::create_symlink(NORVAK_CLI_PATH, dir.path() + "/bin/norvak.exe");
  // These paths are the image's own and have to agree with the COPY lines below. The icon is named
  // twice, as icon and as host binary, so the install has to place it in two folders.
  std::ofstream(dir.path() + "/ctx/metadata.json")
      << R"({"icon":"/img/icon.svg","ui":{"dashboard-tab":{"title":"T","root":"/ui","src":"index.html"}},)"
         R"("host":{"binaries":[{"windows":[{"path":"/img/icon.svg",)"
         R"("install":{"command":"echo ok > installed.txt","requiresAdmin":true}}]}]}})";
  // PowerShell's stand-in runs the install command, elevated through the prompt's stand-in.
  fs::create_directories(dir.path() + "/ps");
  fs::create_symlink(NORVAK_POWERSHELL_PATH, dir.path() + "/ps/powershell");
  env.Set("PATH", dir.path() + "/ps:" + platform::Getenv("PATH"));
  env.Set("NORVAK_STANDIN_RECORDS", dir.path() + "/records");
  fs::create_directories(dir.path() + "/records");
  std::ofstream(dir.path() + "/ctx/ui/index.html") << "<html/>";
  std::ofstream(dir.path() + "/ctx/icon.svg") << "<svg/>";
  std::ofstream(dir.path() + "/ctx/Containerfile")
      << "FROM localhost/busybox:latest\nLABEL com.norvak.desktop.extension.api.version=\">= 0.2.0\"\n"
         "LABEL org.opencontainers.image.title=\"My Ext\"\n"
         "COPY metadata.json /metadata.json\nCOPY ui /ui\nCOPY icon.svg /img/icon.svg\n";
  auto built = engine.Run({"build", "--pull=never", "-t", "localhost/ext:1", dir.path() + "/ctx"});
  ASSERT_TRUE(built.ok()) << built.error().Message();

  namespace em = extensions::extensionmanager;
  extensions::shellout::Options tool;
  tool.binDir = [&]() -> base::Result<std::string> { return dir.path() + "/bin"; };
  int ensured = 0;
  // Makes the context with this engine's address and counts the calls: the install is expected to
  // need it just once.
  tool.ensureDesktopContext = [&](const base::Context& ctx) {
    ++ensured;
    return corehost::clicontext::EnsureDesktopContextExists(ctx, "desktop-linux", engine.Host(), {});
  };
  const std::string host = engine.Host();
  const std::string root = dir.path() + "/extensions";
  auto m = em::New({em::WithRoot(root), em::WithTool(extensions::shellout::NewTool(tool)),
                    em::WithImageInspector([host](const base::Context& ctx, const std::string& image)
                                               -> base::Result<std::string> {
                      auto c = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host)});
                      if (!c.ok()) return c.error();
                      auto [r, err] = (*c)->ImageInspectWithRaw(ctx, image);
                      if (err) return err;
                      return r.raw;
                    }),
                    em::WithLocalExtensions(base::Context::Background()),
                    em::WithUIData([&](const std::string& d) { return dir.path() + "/ui-data/" + d; })});
  ASSERT_TRUE(m.ok()) << m.error().Message();
  progress log;
  base::Error err = (*m)->Install(base::Context::Background(), "localhost/ext:1", log, "", "test");
  ASSERT_FALSE(err) << err.Message() << "\n" << log.lines;
  EXPECT_EQ(ensured, 1);
  // The folder's name drops the tag and turns the slash into an underscore: localhost/ext:1
  // becomes localhost_ext.
  const std::string folder = root + "/localhost_ext";
  // The doubled ui is intended: the image's /ui keeps its own name inside the extension's ui
  // folder.
  EXPECT_TRUE(fs::exists(folder + "/ui/ui/index.html")) << log.lines;
  EXPECT_TRUE(fs::exists(folder + "/icon.svg"));
  EXPECT_TRUE(fs::exists(folder + "/.extension/image-inspect.json"));
  EXPECT_TRUE(fs::exists(folder + "/host/icon.svg"));
  // The install command writes to a relative path, so this also shows that it ran in the host
  // folder.
  EXPECT_EQ(readBytes(folder + "/host/installed.txt"), "ok\n") << log.lines;
  EXPECT_TRUE(fs::exists(dir.path() + "/records/elevate.jsonl"));
  auto list = (*m)->List(base::Context::Background(), true);
  ASSERT_TRUE(list.ok() && list->size() == 1);
  // The name comes from the image's title label, not from the tab's title "T" in the metadata.
  EXPECT_EQ((*list)[0].Metadata.Name, "My Ext");
  // The metadata declares no VM service, which the list shows as a dash.
  EXPECT_EQ((*list)[0].Metadata.Vm.Status, "-");
  // With -a, containers that were created but never started are listed as well.
  auto containers = engine.Run({"ps", "-a", "-q"});
  ASSERT_TRUE(containers.ok());
  EXPECT_EQ(*containers, "") << "the temporary container is left";

  err = (*m)->Remove(base::Context::Background(), "localhost/ext:1", log);
  ASSERT_FALSE(err) << err.Message() << "\n" << log.lines;
  EXPECT_FALSE(fs::exists(folder));
  // Listing an image that is gone succeeds with empty output, so the text is what has to be
  // checked.
  auto images = engine.Run({"images", "-q", "localhost/ext:1"});
  ASSERT_TRUE(images.ok());
  EXPECT_EQ(*images, "") << log.lines;
}

}  // namespace
}  // namespace norvak
