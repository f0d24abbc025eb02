#include "osmason/pkg/init/pkg/kubernetes/kubetest/kubetest.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"

namespace norvak::osmason::init::kubernetes::kubetest {

namespace fs = std::filesystem;

namespace {

// Puts the program's output into the error, since the exit status alone would not tell why it
// failed.
base::Error Sh(const std::string& program, std::vector<std::string> args) {
  auto [out, err] = base::Command(program, std::move(args)).CombinedOutput();
  if (err) return base::Errorf("%s: %v: %s", program, err, out);
  return {};
}

// The program name in stat stands in parentheses and may itself hold spaces or a closing one, so
// fields are counted from the last. "42 (a) b) S 7 42" leaves "S 7 42", whose second field, 7, is
// the parent. Text without a parenthesis gives 0, which is never a member of the set built below.
pid_t ParentOf(pid_t pid) {
  std::string stat = ReadProcFile(pid, "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  auto fields = base::Fields(stat.substr(close + 1));
  return fields.size() > 1 ? static_cast<pid_t>(std::atoi(fields[1].c_str())) : 0;
}

}  // namespace

// Lists the descendants of this process, leaving out the process itself. config() hands it to Node
// and the destructor kills by it, so a kubelet that the test did not start is left alone.
base::Result<std::vector<Process>> OwnProcesses() {
  auto all = ListProcesses();
  if (!all) return all.error();
  std::set<pid_t> own = {::getpid()};
  // Parents come before their children often but not always: repeat until nothing joins.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : *all) {
      // With this process as 10 and the list holding 30 (child of 20) before 20 (child of 10), the
      // first pass adds 20, the second 30, and the third adds nothing and ends the loop.
      if (!own.count(p.Pid) && own.count(ParentOf(p.Pid))) grew = own.insert(p.Pid).second || grew;
    }
  }
  std::vector<Process> out;
  for (const auto& p : *all) {
    if (p.Pid != ::getpid() && own.count(p.Pid)) out.push_back(p);
  }
  return out;
}

