// The stand-in of the cluster's node programs, played by the name it is started under
// (a link named kubeadm, kubelet, kubectl, cri-norvakd, journalctl or crictl). Each records how it was started
// and does just enough of its part for the lifecycle server's steps to run:
//   kubeadm init   writes the kubeconfigs the next steps wait for; kubeadm reset removes them
//                  and empties the CNI configuration folder, as the real reset does;
//   cri-norvakd    listens on its CRI socket, after checking that the CNI plugins it was
//                  pointed at run (their VERSION command);
//   kubelet        serves the cluster's API (apiserver.h) on $NORVAK_STANDIN_APISERVER (else
//                  127.0.0.1:6443) with the tree below /run/config/pki, renews the node's
//                  lease each second, runs the system pods as containers of the engine and
//                  runs until killed;
//   kubectl apply  runs the controller that the manifest names as a container.
// Paths the programs find on their own lie below $NORVAK_STANDIN_ROOT (the VM's root).
// Containers go to the engine at $NORVAK_STANDIN_ENGINE_HOST, from the image
// $NORVAK_STANDIN_POD_IMAGE (either also from <root>/etc/kubeadm/kubenode.env); without them
// no container is made.
// $NORVAK_STANDIN_FAIL=<program> (or "<program> <command>") makes it exit with status 1 after
// recording.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/periodic.h"
#include "base/process.h"
#include "engineclient/client/client.h"
#include "standins/kubenode/apiserver.h"
#include "standins/launchrecord/launchrecord.h"

namespace {

namespace fs = std::filesystem;
namespace container = norvak::engineclient::api::types::container;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Root() { return Env("NORVAK_STANDIN_ROOT"); }

// A setting from the environment, else from the VM image's <root>/etc/kubeadm/kubenode.env
// (lines NAME=value): the lifecycle server starts the node programs with its own environment.
std::string Setting(const char* name) {
  if (std::string v = Env(name); !v.empty()) return v;
  std::ifstream in(Root() + "/etc/kubeadm/kubenode.env");
  const std::string prefix = std::string(name) + "=";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return "";
}

// The value of --name=value or of --name value.
std::string Flag(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with(name + "=")) return args[i].substr(name.size() + 1);
    if (args[i] == name && i + 1 < args.size()) return args[i + 1];
  }
  return "";
}

int Fail(const std::string& program, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
  return 1;
}

// Runs a container labelled as the system pod's container `name` would be.
int RunPod(const std::string& program, const std::string& name) {
  std::string host = Setting("NORVAK_STANDIN_ENGINE_HOST"), image = Setting("NORVAK_STANDIN_POD_IMAGE");
  if (host.empty() || image.empty()) return 0;
  auto c = norvak::engineclient::client::NewClientWithOpts({norvak::engineclient::client::WithHost(host)});
  if (!c) return Fail(program, c.error().Message());
  auto ctx = norvak::base::Context::Background();
  container::Config cfg;
  cfg.Image = image;
  norvak::engineclient::api::types::strslice::StrSlice cmd;
  cmd.push_back("sleep");
  cmd.push_back("3600");
  cfg.Cmd = cmd;
  cfg.Labels = std::map<std::string, std::string>{{"io.kubernetes.pod.namespace", "kube-system"},
                                                  {"io.kubernetes.container.name", name}};
  auto created = (*c)->ContainerCreate(ctx, &cfg, nullptr, nullptr, nullptr, "");
  if (!created.ok()) return Fail(program, "creating " + name + ": " + created.error().Message());
  if (auto err = (*c)->ContainerStart(ctx, created->ID, {})) return Fail(program, "starting " + name + ": " + err.Message());
  return 0;
}

int Kubeadm(const std::vector<std::string>& args) {
  std::string root = Root();
  if (!args.empty() && args[0] == "init") {
    std::string config = Flag(args, "--config");
    std::ifstream in(config);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in) return Fail("kubeadm", "cannot read the configuration " + config);
    fs::create_directories(root + "/etc/kubernetes/pki");
    std::ofstream(root + "/etc/kubernetes/bootstrap-kubelet.conf") << "kind: Config\n";
    std::ofstream(root + "/etc/kubernetes/kubelet.conf.tmp") << "kind: Config\nusers:\n- name: system:node:norvak-desktop\n";
    fs::rename(root + "/etc/kubernetes/kubelet.conf.tmp", root + "/etc/kubernetes/kubelet.conf");
    return 0;
  }
  if (!args.empty() && args[0] == "reset") {
    std::error_code ec;
    for (const char* p : {"/etc/kubernetes/kubelet.conf", "/etc/kubernetes/bootstrap-kubelet.conf", "/etc/kubernetes/manifests"}) {
      fs::remove_all(root + p, ec);
    }
    for (fs::directory_iterator it(root + "/etc/cni/net.d", ec), end; !ec && it != end; it.increment(ec)) {
      fs::remove_all(it->path(), ec);
    }
    return 0;
  }
  return Fail("kubeadm", "unknown command");
}

