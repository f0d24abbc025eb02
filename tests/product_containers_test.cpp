// Containers as a Compose user meets them on the engine pipe: services that reach each other by
// name, the network drivers the engine offers, no proxy that nobody set, a published port that
// is taken, and containers that come back after every kind of engine restart.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "engineclient/client/client.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

// A JSON answer's body, or null when the answer is not JSON.
nlohmann::json parsed(const std::string& answer) {
  return nlohmann::json::parse(answer.substr(0, answer.rfind('\n')), nullptr, false);
}

std::string statusOf(const std::string& answer) { return answer.substr(answer.rfind('\n') + 1); }

class ProductContainersTest : public ProductE2ETest {
 protected:
  // A container made and started through the engine API with the JSON of its configuration;
  // its id.
  std::string run(const std::string& name, const std::string& config) {
    const std::string created = postEngine("/v1.43/containers/create?name=" + name, config);
    EXPECT_EQ(statusOf(created), "201") << created;
    const std::string id = parsed(created).value("Id", "");
    const std::string started = postEngine("/v1.43/containers/" + id + "/start", "");
    EXPECT_EQ(statusOf(started), "204") << started << "\n" << output();
    return id;
  }
  // A web server of /www published on the host's port, with a restart policy ("" for none).
  // httpd as the container's first process ignores SIGTERM: a stop of a second is the stop's
  // whole time.
  std::string web(const std::string& name, int port, const std::string& policy) {
    return run(name, R"({"Image":")" + kImage + R"(","Cmd":["httpd","-f","-p","80","-h","/www"],"StopTimeout":1,)"
                     R"("ExposedPorts":{"80/tcp":{}},"HostConfig":{"PortBindings":{"80/tcp":[{"HostPort":")" +
                         std::to_string(port) + R"("}]},"RestartPolicy":{"Name":")" + policy + R"("}}})");
  }
  bool running(const std::string& id) {
    return parsed(curl("/v1.43/containers/" + id + "/json").first + "\n")["State"].value("Running", false);
  }
  // Waits for the engine to answer on the pipe again after a restart, and reads the new VM.
  void engineBack(const std::string& after) {
    ASSERT_TRUE(await([&] { return curl("/_ping").first == "OK"; }, std::chrono::minutes(2))) << after << output();
    readVM();
  }
};

TEST_F(ProductContainersTest, ComposeServicesByNameNetworkDriversNoProxyAndATakenPort) {
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;

  // A two-service project: its client reaches the web service by the service's name.
  {
    const std::string project = dir_ + "/shop";
    fs::create_directories(project);
    const std::string wrapper = dir_ + "/podman-remote";
    std::ofstream(wrapper) << "#!/bin/sh\nexec podman --url " << host_ << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    std::ofstream(project + "/compose.yaml") << "services:\n"
                                                "  web:\n"
                                                "    image: " << kImage << "\n"
                                                "    command: httpd -f -p 80 -h /www\n"
                                                "  client:\n"
                                                "    image: " << kImage << "\n"
                                                "    command: sleep 600\n";
    auto compose = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"--podman-path", wrapper, "-f", project + "/compose.yaml"});
      base::Command c("podman-compose", args);
      c.Dir = project;
      auto [out, err] = c.CombinedOutput();
      EXPECT_FALSE(err) << "podman-compose " << base::Join(args, " ") << ": " << err.Message() << "\n" << out;
    };
    compose({"up", "-d"});
    std::string got;
    EXPECT_TRUE(await([&] {
      got = podman({"exec", "shop_client_1", "busybox", "wget", "-q", "-O", "-", "http://web/"});
      return got == kPage;
    })) << got;
    compose({"down"});
  }

  // macvlan, which the engine serves on a subnet; without one, and ipvlan, it refuses at
  // create with its own error, and no network is left behind.
  {
    const std::string made = postEngine(
        "/v1.43/networks/create",
        R"({"Name":"lan","Driver":"macvlan","IPAM":{"Config":[{"Subnet":"192.168.200.0/24"}]}})");
    EXPECT_EQ(statusOf(made), "201") << made;
    EXPECT_EQ(parsed(curl("/v1.43/networks/lan").first + "\n").value("Driver", ""), "macvlan");
    const std::string addr = podman({"run", "--rm", "--network", "lan", kImage, "busybox", "ip", "-4", "addr"});
    EXPECT_TRUE(base::Contains(addr, "inet 192.168.200.")) << addr;
    for (const auto& [body, says] : std::vector<std::pair<std::string, std::string>>{
             {R"({"Name":"nosubnet","Driver":"macvlan"})", "subnet"},
             {R"({"Name":"iv","Driver":"ipvlan"})", "unsupported driver ipvlan"}}) {
      const std::string refused = postEngine("/v1.43/networks/create", body);
      EXPECT_EQ(statusOf(refused)[0], '5') << refused;
      EXPECT_TRUE(base::Contains(refused, says)) << refused;
    }
    const std::string names = curl("/v1.43/networks").first;
    for (const char* gone : {"nosubnet", "\"iv\""}) EXPECT_FALSE(base::Contains(names, gone)) << names;
  }

  // A container made through the engine API gets no proxy of the engine's own.
  {
    const std::string created = postEngine("/v1.43/containers/create?name=plain", R"({"Image":")" + kImage + R"("})");
    ASSERT_EQ(statusOf(created), "201") << created;
    const std::string env = parsed(curl("/v1.43/containers/plain/json").first + "\n")["Config"]["Env"].dump();
    for (const char* unset : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
      EXPECT_FALSE(base::Contains(env, std::string("\"") + unset + "=")) << env;
    }
  }

  // A host port that something else listens on: the start fails, and the container does not
  // run, whether the engine's compatible API or its own client's API starts it.
  {
    auto [holder, port] = bindAnyPort();
    ASSERT_EQ(::listen(holder, 1), 0);
    const std::string created = postEngine(
        "/v1.43/containers/create?name=taken",
        R"({"Image":")" + kImage + R"(","Cmd":["httpd","-f","-p","80"],"ExposedPorts":{"80/tcp":{}},)"
        R"("HostConfig":{"PortBindings":{"80/tcp":[{"HostPort":")" + std::to_string(port) + R"("}]}}})");
    ASSERT_EQ(statusOf(created), "201") << created;
    const std::string started = postEngine("/v1.43/containers/taken/start", "");
    EXPECT_EQ(statusOf(started), "500") << started;
    EXPECT_TRUE(base::Contains(started, "Ports are not available")) << started;
    EXPECT_FALSE(running("taken"));

    base::Command run("podman", {"--url", host_, "run", "-d", "--name", "taken-too", "-p",
                                 std::to_string(port) + ":80", kImage, "httpd", "-f", "-p", "80"});
    auto [out, err] = run.CombinedOutput();
    EXPECT_TRUE(err) << out;
    EXPECT_TRUE(base::Contains(out, "Ports are not available")) << out;
    EXPECT_FALSE(running("taken-too"));
    ::close(holder);
  }
  podman({"rm", "-f", "-a"});
  podman({"network", "rm", "lan"});
  stopProduct();
}

