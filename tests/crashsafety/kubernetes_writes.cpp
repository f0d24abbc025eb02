// The Kubernetes manager's files on the host: the cluster's certificate tree, the user's
// kubeconfig as a start writes the cluster's entries into it, and the default CNI files.

#include <filesystem>

#include "base/file.h"
#include "common/cmd/corehost/internal/kubernetes/manager.h"
#include "common/pkg/kubernetes/kubernetesconfig/kubeconfig.h"
#include "common/pkg/kubernetes/kubernetesconfig/kubernetesconfig.h"
#include "common/pkg/kubernetes/pki/pki.h"
#include "common/pkg/paths/paths.h"
#include "platform/atomicwriter.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace fs = std::filesystem;
namespace pki = kubernetes::pki;
namespace kubeconfig = kubernetes::kubernetesconfig;

std::string PKIDir() { return paths::Home("local/pki"); }
std::string KubeconfigFile() { return paths::Home(".kube/config"); }

// Each file of the tree: absent, or whole (a certificate or key that parses). The keys are new
// at every generation, so their bytes cannot be compared.
State TreeState() {
  State s;
  for (const auto& name : pki::TreeFiles()) {
    auto text = ReadBytes(PKIDir() + "/" + name);
    if (!text) {
      s.push_back(name + " <absent>");
      continue;
    }
    const bool whole = name.ends_with(".crt")   ? pki::ParseCertInfo(*text).ok()
                       : name.ends_with(".pub") ? text->starts_with("-----BEGIN PUBLIC KEY-----\n") &&
                                                      text->ends_with("-----END PUBLIC KEY-----\n")
                                                : pki::ParseKey(*text).ok();
    s.push_back(name + (whole ? " whole" : " broken"));
  }
  return s;
}

// A start that finds a file of the tree gone makes it again: a kill leaves each file absent or
// whole, and the next start makes what is missing and goes on. The file is the service
// account's public half, which is derived again from its key: making a key costs several
// thousand system calls, each a kill point replayed from the start.
StateWrite CertificateTree() {
  auto ensure = [] { return pki::PKI(PKIDir()).Ensure("", "192.168.65.0/24"); };
  return {
      .name = "Kubernetes certificate tree",
      .prepare =
          [ensure] {
            ensure().IgnoreError();
            fs::remove(PKIDir() + "/sa.pub");
          },
      .begin = [ensure] { return [ensure] { ensure().IgnoreError(); }; },
      .read = [ensure]() -> base::Result<std::string> {
        auto made = ensure();
        if (!made.ok()) return made.error();
        auto all = pki::PKI(PKIDir()).GetAll();
        if (!all.ok()) return all.error();
        return std::to_string(all->size()) + " files\n";
      },
      .files = [] { return std::vector<std::string>{}; },
      .state = TreeState,
      .acceptable =
          [](const State&, const State& seen, const State&) {
            for (const auto& item : seen) {
              if (item.ends_with(" broken")) return false;
            }
            return true;
          },
  };
}

// The contexts of the user's kubeconfig and whether the cluster's user carries its certificate.
State KubeconfigState() {
  auto text = ReadBytes(KubeconfigFile());
  if (!text) return {"<absent>"};
  auto c = kubeconfig::Parse(*text, KubeconfigFile());
  if (!c.ok()) return {"<unreadable> " + c.error().Message()};
  State s;
  for (const auto& [name, e] : c->Contexts) s.push_back("context " + name);
  s.push_back("current " + c->CurrentContext);
  auto rest = kubeconfig::ClientConfig(*c, "norvak-desktop");
  s.push_back(rest.ok() && !rest->CertData.empty() ? "cluster credentials" : "no cluster credentials");
  return s;
}

// A start writes the cluster's entries into the user's kubeconfig, which holds a context of
// their own: a kill leaves it as it was or with the cluster's entries, never without theirs.
StateWrite UserKubeconfig() {
  auto loader = [] {
    return corehost::kubernetes::ConfigurationLoader(std::make_shared<pki::PKI>(PKIDir()),
                                                     kubeconfig::PathOptions{{}, KubeconfigFile()});
  };
  return {
      .name = "user kubeconfig",
      .prepare =
          [] {
            pki::PKI(PKIDir()).Ensure("", "192.168.65.0/24").IgnoreError();
            fs::create_directories(fs::path(KubeconfigFile()).parent_path());
            platform::atomicwriter::WriteFile(KubeconfigFile(),
                                              "apiVersion: v1\nkind: Config\nclusters:\n- name: work\n  cluster:\n"
                                              "    server: https://work.example:6443\nusers:\n- name: me\n  user:\n"
                                              "    token: secret-token\ncontexts:\n- name: work\n  context:\n"
                                              "    cluster: work\n    user: me\ncurrent-context: work\n",
                                              0600).IgnoreError();
          },
      // The client certificate is issued before: the write is the file's.
      .begin =
          [loader] {
            auto config = kubeconfig::LoadStartingConfig(kubeconfig::PathOptions{{}, KubeconfigFile()});
            auto ca = pki::PKI(PKIDir()).LoadCA();
            auto issued = ca.ok() ? pki::IssueClientCertificate(*ca) : base::Result<pki::Issued>(ca.error());
            if (!config.ok() || !issued.ok()) return std::function<void()>([] {});
            kubeconfig::UpdateConfiguration(*config, pki::CertificatePEM(ca->cert.get()), issued->certPEM, issued->keyPEM);
            return std::function<void()>([loader, c = *config] { loader().saveHostConfig(c).IgnoreError(); });
          },
      .read = []() -> base::Result<std::string> {
        std::string out;
        for (const auto& line : KubeconfigState()) out += line + "\n";
        return out;
      },
      .files = [] { return std::vector<std::string>{KubeconfigFile()}; },
      .state = KubeconfigState,
      .acceptable = [](const State& before, const State& seen, const State& after) {
        return seen == before || seen == after;
      },
  };
}

// The default CNI files, written only into an empty folder: both or neither.
StateWrite DefaultCNIFiles() {
  auto dir = [] { return paths::Home("roaming/cni"); };
  return {
      .name = "default CNI files",
      .prepare = [] {},
      .begin = [dir] { return [dir] { corehost::kubernetes::initializeCNIConfig(dir()).IgnoreError(); }; },
      .read = [dir]() -> base::Result<std::string> {
        if (auto err = corehost::kubernetes::initializeCNIConfig(dir())) return err;
        std::string out;
        for (const char* f : {"10-default.conflist", "99-loopback.conf"}) {
          out += std::string(f) + (ReadBytes(dir() + "/" + f) ? " present\n" : " absent\n");
        }
        return out;
      },
      .files = [dir] { return std::vector<std::string>{dir() + "/10-default.conflist", dir() + "/99-loopback.conf"}; },
      .acceptable = [](const State& before, const State& seen, const State& after) {
        return seen == before || seen == after;
      },
  };
}

}  // namespace

std::vector<StateWrite> KubernetesWrites() { return {CertificateTree(), UserKubeconfig(), DefaultCNIFiles()}; }

}  // namespace norvak::crashsafety
