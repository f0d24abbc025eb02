#include "osmason/pkg/guestlink/crossdistro.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "base/task.h"
#include "common/pkg/windows/crossdistro/crossdistro.h"
#include "platform/conn.h"

namespace norvak::osmason::guestlink {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
namespace cd = windows::crossdistro;
const base::Context kBg = base::Context::Background();

TEST(SanitizeTest, NamesInLowerCaseWithDashes) {
  EXPECT_EQ(sanitize("Ubuntu-22.04"), "ubuntu-22-04");
  EXPECT_EQ(sanitize("My/Distro.Name"), "my-distro-name");
  EXPECT_EQ(sanitize(""), "");
}

// Mounts nothing; the path it answers spells out the source and propagation it was given, so a
// test can see what the service passed on.
class fakeManager : public proxy::WslMountManager {
 public:
  base::Result<std::pair<std::string, proxy::RewriteMountSourceKind>> AddMount(const std::string& source,
                                                                              const std::string& propagation) override {
    // With an empty source the message starts with a space, which the test of the empty request
    // looks for.
    if (source.empty()) return base::Errorf("%s is not an absolute path", source);
    return std::pair<std::string, proxy::RewriteMountSourceKind>{"/vm" + source + "?" + propagation, "wsl2DistroFile"};
  }
  uint64_t Mark() override { return 0; }
  base::Error Sync(uint64_t, const std::vector<engineclient::api::types::container::Summary>&,
                   const std::vector<engineclient::api::types::swarm::Service>&) override {
    return {};
  }
};

// Serves an IPC server on a socket of the test's folder.
class served {
 public:
  served(std::unique_ptr<ipc::Server> s, const std::string& path) : server_(std::move(s)) {
    // The socket is opened before the task starts, so a client may connect as soon as the
    // constructor returns.
    auto l = platform::ListenUnix(path, 0600, nullptr);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    listener_ = std::move(*l);
    auto [ctx, cancel] = base::WithCancel(kBg);
    cancel_ = cancel;
    task_ = base::Task("served", [this, ctx] { server_->Run(ctx, *listener_).IgnoreError(); });
  }
  ~served() {
    // Cancelling comes first, since Join waits for Run to end; joining here keeps the server and
    // listener alive until the task has stopped using them.
    cancel_();
    task_.Join();
  }

 private:
  std::unique_ptr<ipc::Server> server_;
  std::unique_ptr<netconn::SocketListener> listener_;
  base::CancelFunc cancel_;
  base::Task task_;
};

// The service as corehost reaches it: through its own cross-distro client.
class CrossDistroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("guestlink-crossdistro-" + std::to_string(getpid()));
    // Clears what an earlier run with the same process number may have left behind.
    fs::remove_all(dir);
    fs::create_directories(dir + "/root/etc");
    fs::create_directories(dir + "/bin");
    // With dir/root as the file root, a write to /etc/wsl.conf lands in dir/root/etc/wsl.conf.
    // Nothing listens on engine.sock until a test puts a server there.
    CrossDistroConfig cfg{"Ubuntu", dir, std::make_shared<fakeManager>(), dir + "/engine.sock", dir + "/root"};
    service = std::make_unique<served>(newCrossDistroServer(cfg), dir + "/service.sock");
    client = cd::NewClient("test", dir + "/service.sock");
    // Has to be looked up before PATH is narrowed to the empty bin folder, where curl would not be
    // found.
    auto found = base::LookPath("curl");
    curlPath = found.ok() ? *found : "curl";
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir + "/bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    // The service stops before its folder, socket included, is removed.
    service.reset();
    fs::remove_all(dir);
  }
  std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir, oldPath, curlPath;
  std::unique_ptr<served> service;
  std::shared_ptr<cd::Client> client;
};

