#include "engineclient/enginetest/engine.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/json_any.h"
#include "base/json_path.h"
#include "base/strings.h"
#include "platform/conn.h"

extern char** environ;

namespace norvak::engineclient::enginetest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "podman";
// Engines of parallel tests share the machine's firewall chains and cgroup parents; the last
// one to stop removes them. Each running engine holds this lock shared.
constexpr const char* kSharedLock = "/tmp/norvak-enginetest.lock";

constexpr const char* kDirPrefix = "norvak-engine-";
// Held exclusively by the engine that owns the folder, for as long as it runs.
constexpr const char* kOwnerLock = "owner.lock";
// Machine-wide: podman's network definitions and the name server's per-network files.
constexpr const char* kNetworksDir = "/etc/containers/networks";
constexpr const char* kNameServerDir = "/run/containers/networks/aardvark-dns";
// Where the engine mounts its containers' network namespaces.
constexpr const char* kNetnsDir = "/run/netns/";
// The folder's storage driver, written before its engine starts: the removal of a folder left by
// a killed test must open its storage with the driver that made it.
constexpr const char* kStorageFile = "storage";

base::Result<std::string> MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / (std::string(kDirPrefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Errno(errno);
  return tmpl;
}

// The engine's helpers for exec sessions can outlive `rm --all`: every process whose command
// line names the engine's folder is ended by its pid.
void KillProcessesOf(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with plain system calls: a process ending meanwhile makes the read fail (ESRCH),
    // which the stream library would throw for.
    int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmdline;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmdline.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (cmdline.find(dir + "/") != std::string::npos) ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
  }
}

// What the engine mounted under the folder (a container's shm, when its removal failed) keeps
// the folder from going: each mount is detached, deepest first, before the folder is removed.
void RemoveTree(const std::string& dir) {
  std::vector<std::string> mounts;
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    auto f = base::Fields(line);
    if (f.size() > 4 && base::HasPrefix(f[4], dir + "/")) mounts.push_back(f[4]);
  }
  std::sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
  // A helper killed just before may still be finishing a write into the folder: a removal that
  // meets what it made is done again, a bounded number of times.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!fs::exists(fs::symlink_status(dir, ec))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

base::Result<std::string> RunCommand(const std::string& name, const std::vector<std::string>& args,
                                     const std::optional<std::vector<std::string>>& env = std::nullopt) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
  base::Command cmd(ctx, name, args);
  cmd.Env = env;
  std::string err_text;
  cmd.Stderr = base::Stdio::Capture(&err_text);
  auto [out, err] = cmd.Output();
  cancel();
  if (err) return base::Wrap(err, name + " " + base::Join(args, " ") + ": " + err_text);
  return out;
}

