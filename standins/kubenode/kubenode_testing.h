// Test support: the stand-in's API server with a cluster tree of its own, pods run by a given
// engine, a kubeconfig that reaches it with a client certificate of the cluster CA, and the
// installed kubectl run against it.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/result.h"
#include "base/strings.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"
#include "standins/kubenode/apiserver.h"

namespace norvak::standins::kubenode::testing {

inline constexpr const char* kKubectl = "/usr/bin/kubectl";

struct KubectlRun {
  base::Error err;
  int code = 0;
  std::string out, errOut;
};

// A cluster tree of the server's three files and a client certificate, with P-256 keys: the
// product's tree of RSA keys takes seconds to make in a test build.
struct TestPKI {
  std::string caPEM, clientCertPEM, clientKeyPEM;

  static base::Result<TestPKI> Make(const std::string& dir) {
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
    auto pem = [](auto write) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
      write(bio.get());
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio.get(), &data);
      return std::string(data, static_cast<size_t>(n));
    };
    auto issue = [](EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, const char* usage, const char* san) {
      Cert c(X509_new(), X509_free);
      X509_set_version(c.get(), 2);
      static long serial = 1;
      ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
      X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
      X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
      X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
      X509_set_issuer_name(c.get(), X509_get_subject_name(issuer ? issuer : c.get()));
      X509_set_pubkey(c.get(), key);
      X509V3_CTX ctx;
      X509V3_set_ctx(&ctx, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
      std::vector<std::pair<int, const char*>> exts;
      if (!issuer) exts = {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,digitalSignature"}};
      if (issuer) exts = {{NID_ext_key_usage, usage}};
      if (san) exts.emplace_back(NID_subject_alt_name, san);
      for (const auto& [nid, value] : exts) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(c.get(), ext, -1);
        X509_EXTENSION_free(ext);
      }
      X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256());
      return c;
    };
    Key caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    Key serverKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    Key clientKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    if (!caKey || !serverKey || !clientKey) return base::Error::New("making the test keys");
    Cert ca = issue(caKey.get(), "kubernetes", nullptr, nullptr, nullptr, nullptr);
    Cert server = issue(serverKey.get(), "kube-apiserver", ca.get(), caKey.get(), "serverAuth", "IP:127.0.0.1,DNS:localhost");
    Cert client = issue(clientKey.get(), "admin", ca.get(), caKey.get(), "clientAuth", nullptr);
    auto certText = [&](X509* c) { return pem([&](BIO* b) { PEM_write_bio_X509(b, c); }); };
    auto keyText = [&](EVP_PKEY* k) { return pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); }); };
    TestPKI t{certText(ca.get()), certText(client.get()), keyText(clientKey.get())};
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/ca.crt") << t.caPEM;
    std::ofstream(dir + "/apiserver.crt") << certText(server.get());
    std::ofstream(dir + "/apiserver.key") << keyText(serverKey.get());
    return t;
  }
};

// The engine a suite's pods run in, with busybox imported; null when this machine has no
// kubectl or no engine service.
inline base::Result<std::unique_ptr<engineclient::enginetest::Engine>> SuiteEngine() {
  if (::access(kKubectl, X_OK) != 0 || !engineclient::enginetest::Available()) {
    return std::unique_ptr<engineclient::enginetest::Engine>();
  }
  auto e = engineclient::enginetest::Engine::Start();
  if (!e.ok()) return e.error();
  if (auto imported = (*e)->ImportBusybox(); !imported.ok()) return imported.error();
  return std::move(*e);
}

class Cluster {
 public:
  // engineHost empty: pods never start.
  // `adjust`, when given, changes the server's options before it starts.
  static base::Result<std::unique_ptr<Cluster>> Start(const std::string& engineHost,
                                                      std::map<std::string, std::string> bearerTokens = {},
                                                      const std::function<void(APIServerOptions&)>& adjust = nullptr) {
    std::unique_ptr<Cluster> c(new Cluster());
    const std::string pkiDir = c->dir_.Join("pki");
    auto issued = TestPKI::Make(pkiDir);
    if (!issued.ok()) return issued.error();
    APIServerOptions o;
    o.address = "127.0.0.1:0";
    o.pkiDir = pkiDir;
    o.engineHost = engineHost;
    o.stateDir = c->dir_.Join("state");
    o.bearerTokens = std::move(bearerTokens);
    if (adjust) adjust(o);
    auto s = APIServer::Start(o);
    if (!s.ok()) return s.error();
    c->server_ = std::move(*s);
    c->pki_ = *issued;
    c->kubeconfig_ = c->dir_.Join("kubeconfig");
    std::ofstream(c->kubeconfig_) << "apiVersion: v1\nkind: Config\nclusters:\n- name: stand-in\n  cluster:\n"
                                  << "    server: https://" << c->server_->Addr() << "\n"
                                  << "    certificate-authority-data: " << base::Base64Encode(issued->caPEM) << "\n"
                                  << "users:\n- name: admin\n  user:\n"
                                  << "    client-certificate-data: " << base::Base64Encode(issued->clientCertPEM) << "\n"
                                  << "    client-key-data: " << base::Base64Encode(issued->clientKeyPEM) << "\n"
                                  << "contexts:\n- name: stand-in\n  context:\n    cluster: stand-in\n    user: admin\n"
                                  << "current-context: stand-in\n";
    return c;
  }

  APIServer& server() { return *server_; }
  // The client certificate and key the kubeconfig carries.
  const std::string& ClientCertPEM() const { return pki_.clientCertPEM; }
  const std::string& ClientKeyPEM() const { return pki_.clientKeyPEM; }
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

  // A kubeconfig of the same cluster whose user is a bearer token.
  std::string TokenKubeconfig(const std::string& token) {
    auto text = base::ReadFile(kubeconfig_);
    if (!text.ok()) return "";
    std::string t = *text;
    const size_t from = t.find("    client-certificate-data:"), to = t.find("contexts:");
    t.replace(from, to - from, "    token: " + token + "\n");
    return File("token-" + token, t);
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
  TestPKI pki_;
  std::string kubeconfig_;
};

}  // namespace norvak::standins::kubenode::testing
