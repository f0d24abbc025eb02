// The stand-in of the cluster's node programs, played by the name it is started under
// (a link named kubeadm, kubelet, kubectl, cri-norvakd, journalctl or crictl). Each records how it was started
// and does just enough of its part for the lifecycle server's steps to run:
//   kubeadm init   writes the kubeconfigs the next steps wait for; kubeadm reset removes them
//                  and empties the CNI configuration folder, as the real reset does;
//   cri-norvakd    listens on its CRI socket, after checking that the CNI plugins it was
//                  pointed at run (their VERSION command);
//   kubelet        serves the cluster's API (apiserver.h) on $NORVAK_STANDIN_APISERVER (also
//                  from kubenode.env, below; else 127.0.0.1:6443) with the tree below
//                  /run/config/pki, renews the node's lease each second, runs the system pods and the Deployments' pods as
//                  containers of the engine and runs until killed;
//   kubectl apply  runs the controller that the manifest names as a container.
// Inside a node container of a cluster whose nodes are containers (its kubeadm file lies in
// /kubox) the programs play the node's side instead:
//   kubeadm init   checks the init document, makes the cluster's certificate authority and the
//                  files the other control-plane nodes receive, writes admin.conf and records
//                  the node as Ready;
//   kubeadm join   checks that the join document carries the authority's pin (and, for a
//                  control-plane node, that the authority's files were copied in);
//                  on a control-plane node init and join issue the API server's certificate
//                  and start its API server (kubelet --kubox-apiserver, also started by the
//                  node image's init when the node restarts), which answers kubectl with the
//                  administrator's certificate of admin.conf, a load balancer's health
//                  checks and a joining node's discovery without one, and the kubelets that
//                  hold the cluster's bootstrap token (kept in /etc/kubernetes/bootstrap-token);
//                  a worker reads the authority through the join endpoint, checks it against
//                  the pin, keeps it with the token in /etc/kubernetes/bootstrap-kubelet.conf and
//                  starts its kubelet (kubelet --kubox-node, also started by the node image's init
//                  when the node restarts), which registers the node and renews its lease each
//                  second through the join endpoint;
//                  the API server runs the Deployments' pods itself (noderuntime.h), each under
//                  a shim (kubelet --kubox-pod), from the images below /kubox/images.d;
//   kubectl        (with admin.conf) appends every call to /var/log/kubox/kubectl.log and what
//                  apply or create read from its standard input to /var/lib/kubenode/applied.yaml,
//                  and answers "get nodes" (of a role, with --selector) with the statuses of the
//                  node table the API server keeps in /var/lib/kubenode/nodes.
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
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/x509v3.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/json_any.h"
#include "base/periodic.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/httpclient/tls.h"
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

std::string HostName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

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


