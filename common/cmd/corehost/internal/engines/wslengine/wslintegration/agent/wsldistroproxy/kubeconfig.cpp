#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/kubeconfig.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "base/strings.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/errors.h"
#include "common/pkg/kubernetes/pki/pki.h"

namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy {
namespace {

namespace pki = kubernetes::pki;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

constexpr const char* kLegacyContext = "norvak-for-desktop";
constexpr const char* kLegacyUser = "norvak-for-desktop";
constexpr const char* kLegacyCluster = "norvak-for-desktop-cluster";
constexpr const char* kInternalHost = "kubernetes.norvak.internal";
constexpr int64_t kDay = 24 * 3600;

base::Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return errs().Errorf("%s: %s", what, buf);
}

std::string readFile(const std::string& path, base::Error* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = base::PathErrno("open", path, errno);
    return "";
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pki::Cert parseCert(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return pki::Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

pki::Key parseKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return pki::Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

int64_t asn1Unix(const ASN1_TIME* t) {
  tm parts{};
  ASN1_TIME_to_tm(t, &parts);
  return timegm(&parts);
}

struct CA {
  pki::Cert cert;
  pki::Key key;
  std::string pem;
};

base::Result<CA> loadCA(const std::string& folder) {
  base::Error err;
  CA ca;
  ca.pem = readFile(folder + "/ca.crt", &err);
  std::string keyText = err ? "" : readFile(folder + "/ca.key", &err);
  if (err) return err;
  ca.cert = parseCert(ca.pem);
  if (!ca.cert) return sslError("parsing ca.crt");
  ca.key = parseKey(keyText);
  if (!ca.key) return sslError("parsing ca.key");
  if (X509_check_ca(ca.cert.get()) < 1) return errs().New("the certificate in ca.crt is not a CA");
  if (X509_check_private_key(ca.cert.get(), ca.key.get()) != 1) return errs().New("ca.key does not match ca.crt");
  return ca;
}

// The client certificate and key in place, when the CA signed the one and the other is its
// key, and it stays valid for another day: reissuing on every call would leave a fresh key
// in every distribution each time for nothing.
bool reusable(const CA& ca, const std::string& certText, const std::string& keyText, int64_t now) {
  pki::Cert cert = parseCert(certText);
  pki::Key key = parseKey(keyText);
  bool ok = cert && key;
  if (ok) {
    pki::Key caPub(X509_get_pubkey(ca.cert.get()));
    ok = X509_verify(cert.get(), caPub.get()) == 1 && X509_check_private_key(cert.get(), key.get()) == 1 &&
         asn1Unix(X509_get0_notBefore(cert.get())) <= now && asn1Unix(X509_get0_notAfter(cert.get())) > now + kDay;
  }
  ERR_clear_error();
  return ok;
}

base::Error addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return sslError("making a certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

// A client certificate for "norvak-for-desktop" in "system:masters", signed by the CA.
base::Result<pki::Issued> issueClientCert(const CA& ca, int64_t now) {
  pki::Key key(EVP_RSA_gen(2048));
  if (!key) return sslError("generating a key");
  pki::Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("system:masters"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("norvak-for-desktop"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get()));
  X509_set1_notBefore(cert.get(), X509_get0_notBefore(ca.cert.get()));
  // A year from the CA's start, but never a certificate already expired when the CA is older
  // than that, nor one that outlives its CA.
  int64_t start = asn1Unix(X509_get0_notBefore(ca.cert.get()));
  int64_t end = std::min(std::max(start, now) + 365 * kDay, asn1Unix(X509_get0_notAfter(ca.cert.get())));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(end));
  X509_set_pubkey(cert.get(), key.get());
  for (auto [nid, value] : std::initializer_list<std::pair<int, const char*>>{
           {NID_basic_constraints, "critical,CA:FALSE"},
           {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
           {NID_ext_key_usage, "clientAuth"},
           {NID_authority_key_identifier, "keyid:always"}}) {
    if (auto err = addExtension(cert.get(), ca.cert.get(), nid, value)) return err;
  }
  if (X509_sign(cert.get(), ca.key.get(), EVP_sha256()) <= 0) return sslError("signing the certificate");
  return pki::Issued{pki::CertificatePEM(cert.get()), pki::PrivateKeyPEM(key.get())};
}

// The internal host name when it resolves to this machine's loopback, else the address.
std::string clusterServer() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  bool local = false;
  if (getaddrinfo(kInternalHost, nullptr, &hints, &res) == 0) {
    for (addrinfo* a = res; a; a = a->ai_next) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      local = local || ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
    }
    freeaddrinfo(res);
  }
  return local ? std::string("https://") + kInternalHost + ":6443" : "https://127.0.0.1:6443";
}

// The entry named name in the list under key, made when missing.
YAML::Node entry(YAML::Node config, const char* key, const std::string& name) {
  YAML::Node list = config[key];
  if (!list || !list.IsSequence()) {
    list = YAML::Node(YAML::NodeType::Sequence);
    config[key] = list;
  }
  for (YAML::Node e : list) {
    if (e.IsMap() && e["name"] && e["name"].as<std::string>("") == name) return e;
  }
  YAML::Node e(YAML::NodeType::Map);
  e["name"] = name;
  list.push_back(e);
  return list[list.size() - 1];
}

void removeEntry(YAML::Node config, const char* key, const std::string& name) {
  YAML::Node list = config[key];
  if (!list || !list.IsSequence()) return;
  YAML::Node kept(YAML::NodeType::Sequence);
  for (YAML::Node e : list) {
    if (!(e.IsMap() && e["name"] && e["name"].as<std::string>("") == name)) kept.push_back(e);
  }
  config[key] = kept;
}

std::string dataField(const YAML::Node& config, const char* list, const char* inner, const char* field) {
  const YAML::Node l = config[list];
  if (!l || !l.IsSequence()) return "";
  for (const YAML::Node& e : l) {
    if (!e.IsMap() || !e["name"] || e["name"].as<std::string>("") != kKubeName || !e[inner] || !e[inner][field]) {
      continue;
    }
    auto decoded = base::Base64Decode(e[inner][field].as<std::string>(""));
    return decoded.ok() ? *decoded : "";
  }
  return "";
}

}  // namespace

base::Result<std::string> updateKubeconfig(std::string_view existing, const std::string& pkiFolder, base::Time now) {
  YAML::Node config;
  try {
    config = existing.empty() ? YAML::Node(YAML::NodeType::Map) : YAML::Load(std::string(existing));
  } catch (const YAML::Exception& e) {
    return errs().Wrap(base::Error::New(e.what()), "failed to load existing kubeconfig file");
  }
  if (config.IsNull()) config = YAML::Node(YAML::NodeType::Map);
  if (!config.IsMap()) {
    return errs().Wrap(base::Error::New("not a kubeconfig document"), "failed to load existing kubeconfig file");
  }
  auto ca = loadCA(pkiFolder);
  if (!ca.ok()) return errs().Wrap(ca.error(), "failed to load Kubernetes CA");
  int64_t nowUnix = base::UnixNano(now) / 1000000000;

  std::string certText = dataField(config, "users", "user", "client-certificate-data");
  std::string keyText = dataField(config, "users", "user", "client-key-data");
  bool sameCA = dataField(config, "clusters", "cluster", "certificate-authority-data") == ca->pem;
  if (!sameCA || !reusable(*ca, certText, keyText, nowUnix)) {
    auto issued = issueClientCert(*ca, nowUnix);
    if (!issued.ok()) return errs().Wrap(issued.error(), "failed to generate client cert");
    certText = std::move(issued->certPEM);
    keyText = std::move(issued->keyPEM);
  }

  try {
    if (!config["apiVersion"]) config["apiVersion"] = "v1";
    if (!config["kind"]) config["kind"] = "Config";
    YAML::Node cluster = entry(config, "clusters", kKubeName);
    cluster["cluster"]["server"] = clusterServer();
    cluster["cluster"]["certificate-authority-data"] = base::Base64Encode(ca->pem);
    YAML::Node user = entry(config, "users", kKubeName);
    user["user"]["client-certificate-data"] = base::Base64Encode(certText);
    user["user"]["client-key-data"] = base::Base64Encode(keyText);
    YAML::Node context = entry(config, "contexts", kKubeName);
    context["context"]["cluster"] = kKubeName;
    context["context"]["user"] = kKubeName;
    removeEntry(config, "contexts", kLegacyContext);
    removeEntry(config, "users", kLegacyUser);
    removeEntry(config, "clusters", kLegacyCluster);
    std::string current = config["current-context"] ? config["current-context"].as<std::string>("") : "";
    if (current.empty() || current == kLegacyContext) config["current-context"] = kKubeName;
    YAML::Emitter out;
    out << config;
    if (!out.good()) return errs().Wrap(base::Error::New(out.GetLastError()), "unable to generate config file");
    // The emitter writes some documents (a mapping used as a key, for one) in a form that
    // reads back as something else: a file that loses entries when next read is never written.
    YAML::Emitter again;
    again << YAML::Load(out.c_str());
    if (!again.good() || std::string_view(again.c_str()) != std::string_view(out.c_str())) {
      return errs().Wrap(base::Error::New("the merged document does not read back as written"),
                         "unable to generate config file");
    }
    return std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    return errs().Wrap(base::Error::New(e.what()), "failed to load existing kubeconfig file");
  }
}

}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy
