// The product as a user runs it: a container's published port answers on the host, host
// folders bound into containers are shared both ways, also folders made after the start and in
// the gRPC-FUSE mode, and requests end when the VM services do not run.
#include "tests/product_test.h"

#include <gtest/gtest.h>

#include <map>

#include "engineclient/client/client.h"
#include "osmason/pkg/common/vmpaths/vmlinks.h"

namespace norvak::producttest {
namespace {

TEST_F(ProductE2ETest, APublishedPortAnswersOnTheHost) {
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host_)});
  ASSERT_TRUE(client.ok());
  auto createWeb = [&](const std::string& name, int port) { return createWebServer(**client, name, port); };

  // A host port taken on the host refuses the start, before the engine starts anything.
  {
    auto [taken, takenPort] = bindAnyPort();
    ASSERT_GT(takenPort, 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    std::string busy = createWeb("busy", takenPort);
    base::Error refused = (*client)->ContainerStart(kBg, busy, {});
    ::close(taken);
    EXPECT_TRUE(base::Contains(refused.Message(), "Ports are not available")) << refused.Message();
    auto inspected = (*client)->ContainerInspect(kBg, busy);
    ASSERT_TRUE(inspected.ok()) << inspected.error().Message();
    EXPECT_FALSE(inspected->ContainerJSONBase->State->Running);
  }

  const int port = freePort();
  ASSERT_GT(port, 0);
  std::string web = createWeb("web", port);
  ASSERT_FALSE(web.empty());
  ASSERT_FALSE((*client)->ContainerStart(kBg, web, {}));

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string got;
  EXPECT_TRUE(await([&] {
    got = curlURL(url).first;
    return got == kPage;
  })) << got << "\n" << output();
  // The backend's port routes list what the product published.
  {
    base::Command list("curl", {"-sS", "-m", "120", "--unix-socket", dir_ + "/pipes/norvakBackendApiServer",
                                "http://ipc/forwards/list"});
    auto [listed, listErr] = list.Output();
    ASSERT_FALSE(listErr) << listErr.Message();
    EXPECT_TRUE(base::Contains(listed, "\"out_port\":" + std::to_string(port))) << listed;
  }

  // A stopped container's port is closed on the host.
  ASSERT_FALSE((*client)->ContainerStop(kBg, web, {}));
  EXPECT_TRUE(await([&] { return curlURL(url).second; })) << "still answering on " << url;

  // Started again, it answers again; the product's stop then takes the port down with it.
  ASSERT_FALSE((*client)->ContainerStart(kBg, web, {}));
  EXPECT_TRUE(await([&] { return curlURL(url).first == kPage; })) << output();
  stopProduct();
  EXPECT_TRUE(curlURL(url).second) << "still answering on " << url;
}