std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The value of the first `key: value` line of a kubeadm file, quotes taken off.
std::string Value(const std::string& text, const std::string& key) {
  size_t at = text.find(key + ": ");
  if (at == std::string::npos) return "";
  std::string v = text.substr(at + key.size() + 2, text.find('\n', at) - at - key.size() - 2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

bool WriteText(const std::string& path, const std::string& text, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  return ::chmod(path.c_str(), mode) == 0;
}

std::string PEMOf(auto write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  write(bio.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// A self-signed certificate authority: what kubeadm makes first and the pin is taken from.
bool MakeAuthority(const std::string& crtPath, const std::string& keyPath, const std::string& name) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return false;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());
  // Clients such as kubectl accept a root only when it says it is an authority.
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                   std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) return false;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;
  std::string crt = PEMOf([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  std::string k = PEMOf([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return WriteText(crtPath, crt, 0644) && WriteText(keyPath, k, 0600);
}

// A certificate of the cluster's authority in <pki>/ca.crt and ca.key: a server's with its
// names, or a client's with its groups as organisations. Written as <pki>/<name>.crt and .key.
bool IssueCert(const std::string& pki, const std::string& name, const std::string& cn, const std::vector<std::string>& orgs,
               const std::vector<std::string>& sans) {
  auto read = [](const std::string& path, auto parse) {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "r"), std::fclose);
    return f ? parse(f.get()) : nullptr;
  };
  std::unique_ptr<X509, decltype(&X509_free)> ca(read(pki + "/ca.crt", [](FILE* f) { return PEM_read_X509(f, nullptr, nullptr, nullptr); }),
                                                X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caKey(
      read(pki + "/ca.key", [](FILE* f) { return PEM_read_PrivateKey(f, nullptr, nullptr, nullptr); }), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!ca || !caKey || !key || !cert) return false;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::time(nullptr)) ^ ::getpid());
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  for (const auto& o : orgs) {
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(o.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, ca.get(), cert.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> exts = {{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                                   {NID_ext_key_usage, sans.empty() ? "clientAuth" : "serverAuth"}};
  std::string alt;
  for (const auto& n : sans) {
    unsigned char ip[16];
    alt += (alt.empty() ? "" : ",") + std::string(::inet_pton(AF_INET, n.c_str(), ip) == 1 ? "IP:" : "DNS:") + n;
  }
  if (!alt.empty()) exts.push_back({NID_subject_alt_name, alt});
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (!ext) return false;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0) return false;
  return WriteText(pki + "/" + name + ".crt", PEMOf([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); }), 0644) &&
         WriteText(pki + "/" + name + ".key",
                   PEMOf([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); }), 0600);
}

constexpr const char* kNodePKI = "/etc/kubernetes/pki";
constexpr const char* kNodeTable = "/var/lib/kubenode/nodes";
constexpr const char* kBootstrapToken = "/etc/kubernetes/bootstrap-token";
constexpr const char* kBootstrapKubelet = "/etc/kubernetes/bootstrap-kubelet.conf";
// How long a node stays Ready after its last renewal, as the node lease's duration says.
constexpr int kReadySeconds = 40;

// The API server of a control-plane node serves with a certificate for every name it is
// reached by: the node's, the cluster's endpoint (the load balancer's, with several control
// planes) and the host's loopback, where the engine publishes its port.
bool IssueServing(const std::string& node, const std::string& endpoint) {
  std::vector<std::string> sans = {node, "localhost", "127.0.0.1", "kubernetes", "kubernetes.default"};
  if (std::string host = endpoint.substr(0, endpoint.rfind(':')); !host.empty() && host != node) sans.push_back(host);
  return IssueCert(kNodePKI, "apiserver", "kube-apiserver", {}, sans);
}

// Starts the kubelet in one of its node roles (--kubox-apiserver, --kubox-node) apart from this
// command, which the engine's exec waits for: it outlives it, in a session of its own, its
// output in the node's log.
void StartNodeKubelet(const char* role, const char* logPath) {
  fs::create_directories("/var/log/kubox");
  pid_t pid = ::fork();
  if (pid != 0) return;
  ::setsid();
  int log = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log >= 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
  }
  if (null >= 0) ::dup2(null, 0);
  ::execl("/usr/bin/kubelet", "kubelet", role, static_cast<char*>(nullptr));
  ::_exit(127);
}

void StartNodeAPIServer() { StartNodeKubelet("--kubox-apiserver", "/var/log/kubox/apiserver.log"); }

std::string UnixSeconds() { return std::to_string(std::time(nullptr)); }

// kubeadm's pin of an authority: the SHA-256 of its public key's DER form.
std::string PinOf(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return "";
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (n <= 0) return "";
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = EVP_Digest(der, static_cast<size_t>(n), sum, &len, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return "";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < len; ++i) out += norvak::base::Sprintf("%02x", sum[i]);
  return out;
}

// An HTTPS client of the cluster's API: trusting only `caPEM`, or nothing at all for the one
// read whose answer is checked against the pin instead.
norvak::httpclient::Client ClusterClient(const std::string& caPEM) {
  auto transport = std::make_shared<norvak::httpclient::Transport>();
  transport->TLSClientConfig = std::make_shared<norvak::httpclient::TLSConfig>();
  if (caPEM.empty()) {
    transport->TLSClientConfig->InsecureSkipVerify = true;
  } else {
    transport->TLSClientConfig->RootCAs = std::make_shared<norvak::httpclient::CertPool>();
    transport->TLSClientConfig->RootCAs->AppendCertsFromPEM(caPEM);
  }
  norvak::httpclient::Client c;
  c.Transport = transport;
  c.Timeout = std::chrono::seconds(5);
  return c;
}

// One request to the cluster's API: the answer's status and body (at most 1 MiB).
norvak::base::Result<std::pair<int, std::string>> Call(const norvak::httpclient::Client& client, const std::string& method,
                                                       const std::string& url, const std::string& token, const std::string& body = "") {
  auto req = norvak::httpclient::NewRequestWithContext(norvak::base::Context::Background(), method, url,
                                                       body.empty() ? nullptr : norvak::httpclient::StringBody(body));
  if (!req.ok()) return req.error();
  if (!token.empty()) (*req)->Header.Set("Authorization", "Bearer " + token);
  if (!body.empty()) (*req)->Header.Set("Content-Type", "application/json");
  auto resp = client.Do(*req);
  if (!resp.ok()) return resp.error();
  auto text = norvak::httpclient::ReadAtMost(*(*resp)->Body, 1 << 20);
  (*resp)->Body->Close().IgnoreError();  // read whole, or too large to matter
  if (!text.ok()) return text.error();
  return std::pair<int, std::string>{(*resp)->StatusCode, *text};
}

// kubeadm's discovery: the cluster's authority as the join endpoint's cluster-info gives it,
// taken only when it matches the pin of the join document. The endpoint may not route yet
// (the load balancer resolves and checks its API servers first, which on a busy machine took
// over a minute), so it is asked again for up to three minutes; kubeadm itself waits five.
norvak::base::Result<std::string> DiscoverAuthority(const std::string& endpoint, const std::string& pin) {
  const auto client = ClusterClient("");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = Call(client, "GET", "https://" + endpoint + "/api/v1/namespaces/kube-public/configmaps/cluster-info", "");
    if (got.ok() && got->first == 200) {
      auto cm = norvak::base::json::Any::parse(got->second, nullptr, false);
      const std::string kubeconfig = cm.is_object() && cm.contains("data") ? cm["data"].value("kubeconfig", "") : "";
      auto ca = norvak::base::Base64Decode(Value(kubeconfig, "certificate-authority-data"));
      if (!ca.ok() || ca->empty()) return norvak::base::Error::New("the cluster-info of " + endpoint + " holds no certificate authority");
      if (PinOf(*ca) != pin) {
        return norvak::base::Error::New("cluster CA found in cluster-info does not match the pin " + pin + " of the join configuration");
      }
      return *ca;
    }
    last = got.ok() ? norvak::base::Sprintf("status %d: %s", got->first, got->second) : got.error().Message();
    ::usleep(250 * 1000);
  }
  return norvak::base::Error::New("reading cluster-info from " + endpoint + ": " + last);
}