// Each kind of restart: a settings change that needs a new VM, the engine's restart route and a
// restart of the product. Containers whose policy asks for it run again with their ports
// published; one the user stopped stays stopped; one without a policy starts at once.
TEST_F(ProductContainersTest, RestartPoliciesBringContainersBackAfterEveryKindOfRestart) {
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  const int alwaysPort = freePort(), unlessPort = freePort(), plainPort = freePort();
  const std::string always = web("always", alwaysPort, "always");
  const std::string unless = web("unless", unlessPort, "unless-stopped");
  const std::string plain = web("plain", plainPort, "");
  const std::string stopped = web("stopped", freePort(), "unless-stopped");
  const std::string stop = postEngine("/v1.43/containers/" + stopped + "/stop", "");
  ASSERT_EQ(statusOf(stop), "204") << stop;
  auto answers = [&](int port) {
    std::string got;
    const bool ok = await([&] { return (got = curlURL("http://127.0.0.1:" + std::to_string(port) + "/").first) == kPage; });
    return ok ? std::string("answers") : "port " + std::to_string(port) + ": " + got;
  };

  const nlohmann::json settings = parsed(backend("/app/settings"));
  const int cpus = settings.value("cpus", 2);
  const std::vector<std::pair<std::string, std::function<void()>>> restarts = {
      {"a settings change",
       [&] {
         const pid_t before = vm_;
         const std::string changed = backend("/app/settings", R"({"cpus":)" + std::to_string(cpus == 2 ? 3 : 2) + "}");
         ASSERT_EQ(statusOf(changed), "200") << changed << output();
         ASSERT_TRUE(await([&] { return gone(before); }, std::chrono::minutes(2))) << output();
       }},
      {"the engine's restart",
       [&] {
         auto [restarted, err] = postBackend("/engine/restart");
         ASSERT_TRUE(base::HasSuffix(restarted, "\n200")) << restarted << err.Message() << output();
       }},
      {"a restart of the product",
       [&] {
         stopProduct();
         launchProduct();
       }},
  };
  for (const auto& [what, restart] : restarts) {
    SCOPED_TRACE(what);
    restart();
    if (HasFatalFailure()) return;
    engineBack(what);
    if (HasFatalFailure()) return;
    EXPECT_EQ(answers(alwaysPort), "answers") << output();
    EXPECT_EQ(answers(unlessPort), "answers") << output();
    EXPECT_TRUE(running(always) && running(unless));
    EXPECT_FALSE(running(stopped));
    EXPECT_FALSE(running(plain));
    const std::string started = postEngine("/v1.43/containers/" + plain + "/start", "");
    EXPECT_EQ(statusOf(started), "204") << started << "\n" << output();
    EXPECT_EQ(answers(plainPort), "answers") << output();
  }
  const std::string log = output();
  EXPECT_FALSE(base::Contains(log, "killed after context done")) << log;
  podman({"rm", "-f", "-a"});
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
