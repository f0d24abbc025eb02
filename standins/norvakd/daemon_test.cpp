/*
 * Tests the plan, the network conversion and the migration as plain functions, then runs the real
 * program against podman. The first two go through tables of cases whose expected text is either
 * output or "error: " and a message. The migration test works on files in a temporary folder. The
 * last test needs root and podman and is skipped without them; it hands a listening socket to the
 * daemon and talks to it with curl.
 */
#include "standins/norvakd/daemon.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "base/strings.h"
#include "base/testmain/wait.h"

namespace norvak::standins::norvakd {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty text, so a missing file shows up as a failed
// comparison.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MakePlan, MapsTheDaemonsCommandLineAndConfiguration) {
  // Mixes the "--flag value" and "--flag=value" forms, so both ways of parsing are covered by one
  // command line.
  const std::vector<std::string> vm_args = {"--config-file", "/run/config/norvak/daemon.json", "--containerd",
                                            "/run/containerd/containerd.sock", "--pidfile", "/run/desktop/norvak.pid",
                                            "--swarm-default-advertise-addr=192.168.65.3", "--host-gateway-ip",
                                            "192.168.65.254"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* json;
    std::string want;  // the argument vector joined by blanks, or "error: <text>"
  } cases[] = {
      {"the VM's launch, activation socket", vm_args, R"({"hosts":["fd://"],"debug":true})",
       "podman --volumepath /var/lib/norvak/volumes --log-level=debug system service --time=0"},
      {"storage folders", {"--data-root=/d", "--exec-root", "/e"}, "", "podman --root /d --runroot /e system service --time=0"},
      {"configuration's storage", {}, R"({"data-root":"/var/lib/x"})", "podman --root /var/lib/x system service --time=0"},
      {"unix address", {"-H", "unix:///tmp/e.sock"}, "", "podman --volumepath /var/lib/norvak/volumes system service --time=0 unix:///tmp/e.sock"},
      {"tcp address refused", {}, R"({"hosts":["tcp://0.0.0.0:2375"]})", "error: unsupported host \"tcp://0.0.0.0:2375\""},
      {"option hidden in a value", {"--data-root", "--log-level=trace"}, "", "error: data-root must be an absolute path"},
      {"relative storage", {}, R"({"data-root":"x"})", "error: data-root must be an absolute path"},
      {"unknown flag", {"--iptables=false"}, "", "error: unknown flag: --iptables"},
      {"missing value", {"--pidfile"}, "", "error: flag needs an argument: --pidfile"},
      {"not an object", {}, "[1]", "error: daemon.json: not a JSON object"},
      {"bad log level", {}, R"({"log-level":"loud"})", "error: unknown log level \"loud\""},
      {"an insecure registry that would end its text", {}, R"({"insecure-registries":["a\"\ninsecure = false"]})",
       "error: daemon.json: insecure registry"},
      {"insecure registries not a list", {}, R"({"insecure-registries":"a:5000"})",
       "error: daemon.json: insecure-registries must be a list"},
  };
  for (const auto& c : cases) {
    auto plan = MakePlan(c.args, c.json);
    // Success and failure are folded into one text, so a case that should fail but yields a plan
    // shows its argument vector in the message.
    std::string got = plan ? base::Join(plan->argv, " ") : "error: " + plan.error().Message();
    // Compared by prefix, which lets the error cases leave out the quoted value at the end: the
    // message for a relative path goes on with the path itself.
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
  }
  // "features" is a key MakePlan does not use, while "hosts" is one it does, so only the former
  // may turn up in the ignored list.
  auto vm = MakePlan(vm_args, R"({"hosts":["fd://"],"features":{"containerd-snapshotter":true}})");
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ("/run/desktop/norvak.pid", vm->pidfile);
  // The order is part of the check: flags in the order MakePlan looks them up, then keys of
  // daemon.json.
  EXPECT_EQ((std::vector<std::string>{"--containerd", "--swarm-default-advertise-addr", "--host-gateway-ip", "features"}),
            vm->ignored);
  EXPECT_EQ("/run/config/norvak/daemon.json", ConfigFile(vm_args));

  // Network definitions live with the daemon's data, on the VM's data disk by default.
  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "network_config_dir = \"/var/lib/norvak/networks\"\n"},
           {{"--data-root", "/d"}, "network_config_dir = \"/d/networks\"\n"},
           {{"--data-root", "/a\"b\\c"}, "network_config_dir = \"/a\\\"b\\\\c/networks\"\n"}}) {
    // The third root is /a"b\c, which must appear as /a\"b\\c inside the quoted TOML value;
    // unescaped, the quote would end the value early.
    auto plan = MakePlan(args, "");
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    EXPECT_TRUE(base::Contains(plan->containers_conf, want)) << plan->containers_conf;
  }
  // User networks resolve container names, and the daemon's own proxy is not handed to containers.
  for (const char* want : {"network_backend = \"netavark\"\n", "[containers]\nhttp_proxy = false\n"}) {
    EXPECT_TRUE(base::Contains(vm->containers_conf, want)) << vm->containers_conf;
  }
  // Derived from the networks folder through "/..", so this also checks that the path was
  // normalized.
  EXPECT_EQ("/var/lib/norvak/unless-stopped", vm->unless_stopped_file);
  // The service subcommand must be missing here, since commands such as "ps" and "stop" are
  // appended to these arguments.
  EXPECT_EQ("podman --volumepath /var/lib/norvak/volumes", base::Join(vm->global, " "));

  auto insecure = MakePlan({}, R"({"insecure-registries":["registry.norvak.internal:5555","192.168.65.254:5000"]})");
  ASSERT_TRUE(insecure.ok()) << insecure.error().Message();
  EXPECT_TRUE(insecure->ignored.empty());
  // The system's text is given without a final newline on purpose: the expected result has one
  // added before the blank line that opens the first entry.
  EXPECT_EQ(RegistriesConf("# the system's\nunqualified-search-registries = [\"x.example\"]", insecure->insecure_registries),
            "# the system's\nunqualified-search-registries = [\"x.example\"]\n"
            "\n[[registry]]\nlocation = \"registry.norvak.internal:5555\"\ninsecure = true\n"
            "\n[[registry]]\nlocation = \"192.168.65.254:5000\"\ninsecure = true\n");
}