// The pin of a join document: the first "sha256:" followed by its 64 hexadecimal digits.
std::string PinIn(const std::string& text) {
  const size_t at = text.find("sha256:");
  if (at == std::string::npos || at + 71 > text.size()) return "";
  return text.substr(at, 71);
}

int NodeKubeadmInit(const std::string& text) {
  if (text.find("kind: InitConfiguration") == std::string::npos) return Fail("kubeadm", "no InitConfiguration in the configuration");
  const std::string endpoint = Value(text, "controlPlaneEndpoint"), token = Value(text, "token");
  const std::string providerID = Value(text, "provider-id");
  if (endpoint.empty() || token.empty() || providerID.empty()) {
    return Fail("kubeadm", "the configuration lacks controlPlaneEndpoint, a token or the provider-id");
  }
  const std::string node = providerID.substr(providerID.rfind('/') + 1);
  const std::string pki = "/etc/kubernetes/pki";
  if (!MakeAuthority(pki + "/ca.crt", pki + "/ca.key", "kubernetes") ||
      !MakeAuthority(pki + "/front-proxy-ca.crt", pki + "/front-proxy-ca.key", "front-proxy-ca") ||
      !MakeAuthority(pki + "/etcd/ca.crt", pki + "/etcd/ca.key", "etcd-ca") ||
      !WriteText(pki + "/sa.pub", "service-account-public-key\n", 0644) || !WriteText(pki + "/sa.key", "service-account-key\n", 0600)) {
    return Fail("kubeadm", "cannot write the certificate authorities");
  }
  if (!IssueServing(node, endpoint) || !IssueCert(pki, "admin", "kubernetes-admin", {"system:masters"}, {})) {
    return Fail("kubeadm", "cannot issue the API server's and the administrator's certificates");
  }
  const std::string admin = "apiVersion: v1\nkind: Config\npreferences: {}\nclusters:\n- name: kubernetes\n  cluster:\n"
                            "    certificate-authority-data: " + norvak::base::Base64Encode(ReadFile(pki + "/ca.crt")) +
                            "\n    server: https://" + endpoint + "\nusers:\n- name: kubernetes-admin\n  user:\n"
                            "    client-certificate-data: " + norvak::base::Base64Encode(ReadFile(pki + "/admin.crt")) +
                            "\n    client-key-data: " + norvak::base::Base64Encode(ReadFile(pki + "/admin.key")) + "\ncontexts:\n"
                            "- name: kubernetes-admin@kubernetes\n  context:\n    cluster: kubernetes\n    user: kubernetes-admin\n"
                            "current-context: kubernetes-admin@kubernetes\n";
  if (!WriteText("/etc/kubernetes/admin.conf", admin, 0600) || !WriteText(kBootstrapToken, token + "\n", 0600) ||
      !WriteText(kNodeTable, node + " control-plane " + UnixSeconds() + "\n", 0644)) {
    return Fail("kubeadm", "cannot write admin.conf and the bootstrap token");
  }
  StartNodeAPIServer();
  std::printf("Your Kubernetes control-plane has initialized successfully!\n");
  return 0;
}