TEST_F(ProductE2ETest, AHostFolderBoundIntoAContainerIsSharedBothWays) {
  // The user's folder on drive C, named the way a Windows client names it.
  const std::string site = drives() + "/c/Users/me/site";
  fs::create_directories(site);
  std::ofstream(site + "/index.html") << "from the host folder\n";
  std::ofstream(drives() + "/c/Users/me/private.txt") << "not shared\n";
  fs::create_directories(root_ + "/.config/Norvak");
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "filesharingDirectories": ["C:\\Users\\me\\site"]})";
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host_)});
  ASSERT_TRUE(client.ok());

  const int port = freePort();
  ASSERT_GT(port, 0);
  std::string web = createWebServer(**client, "site", port, {"C:\\Users\\me\\site:/www", "C:\\Users\\me\\site:/ro:ro"});
  ASSERT_FALSE(web.empty());
  ASSERT_FALSE((*client)->ContainerStart(kBg, web, {}));
  // The engine was given the folder's path in the VM; the client is shown its own.
  auto inspected = (*client)->ContainerInspect(kBg, web);
  ASSERT_TRUE(inspected.ok()) << inspected.error().Message();
  ASSERT_TRUE(inspected->Mounts.has_value());
  ASSERT_EQ(inspected->Mounts->size(), 2u);
  for (const auto& m : *inspected->Mounts) EXPECT_EQ(m.Source, "C:\\Users\\me\\site") << m.Destination;

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string got;
  EXPECT_TRUE(await([&] {
    got = curlURL(url).first;
    return got == "from the host folder\n";
  })) << got << "\n" << output();

  // A change made on the host is what the container serves next.
  std::ofstream(site + "/index.html", std::ios::trunc) << "changed on the host\n";
  EXPECT_TRUE(await([&] {
    got = curlURL(url).first;
    return got == "changed on the host\n";
  })) << got;

  // The engine's start has brought the bind-mount file server up: it serves the folders the
  // user shares to the VM's file-sharing mounts, and nothing else.
  EXPECT_EQ(readThroughFileServer("c/Users/me/site/index.html"), std::make_pair(std::string("changed on the host\n"), 0));
  EXPECT_EQ(readThroughFileServer("c/Users/me/private.txt"), std::make_pair(std::string(), EPERM));

  // A file written inside lands in the host folder; the read-only bind of the same folder
  // refuses writes.
  EXPECT_EQ(execIn(**client, web, "echo written inside > /www/inside.txt; echo no > /ro/refused.txt 2>/dev/null || echo refused"),
            "refused\n");
  EXPECT_EQ(readFile(site + "/inside.txt"), "written inside\n");
  EXPECT_FALSE(fs::exists(site + "/refused.txt"));
  EXPECT_EQ(curlURL(url + "inside.txt").first, "written inside\n");

  stopProduct();
  // The product's stop takes the container down, never the user's files.
  EXPECT_EQ(readFile(site + "/index.html"), "changed on the host\n");
  EXPECT_EQ(readFile(site + "/inside.txt"), "written inside\n");
}

// Binds reach the VM through WSL's own drive mounts, or with gRPC FUSE through the host file
// server and init's share at /host_mnt, which the volume sharer tells of each started
// container's binds so that host changes reach the container.
class ProductBindModes : public ProductE2ETest, public ::testing::WithParamInterface<bool> {};

