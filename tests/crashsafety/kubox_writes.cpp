// The user's kubeconfig as the library of clusters whose nodes are containers writes it: a
// cluster's entries merged in, and taken out again at deletion.

#include <filesystem>

#include "common/pkg/kubernetes/kubernetesconfig/kubeconfig.h"
#include "common/pkg/paths/paths.h"
#include "kubeclusters/pkg/cluster/internal/kubeconfig/kubeconfig.h"
#include "platform/atomicwriter.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace fs = std::filesystem;
namespace kc = kubernetes::kubernetesconfig;
namespace kubox = kubeclusters::pkg::cluster::internal::kubeconfig;

std::string File() { return paths::Home(".kube/kubox-config"); }

const char* kUsersFile =
    "apiVersion: v1\nkind: Config\nclusters:\n- name: work\n  cluster:\n    server: https://work.example:6443\n"
    "users:\n- name: me\n  user:\n    token: secret-token\ncontexts:\n- name: work\n  context:\n    cluster: work\n"
    "    user: me\ncurrent-context: work\n";
const char* kAdmin =
    "apiVersion: v1\nkind: Config\nclusters:\n- name: kubernetes\n  cluster:\n    server: https://desktop-control-plane:6443\n"
    "users:\n- name: kubernetes-admin\n  user:\n    client-key-data: S0VZ\ncontexts:\n- name: kubernetes-admin@kubernetes\n"
    "  context:\n    cluster: kubernetes\n    user: kubernetes-admin\ncurrent-context: kubernetes-admin@kubernetes\n";

// The contexts, the current one and whether the user's own credentials are there.
State FileState() {
  auto text = ReadBytes(File());
  if (!text) return {"<absent>"};
  auto c = kc::Parse(*text, File());
  if (!c.ok()) return {"<unreadable> " + c.error().Message()};
  State s;
  for (const auto& [name, e] : c->Contexts) s.push_back("context " + name);
  s.push_back("current " + c->CurrentContext);
  s.push_back(c->Users.count("me") ? "user's credentials" : "no user's credentials");
  return s;
}

base::Result<std::string> readState() {
  std::string out;
  for (const auto& line : FileState()) out += line + "\n";
  return out;
}

void lay(bool withCluster) {
  fs::create_directories(fs::path(File()).parent_path());
  platform::atomicwriter::WriteFile(File(), kUsersFile, 0600).IgnoreError();
  fs::remove(File() + ".lock");
  if (withCluster) kubox::WriteMerged(*kubox::KuboxFromRawKubeadm(kAdmin, "desktop", "https://127.0.0.1:6443"), File()).IgnoreError();
}

// An export merges the cluster's entries into a file that holds the user's own: a kill leaves the
// file as it was or with the cluster's entries, never without the user's.
StateWrite Export() {
  return {
      .name = "user kubeconfig: cluster export",
      .prepare = [] { lay(false); },
      .begin =
          [] {
            auto cfg = kubox::KuboxFromRawKubeadm(kAdmin, "desktop", "https://127.0.0.1:6443");
            return std::function<void()>([c = *cfg] { kubox::WriteMerged(c, File()).IgnoreError(); });
          },
      .read = readState,
      .files = [] { return std::vector<std::string>{File()}; },
      .state = FileState,
      .acceptable = [](const State& before, const State& seen, const State& after) { return seen == before || seen == after; },
  };
}

// A deletion takes the cluster's entries out again: old or new, the user's entries stay.
StateWrite Removal() {
  return {
      .name = "user kubeconfig: cluster removal",
      .prepare = [] { lay(true); },
      .begin = [] { return std::function<void()>([] { kubox::RemoveKubox("desktop", File()).IgnoreError(); }); },
      .read = readState,
      .files = [] { return std::vector<std::string>{File()}; },
      .state = FileState,
      .acceptable = [](const State& before, const State& seen, const State& after) { return seen == before || seen == after; },
  };
}

}  // namespace

std::vector<StateWrite> KuboxWrites() { return {Export(), Removal()}; }

}  // namespace norvak::crashsafety