int NodeKubeadmJoin(const std::string& text) {
  if (text.find("kind: JoinConfiguration") == std::string::npos) return Fail("kubeadm", "no JoinConfiguration in the configuration");
  if (text.find("sha256:") == std::string::npos) return Fail("kubeadm", "the join configuration has no caCertHashes");
  struct stat st {};
  if (text.find("controlPlane:") != std::string::npos && ::stat("/etc/kubernetes/pki/ca.key", &st) != 0) {
    return Fail("kubeadm", "a control-plane node joins only with the cluster's certificate authority in place");
  }
  const std::string endpoint = Value(text, "apiServerEndpoint"), token = Value(text, "token");
  if (endpoint.empty() || token.empty()) return Fail("kubeadm", "the join configuration lacks apiServerEndpoint or a token");
  if (text.find("controlPlane:") != std::string::npos) {
    const std::string providerID = Value(text, "provider-id");
    if (!IssueServing(providerID.substr(providerID.rfind('/') + 1), endpoint) || !WriteText(kBootstrapToken, token + "\n", 0600)) {
      return Fail("kubeadm", "cannot issue the API server's certificate");
    }
    StartNodeAPIServer();
  } else {
    auto ca = DiscoverAuthority(endpoint, PinIn(text));
    if (!ca.ok()) return Fail("kubeadm", ca.error().Message());
    const std::string conf = "apiVersion: v1\nkind: Config\nclusters:\n- name: kubernetes\n  cluster:\n"
                             "    certificate-authority: " + std::string(kNodePKI) + "/ca.crt\n    server: https://" + endpoint +
                             "\nusers:\n- name: tls-bootstrap-token-user\n  user:\n    token: " + token +
                             "\ncontexts:\n- name: tls-bootstrap-token-user@kubernetes\n  context:\n    cluster: kubernetes\n"
                             "    user: tls-bootstrap-token-user\ncurrent-context: tls-bootstrap-token-user@kubernetes\n";
    if (!WriteText(std::string(kNodePKI) + "/ca.crt", *ca, 0644) || !WriteText(kBootstrapKubelet, conf, 0600)) {
      return Fail("kubeadm", "cannot write the kubelet's bootstrap configuration");
    }
    StartNodeKubelet("--kubox-node", "/var/log/kubox/kubelet.log");
  }
  std::printf("This node has joined the cluster\n");
  return 0;
}