TEST_P(ProductBindModes, FoldersMadeAfterTheStartAreSharedBothWays) {
  const bool grpcfuse = GetParam();
  // A fresh machine: no drives folder; the start makes drive C:.
  if (grpcfuse) {
    fs::create_directories(root_ + "/.config/Norvak");
    std::ofstream(root_ + "/.config/Norvak/settings-store.json")
        << R"({"SettingsVersion": 42, "wslEnableGrpcfuse": true, "filesharingDirectories": ["C:\\Users\\me"]})";
  }
  startProduct();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(fs::is_directory(drives() + "/c"));
  importBusybox();
  if (HasFatalFailure()) return;
  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host_)});
  ASSERT_TRUE(client.ok());

  // The user makes the site's folder while the product runs; the second bind names a folder
  // that does not exist at all, which is made on the host.
  const std::string site = drives() + "/c/Users/me/site", fresh = drives() + "/c/Users/me/fresh";
  fs::create_directories(site);
  std::ofstream(site + "/index.html") << "made after the start\n";
  const int port = freePort();
  ASSERT_GT(port, 0);
  // The machine's own inotifywait, with the libraries it loads, for a watcher in the container.
  const std::string tools = drives() + "/c/Users/me/tools";
  fs::create_directories(tools);
  {
    base::Command ldd("ldd", {"/usr/bin/inotifywait"});
    auto [listed, lddErr] = ldd.Output();
    ASSERT_FALSE(lddErr) << lddErr.Message();
    fs::copy_file("/usr/bin/inotifywait", tools + "/inotifywait");
    for (const auto& line : base::Split(listed, "\n")) {
      for (const auto& field : base::Fields(line))
        if (field.starts_with("/")) fs::copy_file(field, tools + "/" + fs::path(field).filename().string(), fs::copy_options::skip_existing);
    }
  }
  std::string web = createWebServer(**client, "later", port,
                                    {"C:\\Users\\me\\site:/www", "C:\\Users\\me\\fresh:/fresh", "C:\\Users\\me\\tools:/tools:ro"});
  ASSERT_FALSE(web.empty());
  ASSERT_FALSE((*client)->ContainerStart(kBg, web, {}));
  EXPECT_TRUE(fs::is_directory(fresh));
  // With the file server, the started container's host binds are registered with it.
  {
    std::vector<std::string> want;
    if (grpcfuse)
      want = {web + R"( C:\Users\me\fresh=/fresh)", web + R"( C:\Users\me\site=/www)", web + R"( C:\Users\me\tools=/tools)"};
    EXPECT_EQ(fileServerRegistrations(), want);
  }
  // The bind took the mode's way into the VM.
  const std::string fstype = execIn(**client, web, "awk '$2==\"/www\" {print $3}' /proc/mounts");
  EXPECT_EQ(fstype == "fuse.grpcfuse\n", grpcfuse) << fstype;

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string got;
  EXPECT_TRUE(await([&] {
    got = curlURL(url).first;
    return got == "made after the start\n";
  })) << got << "\n" << output();
  // A watcher in the container, on the bound folder.
  EXPECT_EQ(execIn(**client, web,
                   "mkdir -p /tmp && setsid /tools/ld-linux-x86-64.so.2 --library-path /tools /tools/inotifywait -m -e modify,create,delete "
                   "--format '%e %f' /www </dev/null >/tmp/events 2>/tmp/watching & echo started"),
            "started\n");
  EXPECT_TRUE(await([&] { return base::Contains(execIn(**client, web, "cat /tmp/watching"), "Watches established"); }))
      << execIn(**client, web, "cat /tmp/watching");
  // A change made on the host is what the container sees and serves next: with the file
  // server, the VM keeps what it read for an hour unless the host's watcher, which the
  // container's registration started, tells it of the change.
  std::ofstream(site + "/index.html", std::ios::trunc) << "changed on the host, and longer\n";
  EXPECT_TRUE(await([&] {
    got = execIn(**client, web, "ls -ln /www/index.html | awk '{print $5}'");
    return got == "32\n";
  })) << got;
  EXPECT_TRUE(await([&] {
    got = curlURL(url).first;
    return got == "changed on the host, and longer\n";
  })) << got;
  // The watcher saw the host's write, and sees its creation and removal of a file.
  std::ofstream(site + "/made-on-the-host") << "new\n";
  std::string events;
  EXPECT_TRUE(await([&] { return base::Contains(events = execIn(**client, web, "cat /tmp/events"), "CREATE made-on-the-host\n"); }))
      << events;
  fs::remove(site + "/made-on-the-host");
  EXPECT_TRUE(await([&] { return base::Contains(events = execIn(**client, web, "cat /tmp/events"), "DELETE made-on-the-host\n"); }))
      << events;
  EXPECT_TRUE(base::Contains(events, "MODIFY index.html\n")) << events;
  EXPECT_EQ(execIn(**client, web, "echo from the container > /www/inside.txt; echo into the fresh folder > /fresh/file; echo done"),
            "done\n");
  EXPECT_EQ(readFile(site + "/inside.txt"), "from the container\n");
  EXPECT_EQ(readFile(fresh + "/file"), "into the fresh folder\n");
  EXPECT_EQ(curlURL(url + "inside.txt").first, "from the container\n");
  // A chmod inside is what the container is shown afterwards; the host keeps whether the file
  // may be written.
  EXPECT_EQ(execIn(**client, web, "chmod 600 /www/inside.txt && stat -c %a /www/inside.txt"), "600\n");
  EXPECT_EQ(execIn(**client, web, "chmod 444 /www/inside.txt && stat -c %a /www/inside.txt"), "444\n");
  EXPECT_EQ(fs::status(site + "/inside.txt").permissions() & fs::perms::owner_write, fs::perms::none);

  stopProduct();
  EXPECT_EQ(readFile(site + "/inside.txt"), "from the container\n");
  EXPECT_EQ(readFile(fresh + "/file"), "into the fresh folder\n");
}

INSTANTIATE_TEST_SUITE_P(, ProductBindModes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "HostFileServer" : "DriveMounts"; });