// On each early return the unique_ptr destroys the half-built VM, which removes whatever its
// folder holds by then.
base::Result<std::unique_ptr<VM>> VM::Start(const std::string& kubenode) {
  std::unique_ptr<VM> vm(new VM());
  char tmpl[] = "/tmp/kubevm-XXXXXX";
  if (!::mkdtemp(tmpl)) return base::Errno(errno);
  vm->dir_ = tmpl;
  vm->root_ = vm->dir_ + "/root";
  vm->bin_ = vm->dir_ + "/bin";
  vm->records_ = vm->dir_ + "/records";
  for (const char* d : {"/etc/kubeadm", "/etc/cni/net.d", "/usr/bin", "/run/guest-services", "/var/run", "/tmp",
                        "/sys/fs/cgroup/cpu/kubepods", "/sys/fs/cgroup/cpu/podruntime"}) {
    fs::create_directories(vm->root_ + d);
  }
  fs::create_directories(vm->bin_);
  fs::create_directories(vm->records_);
  // The second placeholder lets a test see whether only the first one was replaced.
  std::ofstream(vm->root_ + "/etc/kubeadm/kubeadm.yaml.in")
      << "kind: InitConfiguration\nlocalAPIEndpoint:\n  advertiseAddress: %ADVERTISEADDRESS%\n"
         "# the second stays: %ADVERTISEADDRESS%\n";
  std::ofstream(vm->root_ + "/etc/kubeadm/kubelet.yaml") << "kind: KubeletConfiguration\n";
  for (const char* m : {"storage-provisioner", "tunnelry-controller"}) {
    std::ofstream(vm->root_ + "/etc/kubeadm/" + m + ".yaml") << "kind: List\n";
  }
  std::error_code ec;
  // One binary serves under several names. cp is linked as well because config() gives this folder
  // as the search path.
  for (const char* name : {"kubeadm", "kubelet", "kubectl"}) fs::create_symlink(kubenode, vm->bin_ + "/" + name, ec);
  fs::create_symlink(base::LookPath("cp").ok() ? *base::LookPath("cp") : "/bin/cp", vm->bin_ + "/cp", ec);
  fs::create_symlink(kubenode, vm->root_ + "/usr/bin/cri-norvakd", ec);
  if (ec) return base::Errorf("linking the stand-ins: %s", ec.message());

  auto engine = engineclient::enginetest::Engine::Start();
  if (!engine) return engine.error();
  vm->engine_ = std::move(*engine);
  // The tag must stay the same as the one exported as the pod image at the end.
  if (auto id = vm->engine_->ImportBusybox("localhost/kubevm-pod:latest"); !id) return id.error();

  // The binaries image: each program leads to its stand-in; the CNI plugins are real.
  std::string image_root = vm->dir_ + "/image";
  fs::create_directories(image_root + "/binaries");
  fs::create_directories(vm->dir_ + "/cni");
  for (const char* name : {"kubelet", "kubeadm", "kubectl", "crictl", "critest", "cri-norvakd"}) {
    std::string script = image_root + "/binaries/" + name;
    std::ofstream(script) << "#!/bin/sh\nexec " << vm->bin_ << "/" << name << " \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  fs::copy_file("/usr/lib/cni/loopback", vm->dir_ + "/cni/loopback", ec);
  if (ec) return base::Errorf("copying the loopback plugin: %s", ec.message());
  // Packed before the image, since the archive is one of the files the image carries. With -C and
  // "." the names are relative, which puts /binaries at the top of the image.
  if (auto err = Sh("tar", {"-C", vm->dir_ + "/cni", "-czf", image_root + "/binaries/cni.tgz", "."})) return err;
  if (auto err = Sh("tar", {"-C", image_root, "-cf", vm->dir_ + "/image.tar", "."})) return err;
  vm->binaries_image_ = "localhost/kubevm-binaries:v1";
  // An engine makes no container of an image without a command, even one never started.
  if (auto got = vm->engine_->Run({"import", "--change", "CMD [\"/binaries/kubelet\"]", vm->dir_ + "/image.tar",
                                   vm->binaries_image_});
      !got) return got.error();
  // The digest is known only once the engine has imported the image, so the list that pairs it
  // with the image name is written last.
  auto digest = vm->engine_->Run({"image", "inspect", "--format", "{{.Digest}}", vm->binaries_image_});
  if (!digest) return digest.error();
  vm->binaries_digest_ = std::string(base::TrimSpace(*digest));
  std::ofstream(vm->root_ + "/etc/kubeadm/binaries-images") << "# trusted binaries images\n"
                                                            << vm->binaries_image_ << " " << vm->binaries_digest_ << "\n";

  ::setenv("NORVAK_STANDIN_ROOT", vm->root_.c_str(), 1);
  ::setenv("NORVAK_STANDIN_RECORDS", vm->records_.c_str(), 1);
  ::setenv("NORVAK_STANDIN_ENGINE_HOST", vm->engine_->Host().c_str(), 1);
  ::setenv("NORVAK_STANDIN_POD_IMAGE", "localhost/kubevm-pod:latest", 1);
  return vm;
}

VM::~VM() {
  // Programs the test left running, then a bind mount a failed reset left.
  if (auto own = OwnProcesses()) {
    for (const auto& p : *own) {
      if (p.Name == "kubelet" || p.Name == "cri-norvakd" || p.Name == "kubeadm") ::kill(p.Pid, SIGKILL);
    }
  }
  ::umount2((root_ + "/etc/cni/net.d").c_str(), MNT_DETACH);
  // By now the mount is detached; otherwise remove_all below could delete through it into the
  // mounted folder. Unmounting fails harmlessly when nothing was mounted.
  engine_.reset();
  for (const char* name : {"NORVAK_STANDIN_ROOT", "NORVAK_STANDIN_RECORDS", "NORVAK_STANDIN_ENGINE_HOST",
                           "NORVAK_STANDIN_POD_IMAGE"}) {
    ::unsetenv(name);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Needs a VM that started, as it reads the engine's host. The test adds its own report callback
// and loggers.
Config VM::config() const {
  Config cfg;
  cfg.root = root_;
  cfg.engine_host = engine_->Host();
  cfg.search_path = bin_;
  cfg.processes = OwnProcesses;
  cfg.api_host_name = "localhost";
  cfg.poll = std::chrono::milliseconds(50);
  return cfg;
}

std::vector<standins::launchrecord::Launch> VM::Launches(const std::string& program) const {
  return standins::launchrecord::Read(records_ + "/" + program + ".jsonl");
}

std::vector<std::vector<std::string>> VM::Calls(const std::string& program) const {
  std::vector<std::vector<std::string>> out;
  // Drops the program's name: {"kubeadm", "reset", "--force"} becomes {"reset", "--force"}. A
  // launch with an empty Argv gives an empty call instead of stepping past its end.
  for (const auto& l : Launches(program)) out.emplace_back(l.Argv.begin() + (l.Argv.empty() ? 0 : 1), l.Argv.end());
  return out;
}

// Counts stopped containers too, so an empty list after a stop means they were removed and not
// merely halted. An engine error also gives an empty list.
std::vector<std::string> VM::PodContainers() {
  auto out = engine_->Run({"ps", "--all", "--filter", "label=io.kubernetes.container.name", "--format",
                           "{{index .Labels \"io.kubernetes.container.name\"}}"});
  std::vector<std::string> names;
  if (!out) return names;
  for (const auto& l : base::Split(std::string(base::TrimSpace(*out)), "\n")) {
    if (!l.empty()) names.push_back(l);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads to the end rather than by size, so it works for /proc files, whose size shows as 0. A file
// that cannot be opened reads as empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the permission bits alone, without type or setuid bits, and follows symlinks. 0 stands for
// a failed stat.
unsigned FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace norvak::osmason::init::kubernetes::kubetest