bool Has(const std::vector<std::string>& args, const std::string& word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

int NodeKubectl(const std::vector<std::string>& args) {
  struct stat st {};
  if (::stat("/etc/kubernetes/admin.conf", &st) != 0) return Fail("kubectl", "The connection to the server localhost:8080 was refused");
  {
    std::ofstream log("/var/log/kubox/kubectl.log", std::ios::app);
    log << "kubectl " << norvak::base::Join(args, " ") << "\n";
  }
  if ((Has(args, "apply") || Has(args, "create")) && Flag(args, "-f") == "-") {
    fs::create_directories("/var/lib/kubenode");
    std::string manifest((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::ofstream out("/var/lib/kubenode/applied.yaml", std::ios::app);
    out << "# " << (Has(args, "apply") ? "apply" : "create") << "\n" << manifest << (manifest.ends_with("\n") ? "" : "\n");
    return 0;
  }
  if (Has(args, "get") && Has(args, "nodes")) {
    // "node-role.kubernetes.io/<role>" selects the nodes of that role.
    const std::string selector = Flag(args, "--selector");
    const std::string role = selector.starts_with("node-role.kubernetes.io/") ? selector.substr(std::strlen("node-role.kubernetes.io/")) : "";
    std::ifstream in(kNodeTable);
    std::vector<std::string> statuses;
    const long long now = std::time(nullptr);
    for (std::string line; std::getline(in, line);) {
      auto f = norvak::base::Fields(line);
      if (f.size() != 3 || (!selector.empty() && f[1] != role)) continue;
      char* end = nullptr;
      const long long renewed = std::strtoll(f[2].c_str(), &end, 10);
      statuses.push_back(end != f[2].c_str() && *end == '\0' && now - renewed <= kReadySeconds ? "True" : "Unknown");
    }
    std::printf("'%s'\n", norvak::base::Join(statuses, " ").c_str());
  }
  return 0;
}

// A node container of a cluster whose nodes are containers keeps its kubeadm file in /kubox.
bool InClusterNode(const std::string& config) { return config.starts_with("/kubox/"); }

int Kubeadm(const std::vector<std::string>& args) {
  std::string root = Root();
  if (!args.empty() && (args[0] == "init" || args[0] == "join") && InClusterNode(Flag(args, "--config"))) {
    std::string text = ReadFile(Flag(args, "--config"));
    if (text.empty()) return Fail("kubeadm", "cannot read the configuration " + Flag(args, "--config"));
    return args[0] == "init" ? NodeKubeadmInit(text) : NodeKubeadmJoin(text);
  }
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
// A control-plane node's API server: on every address at 6443, with the node's tree, for the
// node kubeadm init recorded (or this host's name on a joined control plane).
int NodeAPIServer() {
  norvak::standins::kubenode::APIServerOptions o;
  o.address = "0.0.0.0:6443";
  o.pkiDir = kNodePKI;
  o.anonymousHealth = true;
  o.nodesFile = kNodeTable;
  o.readyFor = std::chrono::seconds(kReadySeconds);
  // The node's own runtime runs the pods, from the images the node image holds.
  o.stateDir = "/var/lib/kubenode/pods";
  o.nodeRuntime = {"/kubox/images.d", "/run/kubox/pods", "/usr/bin/kubelet"};
  std::ifstream token(kBootstrapToken);
  std::getline(token, o.bootstrapToken);
  std::ifstream nodes(kNodeTable);
  std::string name;
  if (!(nodes >> name)) name = HostName();
  o.nodeName = name;
  auto started = norvak::standins::kubenode::APIServer::Start(o);
  if (!started.ok()) return Fail("kubelet", "serving the cluster's API on " + o.address + ": " + started.error().Message());
  norvak::base::Periodic renew("kubelet lease", std::chrono::seconds(0), [server = started->get()] {
    server->RenewLease();
    return norvak::base::Duration(std::chrono::seconds(1));
  });
  for (;;) ::pause();
}

// A worker's kubelet: registers its node through the join endpoint with the bootstrap token and
// renews the node's lease each second. An API server that does not know the node (another one
// behind the load balancer, or one restarted) answers the renewal 404 and is registered with on
// the same connection; each round dials anew, so that the load balancer spreads the rounds
// over its API servers.
int NodeKubelet() {
  const std::string conf = ReadFile(kBootstrapKubelet), ca = ReadFile(std::string(kNodePKI) + "/ca.crt");
  const std::string server = Value(conf, "server"), token = Value(conf, "token"), name = HostName();
  if (server.empty() || token.empty() || ca.empty()) return Fail("kubelet", std::string("no bootstrap configuration in ") + kBootstrapKubelet);
  const auto client = ClusterClient(ca);
  const std::string node = norvak::base::Sprintf(
      R"({"kind":"Node","apiVersion":"v1","metadata":{"name":%s,"labels":{"kubernetes.io/hostname":%s,"kubernetes.io/os":"linux"}}})",
      norvak::base::json::Any(name).dump(), norvak::base::json::Any(name).dump());
  for (;;) {
    const std::string lease = norvak::base::Sprintf(
        R"({"kind":"Lease","apiVersion":"coordination.k8s.io/v1","metadata":{"name":%s,"namespace":"kube-node-lease"},"spec":{"holderIdentity":%s,"leaseDurationSeconds":%d,"renewTime":%s}})",
        norvak::base::json::Any(name).dump(), norvak::base::json::Any(name).dump(), kReadySeconds,
        norvak::base::json::Any(norvak::base::FormatRFC3339Nano(norvak::base::Now())).dump());
    auto renewed = Call(client, "PUT", server + "/apis/coordination.k8s.io/v1/namespaces/kube-node-lease/leases/" + name, token, lease);
    if (renewed.ok() && renewed->first == 404) {
      auto registered = Call(client, "POST", server + "/api/v1/nodes", token, node);
      if (!registered.ok() || (registered->first != 201 && registered->first != 409)) {
        std::fprintf(stderr, "kubelet: registering node %s: %s\n", name.c_str(),
                     registered.ok() ? registered->second.c_str() : registered.error().Message().c_str());
      }
    } else if (!renewed.ok() || renewed->first != 200) {
      std::fprintf(stderr, "kubelet: renewing the lease of node %s: %s\n", name.c_str(),
                   renewed.ok() ? renewed->second.c_str() : renewed.error().Message().c_str());
    }
    std::fflush(stderr);
    std::static_pointer_cast<norvak::httpclient::Transport>(client.Transport)->CloseIdleConnections();
    ::sleep(1);
  }
}

int Kubelet(const std::vector<std::string>& args) {
  if (Has(args, "--kubox-apiserver")) return NodeAPIServer();
  if (Has(args, "--kubox-node")) return NodeKubelet();
  if (args.size() == 2 && args[0] == "--kubox-pod") return norvak::standins::kubenode::RunPodShim(args[1]);
  if (args.size() >= 4 && args[0] == "--kubox-pod-enter" && args[2] == "--") {
    return norvak::standins::kubenode::EnterPod(args[1], std::vector<std::string>(args.begin() + 3, args.end()));
  }
  std::string conf = Flag(args, "--kubeconfig");
  struct stat st {};
  if (::stat(conf.c_str(), &st) != 0) return Fail("kubelet", "no kubeconfig " + conf);
  // A tree without the server's certificate (the lifecycle server's own tests send one) gets
  // no API server.
  norvak::standins::kubenode::APIServerOptions o;
  o.pkiDir = Root() + "/run/config/pki";
  if (std::string a = Setting("NORVAK_STANDIN_APISERVER"); !a.empty()) o.address = a;
  o.engineHost = Setting("NORVAK_STANDIN_ENGINE_HOST");
  o.stateDir = Root() + "/var/lib/kubenode/pods";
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
  if (Has(args, "--kubeconfig=/etc/kubernetes/admin.conf")) return NodeKubectl(args);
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
