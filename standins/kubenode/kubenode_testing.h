// Test support: the stand-in's API server with a cluster tree of its own, pods run by a given
// engine, a kubeconfig that reaches it with a client certificate of the cluster CA, and the
// installed kubectl run against it.
#pragma once

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/result.h"
#include "base/strings.h"
#include "common/pkg/kubernetes/pki/pki.h"
#include "platform/env_testing.h"
#include "standins/kubenode/apiserver.h"

namespace norvak::standins::kubenode::testing {

inline constexpr const char* kKubectl = "/usr/bin/kubectl";

struct KubectlRun {
  base::Error err;
  int code = 0;
  std::string out, errOut;
};

class Cluster {
 public:
  // engineHost empty: pods never start.
  static base::Result<std::unique_ptr<Cluster>> Start(const std::string& engineHost) {
    std::unique_ptr<Cluster> c(new Cluster());
    const std::string pkiDir = c->dir_.Join("pki");
    if (auto made = kubernetes::pki::PKI(pkiDir).Ensure("", "192.168.65.0/24"); !made.ok()) return made.error();
    auto ca = kubernetes::pki::PKI(pkiDir).LoadCA();
    if (!ca.ok()) return ca.error();
    auto issued = kubernetes::pki::IssueClientCertificate(*ca);
    if (!issued.ok()) return issued.error();
    APIServerOptions o;
    o.address = "127.0.0.1:0";
    o.pkiDir = pkiDir;
    o.engineHost = engineHost;
    o.stateDir = c->dir_.Join("state");
    auto s = APIServer::Start(o);
    if (!s.ok()) return s.error();
    c->server_ = std::move(*s);
    auto caPEM = base::ReadFile(pkiDir + "/ca.crt");
    if (!caPEM.ok()) return caPEM.error();
    c->kubeconfig_ = c->dir_.Join("kubeconfig");
    std::ofstream(c->kubeconfig_) << "apiVersion: v1\nkind: Config\nclusters:\n- name: stand-in\n  cluster:\n"
                                  << "    server: https://" << c->server_->Addr() << "\n"
                                  << "    certificate-authority-data: " << base::Base64Encode(*caPEM) << "\n"
                                  << "users:\n- name: admin\n  user:\n"
                                  << "    client-certificate-data: " << base::Base64Encode(issued->certPEM) << "\n"
                                  << "    client-key-data: " << base::Base64Encode(issued->keyPEM) << "\n"
                                  << "contexts:\n- name: stand-in\n  context:\n    cluster: stand-in\n    user: admin\n"
                                  << "current-context: stand-in\n";
    return c;
  }

  APIServer& server() { return *server_; }
  const std::string& Kubeconfig() const { return kubeconfig_; }
  std::string Join(const std::string& name) const { return dir_.Join(name); }

  // kubectl with the kubeconfig; stdin is written and closed.
  KubectlRun Kubectl(const std::vector<std::string>& args, const std::string& in = "", bool websockets = true) {
    base::Command cmd(kKubectl, args);
    cmd.Env = std::vector<std::string>{"HOME=" + dir_.path(), "KUBECONFIG=" + kubeconfig_, "PATH=/usr/bin:/bin"};
    if (!websockets) cmd.Env->push_back("KUBECTL_REMOTE_COMMAND_WEBSOCKETS=false");
    KubectlRun r;
    cmd.Stdout = base::Stdio::Capture(&r.out);
    cmd.Stderr = base::Stdio::Capture(&r.errOut);
    auto stdinPipe = cmd.StdinPipe();
    if (!stdinPipe.ok()) {
      r.err = stdinPipe.error();
      return r;
    }
    if (auto err = cmd.Start()) {
      r.err = err;
      return r;
    }
    (*stdinPipe)->Write(in).IgnoreError();  // a command that reads nothing may have closed it
    (*stdinPipe)->Close().IgnoreError();
    r.err = cmd.Wait();
    r.code = cmd.ExitCode();
    return r;
  }

  // Writes text to a file of the cluster's folder and gives its path.
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = dir_.Join(name);
    std::ofstream(path) << text;
    return path;
  }

 private:
  Cluster() = default;
  platform::testing::TempDir dir_;
  std::unique_ptr<APIServer> server_;
  std::string kubeconfig_;
};

}  // namespace norvak::standins::kubenode::testing