TEST_F(CrossDistroTest, AddMountAnswersThePublishedPath) {
  auto got = client->AddMount(kBg, {"Other", "/home/u/src"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->OriginalSource, "/home/u/src");
  // The request names no propagation; the service asks the manager for "rprivate", which skips the
  // shared-mount check in the real one.
  EXPECT_EQ(got->RewrittenSource, "/vm/home/u/src?rprivate");
  EXPECT_EQ(got->SourceKind, "wsl2DistroFile");
  auto empty = client->AddMount(kBg, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(empty.error().Message(), HasSubstr(" is not an absolute path"));
}

TEST_F(CrossDistroTest, WriteReplacesOnlyTheWslSettingsAndNeverThroughALink) {
  const std::string conf = dir + "/root/etc/wsl.conf";
  ASSERT_FALSE(client->WriteFile(kBg, {"Ubuntu", "/etc/wsl.conf", "[automount]\ncrossDistro = true\n"}));
  EXPECT_EQ(read(conf), "[automount]\ncrossDistro = true\n");
  struct stat st;
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  // The mask keeps the permission and set-id bits and leaves out the file type.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A link at the path is replaced by the file; what it led to stays as it was.
  std::ofstream(dir + "/victim") << "keep";
  fs::remove(conf);
  fs::create_symlink(dir + "/victim", conf);
  ASSERT_FALSE(client->WriteFile(kBg, {"Ubuntu", "/etc/wsl.conf", "new"}));
  EXPECT_EQ(read(dir + "/victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(conf));
  EXPECT_EQ(read(conf), "new");

  // Any other path is refused; nothing is written.
  for (std::string path : {"/etc/shadow", "/etc/../etc/wsl.conf", "etc/wsl.conf", "/root/.profile"}) {
    // "/etc/../etc/wsl.conf" leads to the permitted file and is still refused, so the path has to
    // be spelled exactly.
    base::Error err = client->WriteFile(kBg, {"Ubuntu", path, "x"});
    EXPECT_THAT(err.Message(), HasSubstr("is not allowed")) << path;
  }
  EXPECT_FALSE(fs::exists(dir + "/root/etc/shadow"));

  // A folder reached through a link, or missing, fails the write and creates nothing.
  fs::rename(dir + "/root/etc", dir + "/real-etc");
  // Now the folder is the link, not the file; the old contents "new" must survive behind it.
  fs::create_directory_symlink(dir + "/real-etc", dir + "/root/etc");
  EXPECT_THAT(client->WriteFile(kBg, {"Ubuntu", "/etc/wsl.conf", "through"}).Message(), HasSubstr("not a directory"));
  EXPECT_EQ(read(dir + "/real-etc/wsl.conf"), "new");
  fs::remove(dir + "/root/etc");
  EXPECT_THAT(client->WriteFile(kBg, {"Ubuntu", "/etc/wsl.conf", "x"}).Message(), HasSubstr("no such file"));
  EXPECT_FALSE(fs::exists(dir + "/root/etc"));
}

TEST_F(CrossDistroTest, CheckNeedsTheRouterAndTheCommandLineTool) {
  // No router on the engine socket.
  EXPECT_TRUE(base::Is(client->CheckDistro(kBg, "Ubuntu"), cd::ErrPingAPIProxyRouter));

  // Answers the ping, so the check gets past the router and fails at the command-line tool
  // instead.
  auto router = ipc::NewServer("router", "test");
  router->GET("/desktop-diagnostics/ping", [](ipc::Session& s) { return s.OK(); });
  served up(std::move(router), dir + "/engine.sock");
  // The text corehost looks for. (Its client tests "file not found" first, which the lookup's own
  // text also holds.)
  base::Command curl(curlPath, {"-s", "--unix-socket", dir + "/service.sock", "http://localhost/check?distro=Ubuntu"});
  auto [body, err] = curl.Output();
  EXPECT_THAT(body, HasSubstr(R"({"message":"norvak not found in path: exec: \"norvak\": executable file not found in $PATH"})"));
  EXPECT_TRUE(client->CheckDistro(kBg, "Ubuntu"));
  std::ofstream(dir + "/bin/norvak") << "#!/bin/sh\n";
  // The lookup wants an executable file, so the mode matters; with router and tool both present
  // the check reports no error.
  fs::permissions(dir + "/bin/norvak", fs::perms(0755));
  EXPECT_FALSE(client->CheckDistro(kBg, "Ubuntu"));
}

}  // namespace
}  // namespace norvak::osmason::guestlink