// Network definitions of the engine's former network backend, as podman wrote them, in its
// present backend's form (as podman writes that one for the same network).
TEST(NetworkFromCNI, KeepsWhatTheDefinitionSaysAndRefusesWhatCannotBeServed) {
  // Holds members that have no place in the result, such as routes, ipMasq and the plugins after
  // the first, to show that they are left out without an error.
  const std::string bridge = R"({"cniVersion":"0.4.0","name":"kept","plugins":[{"type":"bridge","bridge":"cni-podman1",
    "isGateway":true,"ipMasq":true,"hairpinMode":true,"ipam":{"type":"host-local","routes":[{"dst":"0.0.0.0/0"}],
    "ranges":[[{"subnet":"10.89.0.0/24","gateway":"10.89.0.1"}]]},"capabilities":{"ips":true}},
    {"type":"portmap","capabilities":{"portMappings":true}},{"type":"firewall","backend":""},{"type":"tuning"}]})";
  // The time is passed in as text and must come out unchanged, down to the nanoseconds.
  auto kept = NetworkFromCNI(bridge, "2027-01-01T16:33:17.053116356Z");
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  // The identifier stays the one the former backend gave: the digest of the name.
  EXPECT_EQ(*kept, R"({
     "name": "kept",
     "id": "79f076abdd19a752db7267bfff2f9022161d120dea919fdaca2ffdfc24ca8c96",
     "driver": "bridge",
     "network_interface": "cni-podman1",
     "created": "2027-01-01T16:33:17.053116356Z",
     "subnets": [
          {
               "subnet": "10.89.0.0/24",
               "gateway": "10.89.0.1"
          }
     ],
     "ipv6_enabled": false,
     "internal": false,
     "dns_enabled": true,
     "ipam_options": {
          "driver": "host-local"
     }
}
)");
  // A successful case lists pieces separated by "|", and each must occur somewhere in the output,
  // in no set order. The dual stack case, for example, looks for the IPv6 flag and the fd58::/64
  // subnet separately. No piece can itself hold a "|".
  struct Case {
    const char* name;
    std::string conflist;
    std::string want;  // texts the definition holds, or "error: <text>"
  } cases[] = {
      {"internal, labelled, with options",
       R"({"args":{"podman_labels":{"a":"b"},"podman_options":{"mtu":"1400"}},"name":"inner","plugins":[{"type":"bridge",
         "bridge":"cni-podman2","isGateway":false,"mtu":1400,"ipam":{"type":"host-local","ranges":[[{"subnet":"10.99.0.0/24",
         "gateway":"10.99.0.1","rangeStart":"10.99.0.10","rangeEnd":"10.99.0.20"}]]}}]})",
       R"("internal": true,|"labels": {|"a": "b"|"options": {|"mtu": "1400"|"start_ip": "10.99.0.10"|"end_ip": "10.99.0.20")"},
      {"dual stack",
       R"({"name":"v6","plugins":[{"type":"bridge","bridge":"cni-podman3","isGateway":true,"ipam":{"type":"host-local",
         "ranges":[[{"subnet":"10.89.1.0/24","gateway":"10.89.1.1"}],[{"subnet":"fd58::/64","gateway":"fd58::1"}]]}}]})",
       R"("ipv6_enabled": true,|"subnet": "fd58::/64")"},
      {"macvlan on a subnet",
       R"({"name":"mv","plugins":[{"type":"macvlan","master":"eth0","ipam":{"type":"host-local",
         "ranges":[[{"subnet":"192.168.200.0/24"}]]}}]})",
       R"("driver": "macvlan",|"network_interface": "eth0",|"internal": false,)"},
      {"address by DHCP", R"({"name":"mv","plugins":[{"type":"macvlan","master":"eth0","ipam":{"type":"dhcp"}}]})",
       "error: only host-local address management is served"},
      {"another driver", R"({"name":"iv","plugins":[{"type":"ipvlan","master":"eth0"}]})",
       "error: driver \"ipvlan\" is not served"},
      {"no subnet", R"({"name":"n","plugins":[{"type":"bridge","bridge":"b","ipam":{"type":"host-local"}}]})",
       "error: no subnet"},
      {"a label that is no text",
       R"({"args":{"podman_labels":{"a":1}},"name":"l","plugins":[{"type":"bridge","bridge":"b","ipam":{"type":"host-local",
         "ranges":[[{"subnet":"10.1.0.0/24"}]]}}]})",
       "error: podman_labels \"a\" is not a text"},
      // Members of another kind are refused like missing ones, not thrown on.
      {"a driver that is no text", R"({"name":"t","plugins":[{"type":6,"bridge":"b"}]})",
       "error: driver \"\" is not served"},
      {"an address management that is no text",
       R"({"name":"mv","plugins":[{"type":"macvlan","master":"eth0","ipam":{"type":6}}]})",
       "error: only host-local address management is served"},
      {"a gateway flag that is no flag",
       R"({"name":"g","plugins":[{"type":"bridge","bridge":"b","isGateway":"yes","ipam":{"type":"host-local",
         "ranges":[[{"subnet":"10.2.0.0/24"}]]}}]})",
       R"("internal": true,)"},
      {"no name", R"({"plugins":[]})", "error: no network name"},
      {"not JSON", "{", "error: not a JSON object"},
  };
  // Several cases pin the order of the checks: the one without a name also has an empty plugin
  // list, yet the name is what gets reported. The numeric driver reads as "", hence the message
  // with empty quotes, and the isGateway of "yes" is not a boolean, so that network turns out
  // internal.
  for (const auto& c : cases) {
    auto got = NetworkFromCNI(c.conflist, "2027-01-01T00:00:00Z");
    if (c.want.starts_with("error: ")) {
      // Errors are compared whole here, unlike in the MakePlan cases; an unexpected success shows
      // up as "no error".
      EXPECT_EQ(got.ok() ? "no error" : "error: " + got.error().Message(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    for (const auto& want : base::Split(c.want, "|")) EXPECT_TRUE(base::Contains(*got, want)) << c.name << ": " << *got;
  }
}

// Covers the three outcomes side by side: a definition that converts, one that is refused, and one
// whose .json exists already. The second run then shows that the result is stable.
TEST(MigrateCNINetworks, MovesEachDefinitionOnceAndLeavesWhatCannotMove) {
  fs::path dir = fs::temp_directory_path() / ("norvakd-migrate-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, since stray definitions
  // would change the returned list.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The stream is a temporary, closed at the end of the statement, so the content is on disk
  // before the migration reads it.
  auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; };
  write("kept.conflist", R"({"name":"kept","plugins":[{"type":"bridge","bridge":"cni-podman1","isGateway":true,
    "ipam":{"type":"host-local","ranges":[[{"subnet":"10.89.0.0/24","gateway":"10.89.0.1"}]]}}]})");
  // Host-local addresses are required, so this DHCP network is the one that must stay behind.
  write("dhcp.conflist", R"({"name":"dhcp","plugins":[{"type":"macvlan","master":"eth0","ipam":{"type":"dhcp"}}]})");
  // A network the present backend already has keeps its own definition.
  write("both.conflist", R"({"name":"both","plugins":[]})");
  write("both.json", "{\"name\":\"both\"}\n");
  auto left = MigrateCNINetworks(dir.string());
  // One line, made of the file name and the converter's message; neither of the two moved networks
  // may add one.
  EXPECT_EQ((std::vector<std::string>{"dhcp.conflist: only host-local address management is served"}), left);
  EXPECT_TRUE(base::Contains(readFile(dir / "kept.json"), R"("network_interface": "cni-podman1")"));
  EXPECT_EQ("{\"name\":\"both\"}\n", readFile(dir / "both.json"));
  for (const char* gone : {"kept.conflist", "both.conflist"}) EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  // The refused definition keeps its own name, while the moved ones remain as renamed copies
  // rather than being deleted.
  for (const char* kept : {"kept.conflist.migrated", "both.conflist.migrated", "dhcp.conflist"}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
  // A second start finds nothing more to move: a network removed since does not come back.
  fs::remove(dir / "kept.json");
  // The refused network is reported again with the same text, because its file is tried at every
  // run. Deleting kept.json stands for removing the network: its renamed definition no longer
  // matches, so the file must not reappear.
  EXPECT_EQ(left, MigrateCNINetworks(dir.string()));
  EXPECT_FALSE(fs::exists(dir / "kept.json"));
  fs::remove_all(dir);
}

