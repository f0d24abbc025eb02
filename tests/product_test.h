// For the product's end-to-end tests: the product started as `make run` starts it around each
// test, what a run may leave on the machine, and the engine streams as our client reads them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "platform/env_testing.h"
#include "tests/free_port.h"
#include "tests/process_scan.h"
#include "tests/wsl_machine.h"

namespace norvak::engineclient::client {
class Client;
class HijackedResponse;
}  // namespace norvak::engineclient::client
namespace norvak::standins::assistant {
class Server;
}  // namespace norvak::standins::assistant

namespace norvak::producttest {

namespace fs = std::filesystem;
using e2e::await;
using e2e::bindAnyPort;
using e2e::freePort;
using e2e::readFile;

inline const base::Context kBg = base::Context::Background();
inline const std::string kPrefix = "/var/tmp/norvak-product-e2e-";
inline const std::string kImage = "localhost/busybox:latest";
inline constexpr const char* kRunningLine = "engine running: ";
inline constexpr const char* kSocketIs = " is the Unix socket ";
inline constexpr const char* kPage = "served from the container\n";

// What a run may leave on the machine.
struct Traces {
  std::vector<std::string> processes, mounts, sockets, cgroups;
  bool empty() const { return processes.empty() && mounts.empty() && sockets.empty() && cgroups.empty(); }
  std::string String() const {
    return "processes: " + base::Join(processes, " ") + "\nmounts: " + base::Join(mounts, "\n") +
           "\nsockets: " + base::Join(sockets, " ") + "\ncgroups: " + base::Join(cgroups, " ");
  }
};

// The two streams of a hijacked engine stream as our engine client demultiplexes them.
std::pair<std::string, std::string> demux(engineclient::client::HijackedResponse& stream);

// A connection to a Unix socket as a hostile local client holds it: the bytes it sends, and
// whether it ends its sending side then. Returns what it read until the server closed, or
// "no close" when the server kept the connection past `wait`.
std::string rawExchange(const std::string& socket, const std::string& bytes, bool half_close,
                        std::chrono::seconds wait = std::chrono::seconds(30));

// Whether the process has ended (a zombie counts: its parent has not reaped it yet).
inline bool gone(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

class ProductE2ETest : public ::testing::Test {
 protected:
  ProductE2ETest();
  ~ProductE2ETest() override;
  void SetUp() override;
  void TearDown() override;

  std::string output() { return readFile(dir_ + "/corehost.out"); }
  // The host's drives: "c" is drive C:.
  std::string drives() const { return dir_ + "/drives"; }

  // Starts corehost as make run does and waits for the line that names the engine pipe.
  // extraEnv: more of corehost's environment (its children, the UI among them, inherit it);
  // args: corehost's command line, empty as make run starts it.
  void startProduct(const std::vector<std::string>& extraEnv = {}, const std::vector<std::string>& args = {});
  // The same, without reading the distribution's VM: for the engine modes that run none.
  void launchProduct(const std::vector<std::string>& extraEnv = {}, const std::vector<std::string>& args = {});

  // The distribution's VM as it runs now: its process and cgroups, which must be gone at the end.
  void readVM();

  // A POST of the backend API, as the UI sends it: the answer's body and status.
  std::pair<std::string, base::Error> postBackend(const std::string& path);

  // A GET of the backend API (or of the API on another pipe of corehost's pipe folder), or a
  // POST when a JSON body is given: the answer's body, a line break and its status.
  std::string backend(const std::string& path, const std::string& body = "",
                      const std::string& pipe = "norvakBackendApiServer");
  static std::string bodyOf(const std::string& answer) { return answer.substr(0, answer.rfind('\n')); }

  // SIGTERM as a user's Ctrl-C would send; then nothing may be left.
  void stopProduct();

  // Kills the VM under the engine, waits for the recovery to be logged, starts the engine again
  // through the backend API and waits for it to answer.
  void killVMAndStartAgain();

  Traces traces();

  // The engine's own remote client on the engine pipe; its standard output, failing the test
  // on an error.
  std::string podman(std::vector<std::string> args);

  // A busybox root as an image, brought in through the engine pipe.
  void importBusybox();

  // The build engine image the builders' drivers name by default, brought in through the engine
  // pipe as the engine's own copy (no registry here serves it).
  void importBuildEngineImage();

  // A builder of the build tools on the engine, created, listed, built through and deleted
  // (after importBusybox).
  void buildNodeOnTheEngine();

  // The assistant plug-in in the command line's plug-in folder of the user's home, where
  // corehost finds it (before startProduct).
  void installAskmate(const std::string& home);
  // The assistant plug-in's tools as another program reaches them: the plug-in at the path of
  // corehost's constants serves its MCP server on its standard streams with the user's
  // environment (env; "norvak" on the search path is the installation's command line) and is
  // sent these tools/call requests, each a tool's name and its arguments as JSON. The text of
  // each answer in order ("error: " and the text for a failed call or an error reply); a call
  // that got no answer fails the test.
  std::vector<std::string> askmateTools(const std::vector<std::string>& env,
                                        const std::vector<std::pair<std::string, std::string>>& calls);
  // The plug-in's path as corehost's constants answer it, the path the UI runs.
  std::string askmatePlugin();
  // The assistant switched on for this machine, as the UI's feature override does it.
  void switchAssistantOn();
  // A question asked in proxy mode as the UI asks it, in the folder, with the user's environment
  // (env); answers: what standard input holds for the confirmations. The answer's data lines.
  std::vector<std::string> askmateProxy(const std::vector<std::string>& env, const std::string& folder,
                                        const std::string& question, const std::string& answers);
  // A scripted conversation with the assistant service (its authority trusted in the user's
  // Root store before startProduct): a status, a file fetched from the project, the answer.
  void askmateConversation(const std::vector<std::string>& env, standins::assistant::Server& service);
  // A project declaring two MCP servers on the user's drive C: asked about, started on the VM's
  // engine (after importBusybox), both servers' tools offered, one called for the service, and
  // the containers gone with the answer.
  void askmateDeclaredServers(const std::vector<std::string>& env, standins::assistant::Server& service);

  // A GET of the URL with curl as a user would type it, on the host.
  static std::pair<std::string, base::Error> curlURL(const std::string& url);

  // A POST of a JSON body on the engine pipe: the answer's body, a line break and its status.
  std::string postEngine(const std::string& path, const std::string& body);

  std::pair<std::string, base::Error> curl(const std::string& path);

  // A host file as the VM's file-sharing mount reads it: through the host file server on its
  // Hyper-V socket (a Unix socket beside corehost's pipes here), as the VM's init dials it. The
  // file's bytes, or the error number the server answered.
  std::pair<std::string, int> readThroughFileServer(const std::string& name);

  // The containers' binds registered with the host file server, as the volume sharers' List
  // reads them: "<container id> <host path>=<path in the VM>", sorted.
  std::vector<std::string> fileServerRegistrations();

  // A web server of /www created as `-p PORT:80` (and the binds) through the engine API.
  std::string createWebServer(engineclient::client::Client& client, const std::string& name, int port,
                              std::vector<std::string> binds = {});


  // A shell script run in the container through the engine API; its standard output.
  std::string execIn(engineclient::client::Client& client, const std::string& id, const std::string& script);

  std::unique_ptr<corehost::engines::testing::HostRootDistro> distro_;
  platform::testing::ScopedEnv env_;
  // app_: the installation, on drive C: as on Windows (kindling reads its images there).
  std::string dir_, root_, app_, socket_, host_;
  std::unique_ptr<base::Command> corehost_;
  pid_t vm_ = -1;
  std::vector<std::string> cgroups_;
};

}  // namespace norvak::producttest