// Removes the firewall chains and the bridge the engine's networks created, and the empty
// cgroup parents of its containers.
void CleanSharedLeftovers() {
  for (const char* table : {"filter", "nat"}) {
    auto listed = RunCommand("iptables", {"-t", table, "-S"});
    if (!listed) continue;  // no firewall here: nothing to remove
    const std::string& rules = *listed;
    std::vector<std::string> chains;
    for (const auto& line : base::Split(rules, "\n")) {
      auto f = base::Fields(line);
      if (f.size() >= 2 && f[0] == "-N" && (base::HasPrefix(f[1], "CNI-") || base::HasPrefix(f[1], "NETAVARK"))) {
        chains.push_back(f[1]);
      }
    }
    // Rules of other chains that jump into them go first, by position (last first, so the
    // positions of the rest hold).
    std::map<std::string, std::vector<int>> jumps;
    std::map<std::string, int> position;
    for (const auto& line : base::Split(rules, "\n")) {
      auto f = base::Fields(line);
      if (f.size() < 2 || f[0] != "-A") continue;
      int pos = ++position[f[1]];
      if (std::find(chains.begin(), chains.end(), f[1]) != chains.end()) continue;
      for (const auto& c : chains) {
        if (base::HasSuffix(line, "-j " + c)) jumps[f[1]].push_back(pos);
      }
    }
    // Best effort, one by one: what another engine's clean-up took first is gone already, and
    // the rest is still worth removing.
    for (const auto& [chain, positions] : jumps) {
      for (auto p = positions.rbegin(); p != positions.rend(); ++p) {
        RunCommand("iptables", {"-t", table, "-D", chain, std::to_string(*p)}).IgnoreError();
      }
    }
    for (const auto& c : chains) RunCommand("iptables", {"-t", table, "-F", c}).IgnoreError();
    for (const auto& c : chains) RunCommand("iptables", {"-t", table, "-X", c}).IgnoreError();
  }
  RunCommand("ip", {"link", "delete", "cni-podman0"}).IgnoreError();  // there is none unless an engine made it
  std::error_code ec;
  for (const auto& controller : fs::directory_iterator("/sys/fs/cgroup", ec)) {
    fs::path parent = controller.path() / "libpod_parent";
    if (!fs::exists(parent, ec)) continue;
    std::vector<fs::path> dirs;
    for (auto it = fs::recursive_directory_iterator(parent, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec)) dirs.push_back(it->path());
    }
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) ::rmdir(d->c_str());
    ::rmdir(parent.c_str());
  }
}

std::string driverName(Storage storage) { return storage == Storage::kOverlay ? "overlay" : "vfs"; }

// Folders made before the file was written hold vfs storage.
std::string driverOf(const std::string& dir) {
  std::string name;
  std::ifstream(dir + "/" + kStorageFile) >> name;
  return name == driverName(Storage::kOverlay) ? name : driverName(Storage::kVfs);
}

std::vector<std::string> GlobalArgsOf(const std::string& dir) {
  return {"--root", dir + "/root", "--runroot", dir + "/runroot", "--tmpdir", dir + "/tmp", "--storage-driver", driverOf(dir)};
}

std::vector<std::string> EnvOf(const std::string& dir) {
  std::vector<std::string> env;
  for (char** p = environ; *p != nullptr; ++p) {
    if (!base::HasPrefix(*p, "CONTAINERS_CONF=") && !base::HasPrefix(*p, "TMPDIR=")) env.emplace_back(*p);
  }
  env.push_back("CONTAINERS_CONF=" + dir + "/containers.conf");
  env.push_back("TMPDIR=" + dir + "/scratch");
  return env;
}

base::Result<std::string> RunEngineOf(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> all = GlobalArgsOf(dir);
  all.insert(all.end(), args.begin(), args.end());
  return RunCommand(kProgram, all, EnvOf(dir));
}

// A container's processes by its cgroup (the engine's cgroupfs manager puts each under
// libpod_parent in every hierarchy): a container killed with its engine may have left
// processes of its own, which name nothing of the engine's folder.
void KillContainerProcesses(const std::string& id) {
  std::error_code ec;
  for (const auto& hierarchy : fs::directory_iterator("/sys/fs/cgroup", ec)) {
    const fs::path group = hierarchy.path() / "libpod_parent" / ("libpod-" + id);
    if (!fs::exists(group, ec)) continue;
    // A process may fork while it is being ended: looked at again until none is left.
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::ifstream procs(group / "cgroup.procs");
      bool any = false;
      for (pid_t pid; procs >> pid;) {
        any = true;
        ::kill(pid, SIGKILL);
      }
      if (!any) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::rmdir(group.c_str());
  }
}