// The VM's init: PID 1 of a PID namespace made inside the distribution's, where kindling starts it.
pid_t vmInitOf(pid_t distro) {
  auto status = [](pid_t pid, const std::string& name) {
    for (const auto& line : base::Split(readFile("/proc/" + std::to_string(pid) + "/status"), "\n"))
      if (line.starts_with(name + ":")) return base::Fields(line.substr(name.size() + 1));
    return std::vector<std::string>{};
  };
  auto pidNS = [](pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec).string();
  };
  const std::string distroNS = pidNS(distro);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const pid_t pid = atoi(entry.path().filename().c_str());
    if (pid <= 0 || pid == distro || readFile("/proc/" + std::to_string(pid) + "/comm") != "init\n") continue;
    const auto ns = status(pid, "NSpid");
    const auto parent = status(pid, "PPid");
    if (ns.empty() || ns.back() != "1" || parent.empty()) continue;
    if (!distroNS.empty() && pidNS(atoi(parent[0].c_str())) == distroNS) return pid;
  }
  return 0;
}

// In the gRPC FUSE mode a drive folder reaches the engine only once it is shared, whichever
// form and route names it; the user (here: the UI's user, who declines every sharing question)
// is asked about the folder the path reaches, and nothing is made on the host before the answer.
TEST_F(ProductE2ETest, InTheGrpcfuseModeEveryBindOfADriveFolderIsApproved) {
  fs::create_directories(drives() + "/c/Users/me/site");
  fs::create_directories(drives() + "/c/Users/me/private");
  std::ofstream(drives() + "/c/Users/me/private/secret.txt") << "not shared\n";
  fs::create_directories(root_ + "/.config/Norvak");
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "wslEnableGrpcfuse": true, "filesharingDirectories": ["C:\\Users\\me\\site"]})";
  startProduct({"NORVAK_STANDIN_SHARE_ANSWER=No"});
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;

  const std::string image = "\"" + kImage + "\"";
  const std::string privateDir = R"(C:\Users\me\private)";
  const std::string me = R"(C:\Users\me)";
  struct Case {
    std::string path, body, refusal;
  };
  const Case cases[] = {
      {"/v1.41/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["/run/desktop/mnt/host/c/Users/me/private:/x"]}})", privateDir},
      {"/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["/mnt/host/c/Users/me/private/:/x:ro"]}})", privateDir},
      {"/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Mounts":[{"Type":"bind","Source":"/mnt/host/c/Users/me/site/../private","Target":"/x"}]}})", privateDir},
      {"/v4.0.0/libpod/containers/create", R"({"image":)" + image + R"(,"mounts":[{"destination":"/x","type":"bind","source":"/mnt/host/c/Users/me/private"}]})", privateDir},
      {"/volumes/create", R"({"Name":"v1","DriverOpts":{"type":"none","o":"bind","device":"/mnt/host/c/Users/me/private"}})", privateDir},
      {"/v4.0.0/libpod/volumes/create", R"({"Name":"v2","Options":{"o":"bind","device":"/run/desktop/mnt/host/c/Users/me/private"}})", privateDir},
      // The VM's links and ".." are followed as the VM follows them, in every form and version:
      // /var/run is /run, which holds WSL's own mount of every drive.
      {"/v1.24/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["/var/run/desktop/mnt/host/c/Users/me:/x"]}})", me},
      {"/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["//var//run/../run/desktop/mnt/host/c/Users/me/site/..:/x"]}})", me},
      {"/v1.41/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["/var/run/../host_mnt/c/Users/me/.:/x"]}})", me},
      {"/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["/var/run/desktop/mnt/host/C/Users/me./site/..:/x"]}})", me},
      {"/v1.43/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Mounts":[{"Type":"bind","Source":"/var/run/desktop/mnt/host/c/Users/me","Target":"/x"}]}})", me},
      {"/v1.41/volumes/create", R"({"Name":"v3","Driver":"local","DriverOpts":{"type":"none","o":"bind","device":"/var/run/desktop/mnt/host/c/Users/me"}})", me},
      {"/v5.0.0/libpod/containers/create", R"({"image":)" + image + R"(,"mounts":[{"destination":"/x","type":"bind","source":"/var/run/desktop/mnt/host/c/Users/me"}]})", me},
      {"/libpod/containers/create", R"({"image":)" + image + R"(,"mounts":[{"destination":"/x","type":"bind","source":"/var/lib/../run/desktop/mnt/host/c/Users/me"}]})", me},
      // Names as Windows reads them, and no folder made while the question is open.
      {"/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["C:\\Users\\me.\\new:/x"]}})", R"(C:\Users\me\new)"},
      {"/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["C:\\Users\\me \\new:/x"]}})", R"(C:\Users\me\new)"},
  };
  for (const auto& c : cases) {
    std::string got = postEngine(c.path, c.body);
    // The engine's own API answers its errors as JSON, the compatible one as text.
    const std::string text = "user declined directory sharing " + c.refusal;
    const bool libpod = base::Contains(c.path, "/libpod/");
    const std::string said = libpod ? "\"message\":\"" + base::ReplaceAll(text, "\\", "\\\\") + "\"" : text + "\n\n500";
    EXPECT_TRUE(libpod ? base::Contains(got, said) && base::HasSuffix(got, "\n\n500") : base::HasSuffix(got, said))
        << c.body << "\n" << got;
  }
  EXPECT_FALSE(fs::exists(drives() + "/c/Users/me/new"));
  EXPECT_FALSE(fs::exists(drives() + "/c/Users/me."));
  EXPECT_FALSE(fs::exists(drives() + "/c/Users/me "));
  // A folder that holds the drives reaches all of them, and a process's view of the VM's tree
  // reaches everything in it.
  const std::pair<std::string, std::string> wholes[] = {
      {"/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["/:/host"]}})"},
      {"/v1.41/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["/var/run:/host"]}})"},
      {"/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Mounts":[{"Type":"bind","Source":"/var/./run/desktop/","Target":"/x"}]}})"},
      {"/v4.0.0/libpod/containers/create", R"({"image":)" + image + R"(,"mounts":[{"destination":"/x","type":"bind","source":"/var/run"}]})"},
  };
  for (const auto& [path, body] : wholes) {
    std::string got = postEngine(path, body);
    EXPECT_TRUE(base::Contains(got, "holds the host's drives")) << body << "\n" << got;
  }
  const std::pair<std::string, std::string> views[] = {
      {"/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["/proc/self/root/run/desktop/mnt/host/c/Users/me:/x"]}})"},
      {"/v1.41/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["/proc/1/root:/x"]}})"},
      {"/volumes/create", R"({"Name":"v4","Driver":"local","DriverOpts":{"type":"none","o":"bind","device":"/proc/self/root/run/desktop/mnt/host/c/Users/me/site"}})"},
      {"/v4.0.0/libpod/containers/create", R"({"image":)" + image + R"(,"mounts":[{"destination":"/x","type":"bind","source":"/dev/fd/3"}]})"},
  };
  for (const auto& [path, body] : views) {
    std::string got = postEngine(path, body);
    EXPECT_TRUE(base::Contains(got, "is a process's view of the VM's files")) << body << "\n" << got;
  }
  // Nothing of it reached the engine.
  EXPECT_EQ(curl("/containers/json?all=1").first, "[]\n");
  EXPECT_FALSE(base::Contains(curl("/volumes").first, "\"v1\"")) << curl("/volumes").first;
  EXPECT_FALSE(base::Contains(curl("/volumes").first, "\"v2\""));
  for (const char* v : {"\"v3\"", "\"v4\""}) EXPECT_FALSE(base::Contains(curl("/volumes").first, v)) << v;

  // A path through the links that stays in the share reaches the shared folder itself.
  std::ofstream(drives() + "/c/Users/me/site/marker") << "in the share\n";
  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host_)});
  ASSERT_TRUE(client.ok());
  const int port = freePort();
  ASSERT_GT(port, 0);
  std::string web = createWebServer(**client, "linked", port, {"/var/run/desktop/mnt/host/c/Users/me/site/sub/..:/www"});
  ASSERT_FALSE(web.empty());
  ASSERT_FALSE((*client)->ContainerStart(kBg, web, {}));
  EXPECT_EQ(execIn(**client, web, "cat /www/marker"), "in the share\n");

  // A link a container makes in a place of the VM it was given leads where the host cannot
  // see: the VM refuses a bind through it, in every form.
  const int plantPort = freePort();
  ASSERT_GT(plantPort, 0);
  std::string planter = createWebServer(**client, "planter", plantPort, {"/tmp:/vmtmp"});
  ASSERT_FALSE(planter.empty());
  ASSERT_FALSE((*client)->ContainerStart(kBg, planter, {}));
  EXPECT_EQ(execIn(**client, planter, "ln -s /run/desktop/mnt/host/c/Users/me /vmtmp/esc && echo planted"), "planted\n");
  const std::pair<std::string, std::string> planted[] = {
      {"/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Binds":["/tmp/esc/private:/x"]}})"},
      {"/v1.41/containers/create", R"({"Image":)" + image + R"(,"HostConfig":{"Mounts":[{"Type":"bind","Source":"/var/run/../tmp/esc/private","Target":"/x"}]}})"},
      {"/v4.0.0/libpod/containers/create", R"({"image":)" + image + R"(,"mounts":[{"destination":"/x","type":"bind","source":"/tmp/esc/private"}]})"},
      {"/volumes/create", R"({"Name":"v5","DriverOpts":{"type":"none","o":"bind","device":"/tmp/esc"}})"},
  };
  for (const auto& [path, body] : planted) {
    std::string got = postEngine(path, body);
    EXPECT_TRUE(base::Contains(got, "leads through a link made in the VM")) << body << "\n" << got;
  }
  EXPECT_FALSE(base::Contains(curl("/volumes").first, "\"v5\""));

  // A link put in place between a container's create and its start: the engine resolves the
  // source only as it mounts it, so the start is judged again, through both APIs.
  EXPECT_EQ(execIn(**client, planter, "mkdir -p /vmtmp/late/private /vmtmp/later/private && echo made"), "made\n");
  const std::pair<std::string, std::string> creates[] = {
      {"/v1.41/containers/create?name=late",
       R"({"Image":)" + image + R"(,"Cmd":["sleep","600"],"HostConfig":{"Binds":["/tmp/late/private:/x"]}})"},
      {"/v4.0.0/libpod/containers/create",
       R"({"name":"later","image":)" + image + R"(,"command":["sleep","600"],"mounts":[{"destination":"/x","type":"bind","source":"/tmp/later/private"}]})"},
  };
  std::vector<std::string> late;
  for (const auto& [path, body] : creates) {
    std::string got = postEngine(path, body);
    const size_t at = got.find("\"Id\":\"");
    ASSERT_NE(at, std::string::npos) << body << "\n" << got;
    late.push_back(got.substr(at + 6, got.find('"', at + 6) - at - 6));
  }
  EXPECT_EQ(execIn(**client, planter,
                   "rm -r /vmtmp/late /vmtmp/later && ln -s /run/desktop/mnt/host/c/Users/me /vmtmp/late && "
                   "ln -s /run/desktop/mnt/host/c/Users/me /vmtmp/later && echo swapped"),
            "swapped\n");
  const std::string starts[] = {"/v1.41/containers/" + late[0] + "/start", "/v4.0.0/libpod/containers/" + late[1] + "/start"};
  for (size_t i = 0; i < late.size(); i++) {
    std::string got = postEngine(starts[i], "");
    EXPECT_TRUE(base::Contains(got, "leads through a link made in the VM")) << starts[i] << "\n" << got;
    EXPECT_TRUE(base::Contains(curl("/containers/" + late[i] + "/json").first, "\"Running\":false")) << late[i];
  }
  // The same for a local volume that binds its device: the engine mounts the device at the start.
  EXPECT_EQ(execIn(**client, planter, "mkdir -p /vmtmp/latevol && echo made"), "made\n");
  ASSERT_TRUE(base::Contains(
      postEngine("/volumes/create", R"({"Name":"v6","DriverOpts":{"type":"none","o":"bind","device":"/tmp/latevol"}})"),
      "\"v6\""));
  std::string got = postEngine("/v1.41/containers/create?name=latevol",
                               R"({"Image":)" + image + R"(,"Cmd":["sleep","600"],"HostConfig":{"Binds":["v6:/x"]}})");
  const size_t at = got.find("\"Id\":\"");
  ASSERT_NE(at, std::string::npos) << got;
  const std::string latevol = got.substr(at + 6, got.find('"', at + 6) - at - 6);
  EXPECT_EQ(execIn(**client, planter, "rmdir /vmtmp/latevol && ln -s /run/desktop/mnt/host/c/Users/me /vmtmp/latevol && echo swapped"),
            "swapped\n");
  got = postEngine("/containers/" + latevol + "/start", "");
  EXPECT_TRUE(base::Contains(got, "leads through a link made in the VM")) << got;
  EXPECT_TRUE(base::Contains(curl("/containers/" + latevol + "/json").first, "\"Running\":false"));

  // The links the sources are judged through are the VM's own: init made /var/run, and the
  // VM's tree holds no link the table lacks at the places a source names.
  const pid_t init = vmInitOf(vm_);
  ASSERT_GT(init, 0);
  const std::string vmRoot = "/proc/" + std::to_string(init) + "/root";
  std::map<std::string, std::string> table;
  for (const auto& l : osmason::common::vmpaths::VMLinks()) table[std::string(l.path)] = std::string(l.target);
  {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(vmRoot + "/var/run", ec).string(), table.at("/var/run")) << ec.message();
  }
  for (const std::string dir : {"/", "/var/", "/run/", "/run/desktop/", "/run/desktop/mnt/"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(vmRoot + dir, ec)) {
      if (!entry.is_symlink()) continue;
      const std::string path = dir + entry.path().filename().string();
      auto known = table.find(path);
      EXPECT_TRUE(known != table.end() && known->second == fs::read_symlink(entry.path()).string())
          << path << " -> " << fs::read_symlink(entry.path()).string();
    }
    EXPECT_TRUE(!ec || ec == std::errc::no_such_file_or_directory) << dir << ": " << ec.message();
  }
  stopProduct();
}