// The real service behind the stand-in, reached over a socket handed to it by activation.
TEST(Norvakd, ServesTheEngineAPIOnAnActivatedSocket) {
  // Root is needed for the mounts and networks the service makes.
  if (base::LookPath("podman").ok() == false || ::getuid() != 0) GTEST_SKIP() << "needs podman and root";
  fs::path dir = fs::temp_directory_path() / ("norvakd-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // A socket path has to fit in sun_path, which is 108 bytes on Linux, so the name is kept short.
  std::string sock = (dir / "e.sock").string();
  int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure was zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(0, ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  // Listening before the daemon starts lets early connections queue until the service accepts
  // them, instead of being refused.
  ASSERT_EQ(0, ::listen(l, 16));

  // A network the engine made with its former backend.
  fs::create_directories(dir / "root/networks");
  // This folder is the data root given below plus "/networks", where the plan places its
  // definitions. The file has to be there before the start for the daemon to move it.
  std::ofstream(dir / "root/networks/old.conflist")
      << R"({"cniVersion":"0.4.0","name":"old","plugins":[{"type":"bridge","bridge":"cni-podman7","isGateway":true,
           "ipMasq":true,"ipam":{"type":"host-local","ranges":[[{"subnet":"10.77.0.0/24","gateway":"10.77.0.1"}]]}}]})";

  // No --host is given, so the plan adds no address and podman has to take the handed-over socket.
  // All folders lie under dir, which keeps the test away from the machine's own podman storage.
  base::Command d(NORVAKD_PATH, {"--data-root", (dir / "root").string(), "--exec-root", (dir / "run").string(),
                                 "--pidfile", (dir / "pid").string()});
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "NORVAKD_STATE_DIR=" + (dir / "state").string()};
  d.Env = env;
  d.ExtraFiles = {l};
  d.ListenFds = true;
  // Collects the daemon's standard error, to be shown when a network check below fails.
  std::string log;
  d.Stderr = base::Stdio::Capture(&log);
  // An error value is true on failure, so false means the process was started; it says nothing yet
  // about the service answering.
  ASSERT_FALSE(d.Start());
  std::string answer;
  (void)testmain::WaitUntil([&] {
    base::Command curl("curl", {"-s", "--max-time", "5", "--unix-socket", sock, "http://engine/_ping"});
    // Keeps the last answer outside the lambda, so the check after the wait can show what came
    // back if "OK" never did.
    return (answer = curl.Output().first) == "OK";
  });
  // EXPECT rather than ASSERT from here on: a failed check must not leave the test early, or the
  // daemon would keep running and its folder would stay.
  EXPECT_EQ("OK", answer);
  EXPECT_TRUE(fs::exists(dir / "pid"));
  base::Command create("curl", {"-s", "--max-time", "30", "--unix-socket", sock, "-H", "Content-Type: application/json",
                                "--data-binary", R"({"Name":"kept"})", "http://engine/networks/create"});
  auto [made, createErr] = create.Output();
  EXPECT_FALSE(createErr) << made;
  // The file's place proves that the service read the generated containers.conf, which is what
  // names this folder.
  EXPECT_TRUE(fs::exists(dir / "root/networks/kept.json")) << made;
  // Asks podman's own API for the old network, so the answer shows that the service loaded the
  // migrated definition and not merely that a file was written.
  base::Command old("curl", {"-s", "--max-time", "30", "--unix-socket", sock, "http://engine/v4.0.0/libpod/networks/old/json"});
  auto [inspected, oldErr] = old.Output();
  EXPECT_FALSE(oldErr) << inspected;
  // The API answers in compact JSON, so there is no blank after the colons, unlike in the
  // definition files.
  for (const char* want : {R"("network_interface":"cni-podman7")", R"("subnet":"10.77.0.0/24")", R"("dns_enabled":true)"}) {
    EXPECT_TRUE(base::Contains(inspected, want)) << want << " in " << inspected << log;
  }
  // The mask keeps the nine permission bits; only the owner may read or write the file.
  EXPECT_EQ(0600u, static_cast<unsigned>(fs::status(dir / "state/containers.conf").permissions()) & 0777);
  ::kill(d.Pid(), SIGTERM);
  // The process was ended by a signal, so its exit may count as an error and is not checked.
  // Waiting still matters: the folder must not be removed while the service is using it.
  d.Wait().IgnoreError();
  ::close(l);
  // Plain deletion could meet storage still mounted under the folder, so the daemon's own cleanup
  // is used and tested at once; false means that it returned no error.
  EXPECT_FALSE(RemoveEngineFolder(dir.string()));
}

}  // namespace
}  // namespace norvak::standins::norvakd