// The network namespace the container's runtime configuration names, when it is one the engine
// made under /run/netns; empty otherwise.
std::string NetworkNamespaceOf(const std::string& containerDir) {
  std::ifstream in(containerDir + "/userdata/config.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = base::json::Any::parse(text, nullptr, false);
  const auto& namespaces = base::json::At(doc, {"linux", "namespaces"});
  if (!namespaces.is_array()) return "";
  for (const auto& n : namespaces) {
    if (base::json::TextAt(n, {"type"}) != "network") continue;
    const std::string path = base::json::TextAt(n, {"path"});
    // Only a name of the engine's own below /run/netns is unmounted and removed.
    const std::string name = path.substr(std::min(path.size(), std::string(kNetnsDir).size()));
    if (base::HasPrefix(path, kNetnsDir) && !name.empty() && name.find('/') == std::string::npos && name != "..") {
      return path;
    }
  }
  return "";
}

// Removes every container of the engine's storage, its processes and its network with it. A
// container whose processes ended with its engine's (a run killed whole) is only marked
// "stopping" by the first removal, which fails ("could not be stopped"); the next one removes it.
// What is still left then is taken down by hand: its processes, then its network namespace,
// whose address on the shared bridge would otherwise answer in place of a later container's.
void RemoveContainersOf(const std::string& dir) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (RunEngineOf(dir, {"rm", "--all", "--force", "--time", "0"}).ok()) break;
  }
  std::error_code ec;
  // Each container's runtime configuration is in the storage's own folder of containers.
  for (const auto& c : fs::directory_iterator(dir + "/root/" + driverOf(dir) + "-containers", ec)) {
    const std::string id = c.path().filename().string();
    if (id.size() != 64 || id.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    KillContainerProcesses(id);
    const std::string netns = NetworkNamespaceOf(c.path().string());
    if (netns.empty()) continue;
    ::umount2(netns.c_str(), MNT_DETACH);
    ::unlink(netns.c_str());
  }
}

// Tests name the networks they make after their process ("kubox-c1234"), and the Compose
// projects they run ("bench-0-1234", whose network is "bench-0-1234_default"): one whose number
// is no running process's was left by a test that was killed.
bool NamedAfterEndedProcess(std::string name) {
  if (name.ends_with("_default")) name.resize(name.size() - std::string_view("_default").size());
  const size_t digits = name.find_last_not_of("0123456789") + 1;
  if (digits == name.size() || name.size() - digits > 9) return false;
  const pid_t pid = static_cast<pid_t>(std::stol(name.substr(digits)));
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A test killed before its engine stopped leaves the engine's service running, its containers
// with their network namespaces and name-server entries, the networks it made and its folder;
// parallel engines then share a name server that still serves the dead networks. Each engine
// holds its folder's owner lock while it runs, so a folder whose lock can be taken is
// abandoned: its containers are removed through its own storage (which tears down their
// networking), then the networks they were on that were named after an ended process, then
// its processes and the folder. The name server's files of networks that no longer exist go
// last, and the name server is told to read its files again.
void RemoveAbandonedEngines() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    const std::string dir = entry.path().string();
    if (!entry.path().filename().string().starts_with(kDirPrefix)) continue;
    const int fd = ::open((dir + "/" + kOwnerLock).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;  // no owner lock: a fixture engine, or one just being made
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;  // its engine runs, or another test is removing it
    }
    std::vector<std::string> networks;
    if (auto listed = RunEngineOf(dir, {"ps", "--all", "--format", "{{.Networks}}"}); listed.ok()) {
      for (const auto& line : base::Split(*listed, "\n")) {
        for (const auto& n : base::Split(std::string(base::TrimSpace(line)), ",")) {
          if (!n.empty() && std::find(networks.begin(), networks.end(), n) == networks.end()) networks.push_back(n);
        }
      }
    }
    RemoveContainersOf(dir);
    for (const auto& n : networks) {
      if (NamedAfterEndedProcess(n)) RunEngineOf(dir, {"network", "rm", "--force", n}).IgnoreError();  // gone already is fine
    }
    KillProcessesOf(dir);
    RemoveTree(dir);
    ::close(fd);
  }
  bool removed = false;
  for (const auto& entry : fs::directory_iterator(kNameServerDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "aardvark.pid" || !NamedAfterEndedProcess(name)) continue;
    std::error_code gone;
    if (fs::exists(std::string(kNetworksDir) + "/" + name + ".json", gone)) continue;
    removed = fs::remove(entry.path(), gone) || removed;
  }
  if (!removed) return;
  std::ifstream pidFile(std::string(kNameServerDir) + "/aardvark.pid");
  pid_t pid = 0;
  if (pidFile >> pid && pid > 0) ::kill(pid, SIGHUP);
}

}  // namespace