// In the WSL 2 mode without gRPC FUSE: the backend tells the engine's real state, a settings
// change answers once stored although no lifecycle server runs in the VM, and a bind of another
// distribution's folder is refused at once when the cross-distribution service does not run.
TEST_F(ProductE2ETest, RequestsEndWhenTheVMServicesDoNotRun) {
  startProduct();
  if (HasFatalFailure()) return;
  auto backend = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-sS", "--max-time", "60", "-w", "\n%{http_code}", "--unix-socket",
                                    dir_ + "/pipes/norvakBackendApiServer"};
    all.insert(all.end(), args.begin(), args.end());
    base::Command c("curl", all);
    return c.Output().first;
  };
  std::string state;
  EXPECT_TRUE(await([&] {
    state = backend({"http://ipc/backend/state"});
    return base::Contains(state, R"("norvak":"running")") && base::Contains(state, R"("state":"running")");
  })) << state;

  const auto posted = std::chrono::steady_clock::now();
  std::string changed = backend({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                 R"({"autoStart":true})", "http://ipc/app/settings"});
  EXPECT_TRUE(base::HasSuffix(changed, "\n200")) << changed;
  EXPECT_LT(std::chrono::steady_clock::now() - posted, std::chrono::seconds(30)) << changed;
  const std::string stored = readFile(root_ + "/.config/Norvak/settings-store.json");
  EXPECT_TRUE(base::Contains(base::ReplaceAll(stored, " ", ""), R"("AutoStart":true)")) << stored;

  importBusybox();
  if (HasFatalFailure()) return;
  std::string refused = postEngine("/containers/create", R"({"Image":")" + kImage +
                                                             R"(","HostConfig":{"Binds":["\\\\wsl$\\Ubuntu\\home\\me:/x"]}})");
  EXPECT_TRUE(base::Contains(refused, "mounting /home/me of the WSL distribution Ubuntu")) << refused;
  EXPECT_TRUE(base::HasSuffix(refused, "\n500")) << refused;
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