int Serve(int fd) {
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
  }
}

int Shim(const std::vector<std::string>& args) {
  std::string plugins = Flag(args, "--cni-bin-dir");
  norvak::base::Command version(plugins + "/loopback");
  version.Env = std::vector<std::string>{"CNI_COMMAND=VERSION"};
  auto [out, err] = version.Output();
  if (err || out.find("cniVersion") == std::string::npos) {
    return Fail("cri-norvakd", "the loopback plugin of " + plugins + " does not answer: " + err.Message());
  }
  if (!Env("NORVAK_STANDIN_CRI_NO_SOCKET").empty()) {
    for (;;) ::pause();
  }
  std::string path = Root() + "/var/run/cri-norvakd.sock";
  fs::create_directories(fs::path(path).parent_path());
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) {
    return Fail("cri-norvakd", "listening on " + path + ": " + std::strerror(errno));
  }
  return Serve(fd);
}

// The kubelet also plays the API server its pod would run, with the tree the host sent, and
// renews the node's lease while it runs.
int Kubelet(const std::vector<std::string>& args) {
  std::string conf = Flag(args, "--kubeconfig");
  struct stat st {};
  if (::stat(conf.c_str(), &st) != 0) return Fail("kubelet", "no kubeconfig " + conf);
  // A tree without the server's certificate (the lifecycle server's own tests send one) gets
  // no API server.
  norvak::standins::kubenode::APIServerOptions o;
  o.pkiDir = Root() + "/run/config/pki";
  if (std::string a = Env("NORVAK_STANDIN_APISERVER"); !a.empty()) o.address = a;
  std::unique_ptr<norvak::standins::kubenode::APIServer> api;
  norvak::base::Periodic renew;
  if (::stat((o.pkiDir + "/apiserver.crt").c_str(), &st) == 0) {
    auto started = norvak::standins::kubenode::APIServer::Start(o);
    if (!started.ok()) return Fail("kubelet", "serving the cluster's API on " + o.address + ": " + started.error().Message());
    api = std::move(*started);
    renew = norvak::base::Periodic("kubelet lease", std::chrono::seconds(0), [server = api.get()] {
      server->RenewLease();
      return norvak::base::Duration(std::chrono::seconds(1));
    });
  }
  for (const char* pod : {"kube-apiserver", "kube-controller-manager", "coredns"}) {
    if (int rc = RunPod("kubelet", pod)) return rc;
  }
  for (;;) ::pause();
}

int Kubectl(const std::vector<std::string>& args) {
  std::string manifest = Flag(args, "-f");
  struct stat st {};
  if (::stat(manifest.c_str(), &st) != 0) return Fail("kubectl", "no manifest " + manifest);
  if (!args.empty() && args[0] == "apply") return RunPod("kubectl", fs::path(manifest).stem().string());
  return 0;
}

// A node's journal as its init wrote it to /var/log/kubox/journal: "unit: message" lines, all of
// them or one unit's (-u UNIT).
int Journalctl(const std::vector<std::string>& args) {
  const std::string unit = Flag(args, "-u");
  std::ifstream in(Root() + "/var/log/kubox/journal");
  for (std::string line; std::getline(in, line);) {
    if (unit.empty() || line.starts_with(unit + ": ")) std::printf("%s\n", line.c_str());
  }
  return 0;
}

// "crictl images": the images the node's runtime holds, listed in /kubox/images.
int Crictl(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "images") return Fail("crictl", "only images is played");
  std::printf("IMAGE                                     TAG                 IMAGE ID            SIZE\n");
  std::ifstream in(Root() + "/kubox/images");
  for (std::string line; std::getline(in, line);) std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = fs::path(argv[0]).filename().string();
  if (auto err = norvak::standins::launchrecord::Record(program, argc, argv)) {
    std::fprintf(stderr, "%s: recording the launch: %s\n", program.c_str(), err.Message().c_str());
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string fail = Env("NORVAK_STANDIN_FAIL");
  if (fail == program || (!args.empty() && fail == program + " " + args[0])) return Fail(program, "failing as asked");
  if (program == "kubeadm") return Kubeadm(args);
  if (program == "kubelet") return Kubelet(args);
  if (program == "kubectl") return Kubectl(args);
  if (program == "cri-norvakd") return Shim(args);
  if (program == "journalctl") return Journalctl(args);
  if (program == "crictl") return Crictl(args);
  return Fail(program, "started under a name it does not play");
}