bool Available() { return base::LookPath(kProgram).ok(); }

bool OverlayAvailable() {
  std::ifstream in("/proc/filesystems");
  bool known = false;
  for (std::string line; std::getline(in, line);) {
    const auto f = base::Fields(line);
    known = known || (!f.empty() && f.back() == "overlay");
  }
  struct statfs st {};
  return known && ::statfs(fs::temp_directory_path().c_str(), &st) == 0 && static_cast<long>(st.f_type) != OVERLAYFS_SUPER_MAGIC;
}

pid_t Engine::Pid() const { return service_ ? service_->Pid() : -1; }

base::Result<std::unique_ptr<Engine>> Engine::Start(Options options) {
  RemoveAbandonedEngines();
  std::unique_ptr<Engine> e(new Engine());
  auto dir = MakeTempDir();
  if (!dir.ok()) return base::Wrap(dir.error(), "making the engine's folder");
  e->dir_ = *dir;
  // Locked before it takes its name, so that no other test sees the folder unowned.
  const std::string taking = e->dir_ + "/" + kOwnerLock + ".new";
  e->owner_fd_ = ::open(taking.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (e->owner_fd_ < 0 || ::flock(e->owner_fd_, LOCK_EX) != 0 || ::rename(taking.c_str(), (e->dir_ + "/" + kOwnerLock).c_str()) != 0) {
    const base::Error err = base::Errno(errno);
    e->Stop();
    return base::Wrap(err, "locking the engine's folder");
  }
  e->socket_ = e->dir_ + "/engine.sock";
  e->storage_ = options.storage;
  std::ofstream(e->dir_ + "/" + kStorageFile) << driverName(e->storage_) << "\n";
  std::error_code ec;
  fs::create_directories(e->ScratchDir(), ec);
  std::ofstream(e->dir_ + "/containers.conf") << "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\n"
                                                 "events_logger = \"file\"\nimage_copy_tmp_dir = \"" +
                                                     e->ScratchDir() + "\"\n[containers]\n"
                                                 "default_ulimits = [\"nofile=20000:20000\",\"nproc=32768:32768\"]\n";
  e->lock_fd_ = ::open(kSharedLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (e->lock_fd_ >= 0) ::flock(e->lock_fd_, LOCK_SH);

  std::tie(e->ctx_, e->cancel_) = base::WithCancel(base::Context::Background());
  std::vector<std::string> args = e->GlobalArgs();
  args.insert(args.end(), {"system", "service", "--time=0", "unix://" + e->socket_});
  e->service_ = std::make_unique<base::Command>(e->ctx_, kProgram, args);
  e->service_->Env = e->Env();
  e->service_->CancelSignal = SIGTERM;
  e->service_->WaitDelay = std::chrono::seconds(10);
  e->service_->Stdout = base::Stdio::Capture(&e->output_);
  e->service_->Stderr = base::Stdio::Capture(&e->output_);
  if (auto err = e->service_->Start()) return base::Wrap(err, "starting the engine service");

  // Ready once the socket accepts; the service exiting first is a failure.
  auto deadline = base::Now() + std::chrono::seconds(60);
  for (;;) {
    if (platform::DialUnix(base::Context::Background(), e->socket_).ok()) break;
    if (::kill(e->service_->Pid(), 0) != 0 || base::Now() > deadline) {
      e->Stop();
      return base::Error::New("the engine service did not come up: " + e->output_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return e;
}

Engine::~Engine() { Stop(); }

std::vector<std::string> Engine::GlobalArgs() const { return GlobalArgsOf(dir_); }

std::vector<std::string> Engine::Env() const { return EnvOf(dir_); }

base::Error Engine::WriteCommandLine(const std::string& path) const {
  // Single quotes keep every byte but the quote itself, which closes, escapes and reopens.
  auto word = [](const std::string& w) { return "'" + base::ReplaceAll(w, "'", "'\\''") + "'"; };
  std::string script = "#!/bin/sh\n";
  script += "CONTAINERS_CONF=" + word(dir_ + "/containers.conf") + " TMPDIR=" + word(ScratchDir()) +
            " exec " + kProgram;
  for (const auto& a : GlobalArgs()) script += " " + word(a);
  script += " \"$@\"\n";
  std::ofstream out(path, std::ios::trunc);
  out << script;
  out.close();
  if (!out) return base::Error::New("writing the engine's command line to " + path);
  if (::chmod(path.c_str(), 0755) != 0) return base::Errno(errno);
  return {};
}

base::Result<std::string> Engine::Run(std::vector<std::string> args) { return RunEngineOf(dir_, std::move(args)); }

base::Result<std::string> Engine::ImportBusybox(const std::string& ref) {
  fs::path rootfs = fs::path(dir_) / "busybox-rootfs";
  std::error_code ec;
  fs::create_directories(rootfs / "bin", ec);
  fs::create_directories(rootfs / "tmp", ec);
  fs::copy_file("/bin/busybox", rootfs / "bin" / "busybox", fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Error::New("copying busybox: " + ec.message());
  for (const char* tool : {"sh", "echo", "cat", "sleep", "ls", "true", "false", "env"}) {
    fs::create_symlink("busybox", rootfs / "bin" / tool, ec);
  }
  std::string tarball = dir_ + "/busybox.tar";
  if (auto packed = RunCommand("tar", {"-C", rootfs.string(), "-cf", tarball, "."}); !packed) return packed.error();
  auto id = Run({"import", "--change", "CMD [\"/bin/sh\"]", tarball, ref});
  if (!id.ok()) return id.error();
  return std::string(base::TrimSpace(*id));
}

void Engine::Stop() {
  if (dir_.empty()) return;
  if (service_) {
    // Containers first: their processes, rules and cgroups go with them.
    RemoveContainersOf(dir_);
    cancel_();
    service_->Wait().IgnoreError();
    service_.reset();
  }
  if (lock_fd_ >= 0) {
    ::flock(lock_fd_, LOCK_UN);
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
      CleanSharedLeftovers();
      ::flock(lock_fd_, LOCK_UN);
    }
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  KillProcessesOf(dir_);
  RemoveTree(dir_);
  dir_.clear();
  if (owner_fd_ >= 0) ::close(owner_fd_);
  owner_fd_ = -1;
}

base::Result<std::unique_ptr<FixtureEngine>> FixtureEngine::Start(httpclient::httptest::Handler handler) {
  std::unique_ptr<FixtureEngine> f(new FixtureEngine());
  auto dir = MakeTempDir();
  if (!dir.ok()) return dir.error();
  f->dir_ = *dir;
  httpclient::httptest::Options opts;
  opts.unix_path = f->dir_ + "/engine.sock";
  auto srv = httpclient::httptest::Server::Start(std::move(handler), opts);
  if (!srv.ok()) {
    RemoveTree(f->dir_);
    return srv.error();
  }
  f->server_ = std::move(*srv);
  return f;
}

FixtureEngine::~FixtureEngine() {
  if (server_) server_->Close();
  RemoveTree(dir_);
}

std::string FixtureEngine::Host() const { return "unix://" + server_->Addr(); }

}  // namespace norvak::engineclient::enginetest
