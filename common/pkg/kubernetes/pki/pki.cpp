/*
 * Makes and keeps the cluster's certificate tree: three CAs, the certificates they sign and a
 * service-account key pair, as PEM files in one folder. PKI::Ensure finds the VM's address,
 * ensurePresent runs the checks that may delete an outdated tree, and ensurePair then takes each
 * entry of treeSpecs, checking the pair on disk or having issue make it. The files are the only
 * state between calls, so a good tree is not rewritten. An API server certificate that cannot be
 * read leads to a new tree, while other damage found in a pair is reported as an error.
 */
#include "common/pkg/kubernetes/pki/pki.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/netutil/address.h"
#include "platform/atomicwriter.h"

namespace norvak::kubernetes::pki {

void X509Free::operator()(X509* c) const { X509_free(c); }
void KeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

namespace fs = std::filesystem;

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("pki.kubernetes");
  return l;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// In seconds: a day is 86400 and the backdate is 300, which lets a clock up to five minutes slow
// accept a certificate just issued.
constexpr int64_t kDay = 24 * 3600;
constexpr int64_t kBackdate = 5 * 60;
constexpr int kCADays = 3650;
constexpr int kLeafDays = 365;
constexpr const char* kServiceIP = "10.96.0.1";
constexpr const char* kDNSDomain = "cluster.local";

// Reports the oldest queued OpenSSL error and empties the queue, so that what is left of this
// failure is not taken for the cause of a later one.
base::Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::Errorf("%s: %s", what, buf);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Null when the text holds no certificate; the caller must check. A failed read leaves errors in
// OpenSSL's queue, which are cleared here so that a later sslError does not report them.
Cert parseCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Cert c(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return c;
}

std::string certPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  return bioText(bio.get());
}

// "RSA PRIVATE KEY", PKCS #1: the form the cluster's programs and kubeconfigs carry.
std::string keyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

std::string publicKeyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key);
  return bioText(bio.get());
}

// The time is UTC, hence timegm and not mktime. A time that cannot be read gives 0, which
// deleteAllIfTooOld then sees as long expired when it is the end date.
int64_t asn1Unix(const ASN1_TIME* t) {
  tm parts{};
  if (ASN1_TIME_to_tm(t, &parts) != 1) return 0;
  return timegm(&parts);
}

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

enum Usage { kCA, kServer, kClient, kServerClient };

// One certificate of the tree and what it must carry.
struct Spec {
  std::string name;  // base name below the folder
  std::string ca;    // the signing CA's base name; empty for a CA
  std::string cn;
  std::string org;
  Usage usage;
  std::vector<std::string> names;  // DNS names and addresses, in order
};

// A CA has to stand before the certificates it signs, because ensurePresent looks the signer up
// among the pairs already made and made.at throws on a missing one. A name with a slash, such as
// etcd/ca, puts the pair in the etcd subfolder. File names here and in TreeFiles must agree.
std::vector<Spec> treeSpecs(const std::vector<std::string>& apiserverNames) {
  const std::vector<std::string> etcdNames = {"localhost", kNodeName, "127.0.0.1", "::1"};
  return {
      {"ca", "", "kubernetes", "", kCA, {}},
      {"apiserver", "ca", "kube-apiserver", "", kServer, apiserverNames},
      {"apiserver-kubelet-client", "ca", "kube-apiserver-kubelet-client", "kubeadm:cluster-admins", kClient, {}},
      {"front-proxy-ca", "", "front-proxy-ca", "", kCA, {}},
      {"front-proxy-client", "front-proxy-ca", "front-proxy-client", "", kClient, {}},
      {"etcd/ca", "", "etcd-ca", "", kCA, {}},
      {"etcd/server", "etcd/ca", kNodeName, "", kServerClient, etcdNames},
      {"etcd/peer", "etcd/ca", kNodeName, "", kServerClient, etcdNames},
      {"etcd/healthcheck-client", "etcd/ca", "kube-etcd-healthcheck-client", "", kClient, {}},
      {"apiserver-etcd-client", "etcd/ca", "kube-apiserver-etcd-client", "", kClient, {}},
  };
}

// The API server's names: the cluster's own, then the configured extra names, each once.
std::vector<std::string> apiserverNames(const std::vector<std::string>& addresses) {
  std::vector<std::string> names = {kNodeName, "kubernetes", "kubernetes.default", "kubernetes.default.svc",
                                    std::string("kubernetes.default.svc.") + kDNSDomain, kServiceIP,
                                    kKubernetesHost, kVMHost, "127.0.0.1", "localhost"};
  names.insert(names.end(), addresses.begin(), addresses.end());
  // Keeps the first occurrence and the order. On a new tree Ensure's address arrives twice, once
  // in more and once appended, and comes out once.
  std::vector<std::string> out;
  for (auto& n : names) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

// The context needs the issuer for the authority key identifier, which is taken from the issuer's
// certificate. X509_add_ext adds a copy, so ext is freed here; -1 appends.
base::Error addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return sslError("making a certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

base::Result<Cert> issue(const Spec& spec, EVP_PKEY* key, const CA* signer, int64_t start = -1) {
  Cert cert(X509_new());
  // The field counts from zero: 2 is X.509 version 3, the one that has extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so a first byte of 0xff becomes 0x7f and the serial fits in 16 bytes; with
  // the bit set, DER would need a leading zero byte to keep the number positive.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!spec.org.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.org.c_str()), -1,
                               -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1,
                             -1, 0);
  // For a CA the issuer is the certificate itself, which is why the subject had to be filled in
  // above.
  X509* issuer = signer ? signer->cert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  if (start < 0) start = static_cast<int64_t>(time(nullptr)) - kBackdate;
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(start));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                static_cast<time_t>(start + (spec.usage == kCA ? kCADays : kLeafDays) * kDay));
  // Set before the extensions, since the hash identifier of a CA is computed from this key.
  X509_set_pubkey(cert.get(), key);
  std::vector<std::pair<int, std::string>> exts;
  if (spec.usage == kCA) {
    exts = {{NID_basic_constraints, "critical,CA:TRUE"},
            {NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign"},
            {NID_subject_key_identifier, "hash"}};
  } else {
    const char* eku = spec.usage == kServer ? "serverAuth" : spec.usage == kClient ? "clientAuth" : "serverAuth,clientAuth";
    exts = {{NID_basic_constraints, "critical,CA:FALSE"},
            {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
            {NID_ext_key_usage, eku},
            {NID_authority_key_identifier, "keyid:always"}};
    if (!spec.names.empty()) {
      std::vector<std::string> sans;
      for (const auto& n : spec.names) sans.push_back((isIP(n) ? "IP:" : "DNS:") + n);
      exts.emplace_back(NID_subject_alt_name, base::Join(sans, ","));
    }
  }
  for (const auto& [nid, value] : exts) {
    if (auto err = addExtension(cert.get(), issuer, nid, value)) return err;
  }
  EVP_PKEY* signKey = signer ? signer->key.get() : key;
  // Comes last because the signature covers everything set above; a later change would make it
  // invalid.
  if (X509_sign(cert.get(), signKey, EVP_sha256()) <= 0) return sslError("signing the certificate");
  return cert;
}

// Collects the alternative names of one type, GEN_DNS or GEN_IPADD, as text; without the extension
// the list is empty. An address is raw bytes, 4 for IPv4 and 16 for IPv6, and another length is
// skipped, as inet_ntop reads a fixed number of bytes for each family.
std::vector<std::string> sanList(X509* cert, int type) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != type) continue;
    if (type == GEN_DNS) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                       static_cast<size_t>(ASN1_STRING_length(n->d.dNSName)));
    } else if (type == GEN_IPADD) {
      const int len = ASN1_STRING_length(n->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = "";
      if ((len == 4 || len == 16) &&
          inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), text, sizeof text)) {
        out.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

CertInfo infoOf(X509* cert) {
  CertInfo info;
  info.IPs = sanList(cert, GEN_IPADD);
  info.DNSNames = sanList(cert, GEN_DNS);
  info.notBefore = asn1Unix(X509_get0_notBefore(cert));
  info.notAfter = asn1Unix(X509_get0_notAfter(cert));
  return info;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Each file replaces its target whole: a generation cut short leaves whole files or none.
base::Error writeFile(const std::string& path, const std::string& data, mode_t mode) {
  if (auto err = platform::atomicwriter::WriteFile(path, data, mode)) return base::Errorf("writing %s: %w", path, err);
  return {};
}

// The pair under base name in dir: kept when it loads, matches and chains to its CA and holds the
// names required; made when its certificate is missing. The key is written before the
// certificate, so a certificate in place always has its key beside it.
base::Result<CA> ensurePair(const std::string& dir, const Spec& spec, const CA* signer) {
  const std::string crtPath = dir + "/" + spec.name + ".crt";
  const std::string keyPath = dir + "/" + spec.name + ".key";
  // Only the certificate decides between loading and making: a key left alone by a run cut short
  // is replaced with a new pair. A pair that fails a check is an error and its files stay as they
  // are.
  if (exists(crtPath)) {
    auto crtText = base::ReadFile(crtPath);
    if (!crtText.ok()) return crtText.error();
    auto keyText = base::ReadFile(keyPath);
    if (!keyText.ok()) return base::Errorf("certificate %s has no usable key: %w", spec.name, keyText.error());
    CA pair;
    pair.cert = parseCert(*crtText);
    if (!pair.cert) return base::Errorf("certificate %s does not load", spec.name);
    auto key = ParseKey(*keyText);
    if (!key.ok()) return base::Errorf("key %s: %w", spec.name, key.error());
    pair.key = std::move(*key);
    if (X509_check_private_key(pair.cert.get(), pair.key.get()) != 1) {
      ERR_clear_error();
      return base::Errorf("key %s does not match its certificate", spec.name);
    }
    if (signer) {
      Key caPub(X509_get_pubkey(signer->cert.get()));
      if (X509_verify(pair.cert.get(), caPub.get()) != 1) {
        ERR_clear_error();
        return base::Errorf("certificate %s is not signed by %s", spec.name, spec.ca);
      }
    }
    const CertInfo info = infoOf(pair.cert.get());
    for (const auto& n : spec.names) {
      const auto& have = isIP(n) ? info.IPs : info.DNSNames;
      if (std::find(have.begin(), have.end(), n) == have.end()) {
        return base::Errorf("certificate %s does not carry the name %s", spec.name, n);
      }
    }
    return pair;
  }
  CA pair;
  pair.key.reset(EVP_RSA_gen(2048));
  if (!pair.key) return sslError("generating a key");
  auto cert = issue(spec, pair.key.get(), signer);
  if (!cert.ok()) return cert.error();
  pair.cert = std::move(*cert);
  if (auto err = writeFile(keyPath, keyPEM(pair.key.get()), 0600)) return err;
  if (auto err = writeFile(crtPath, certPEM(pair.cert.get()), 0644)) return err;
  return pair;
}

// The service-account key pair: the public half is derived again from the private one.
base::Error ensureServiceAccount(const std::string& dir) {
  const std::string keyPath = dir + "/sa.key";
  const std::string pubPath = dir + "/sa.pub";
  Key key;
  if (exists(keyPath)) {
    auto text = base::ReadFile(keyPath);
    if (!text.ok()) return text.error();
    auto parsed = ParseKey(*text);
    if (!parsed.ok()) return base::Errorf("key sa: %w", parsed.error());
    key = std::move(*parsed);
    if (exists(pubPath)) return {};
  } else {
    key.reset(EVP_RSA_gen(2048));
    if (!key) return sslError("generating a key");
    if (auto err = writeFile(keyPath, keyPEM(key.get()), 0600)) return err;
  }
  // Reached with sa.pub missing, or with a new key, when an old sa.pub has to be overwritten
  // because its private half is gone.
  return writeFile(pubPath, publicKeyPEM(key.get()), 0644);
}

base::Error makeDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Errorf("creating %s: %s", dir, ec.message());
  // Private keys live here; the folder is corehost's alone.
  if (::chmod(dir.c_str(), 0700) != 0) return base::PathErrno("chmod", dir, errno);
  return {};
}

base::Result<Cert> loadCert(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  Cert c = parseCert(*text);
  if (!c) return base::Errorf("%s holds no certificate", path);
  return c;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// The names GetAll reads: two for each of the ten specs in treeSpecs plus the service-account
// pair, 22 in all. A name Ensure does not make would fail GetAll, and a pair added only to
// treeSpecs would be left out of it.
const std::vector<std::string>& TreeFiles() {
  static const std::vector<std::string> files = {
      "ca.crt", "ca.key", "apiserver.crt", "apiserver.key", "apiserver-kubelet-client.crt",
      "apiserver-kubelet-client.key", "sa.key", "sa.pub", "front-proxy-ca.crt", "front-proxy-ca.key",
      "front-proxy-client.crt", "front-proxy-client.key", "apiserver-etcd-client.crt", "apiserver-etcd-client.key",
      "etcd/ca.crt", "etcd/ca.key", "etcd/server.crt", "etcd/server.key", "etcd/peer.crt", "etcd/peer.key",
      "etcd/healthcheck-client.crt", "etcd/healthcheck-client.key"};
  return files;
}

std::string CertificatePEM(X509* cert) { return certPEM(cert); }
std::string PrivateKeyPEM(EVP_PKEY* key) { return keyPEM(key); }

// Nothing is written to disk; the pair goes back as PEM text. Kubernetes reads the CN as the user
// and the O as the group, and system:masters has full rights. The 365 days count from the CA's own
// start and not from this call, so repeated calls give the same dates.
base::Result<Issued> IssueClientCertificate(const CA& ca) {
  Key key(EVP_RSA_gen(2048));
  if (!key) return sslError("generating a key");
  const Spec spec{"", "ca", kNodeName, "system:masters", kClient, {kNodeName}};
  auto cert = issue(spec, key.get(), &ca, asn1Unix(X509_get0_notBefore(ca.cert.get())));
  if (!cert.ok()) return cert.error();
  return Issued{certPEM(cert->get()), keyPEM(key.get())};
}

base::Result<CertInfo> ParseCertInfo(const std::string& pem) {
  Cert c = parseCert(pem);
  if (!c) return base::Error::New("no certificate");
  return infoOf(c.get());
}

base::Result<Key> ParseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Key k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!k) return sslError("parsing a private key");
  return k;
}

base::Result<bool> PKI::Ensure(const std::string& networkType, const std::string& vmNetwork) const {
  netutil::AddressParser parser;
  parser.NetworkType = networkType;
  parser.TunnelryCIDR = vmNetwork;
  auto ip = parser.VMExternalIP();
  if (!ip.ok()) return ip.error();
  const std::string address = netutil::String(*ip);
  return ensurePresent(address, {address});
}

base::Result<bool> PKI::ensurePresent(const std::string& address, const std::vector<std::string>& more) const {
  // The || stops at the first check that deletes, as the later ones would have no tree to look at.
  const bool regenerated = deleteAllIfNoIP(address) || deleteAllIfTooOld() || deleteAllIfTooOldForKubernetes116();
  std::vector<std::string> addresses = existingIPs();
  // A tree that was kept still has its API server certificate, and the addresses in it are asked
  // for again, so ensurePair's name check agrees with it. After a deletion the list is empty and
  // the wanted addresses go in.
  if (addresses.empty()) {
    addresses = more;
    addresses.push_back(address);
  }
  Log().Infof("pki: creating assets in %s with IPs %s", directory, base::Join(addresses, ","));
  if (auto err = makeDir(directory)) return err;
  if (auto err = makeDir(directory + "/etcd")) return err;
  std::map<std::string, CA> made;
  for (const Spec& spec : treeSpecs(apiserverNames(addresses))) {
    const CA* signer = spec.ca.empty() ? nullptr : &made.at(spec.ca);
    auto pair = ensurePair(directory, spec, signer);
    if (!pair.ok()) return pair.error();
    made.emplace(spec.name, std::move(*pair));
  }
  if (auto err = ensureServiceAccount(directory)) return err;
  auto ca = LoadCA();
  if (!ca.ok()) return ca.error();
  // Pairs added to a tree that was kept do not make this true.
  return regenerated;
}

base::Result<CA> PKI::LoadCA() const {
  auto cert = loadCert(directory + "/ca.crt");
  if (!cert.ok()) return cert.error();
  auto keyText = base::ReadFile(directory + "/ca.key");
  if (!keyText.ok()) return keyText.error();
  auto key = ParseKey(*keyText);
  if (!key.ok()) return key.error();
  CA ca;
  ca.cert = std::move(*cert);
  ca.key = std::move(*key);
  return ca;
}

// A folder that is not there is no error. A failure is only logged, and ensurePresent goes on with
// what is left.
void PKI::Delete() const {
  Log().Infof("pki: deleting from %s", directory);
  std::error_code ec;
  fs::remove_all(directory, ec);
  if (ec) Log().Warnf("pki: unable to delete Kubernetes PKI: %v", base::Error::New(ec.message()));
}

std::vector<std::string> PKI::existingIPs() const {
  auto cert = loadCert(directory + "/apiserver.crt");
  if (!cert.ok()) return {};
  return infoOf(cert->get()).IPs;
}

// A missing or unreadable API server certificate gives no addresses, so a first run takes this
// path too and reports a regeneration.
bool PKI::deleteAllIfNoIP(const std::string& address) const {
  Log().Infof("pki: checking if certs IPAddresses contains needed IP %s", address);
  const auto ips = existingIPs();
  if (contains(ips, address)) return false;
  Log().Warnf(
      "pki: API server cert has IPs %s but VM IP addresses has changed to %s so the kubernetes cluster certs must be "
      "regenerated.",
      "[" + base::Join(ips, " ") + "]", address);
  Delete();
  return true;
}

bool PKI::deleteAllIfTooOld() const {
  Log().Infof("pki: checking to see if localhost and %s are both inside the cert DNSNames", kKubernetesHost);
  auto cert = loadCert(directory + "/apiserver.crt");
  if (!cert.ok()) return false;
  const CertInfo info = infoOf(cert->get());
  const int64_t now = time(nullptr);
  // Both ends count: a clock set back before notBefore also leads to a new tree.
  if (now > info.notAfter || now < info.notBefore) {
    Log().Infof("pki: expired kubernetes cluster certs must be regenerated.");
    Delete();
    return true;
  }
  if (contains(info.DNSNames, "localhost") && contains(info.DNSNames, kKubernetesHost)) return false;
  Log().Warnf("pki: server cert doesn't contain both localhost and %s so the kubernetes cluster certs must be regenerated.",
              kKubernetesHost);
  Delete();
  return true;
}

// Returns false when etcd/server.crt cannot be loaded, leaving it to ensurePair, which makes a
// missing one and reports a broken one.
bool PKI::deleteAllIfTooOldForKubernetes116() const {
  Log().Infof("pki: checking to see if norvak-for-desktop is inside the cert DNSNames");
  auto cert = loadCert(directory + "/etcd/server.crt");
  if (!cert.ok()) return false;
  if (contains(infoOf(cert->get()).DNSNames, kNodeName)) return false;
  Log().Warnf(
      "pki: etcd server cert doesn't contain both norvak-for-desktop so the kubernetes cluster certs must be "
      "regenerated.");
  Delete();
  return true;
}

// All or nothing: one unreadable file fails the call, so a caller never gets a partial tree. Keys
// are paths below the folder, such as etcd/ca.crt.
base::Result<std::map<std::string, std::string>> PKI::GetAll() const {
  std::map<std::string, std::string> out;
  for (const auto& name : TreeFiles()) {
    auto text = base::ReadFile(directory + "/" + name);
    if (!text.ok()) return base::Errorf("cannot read %q: %w", name, text.error());
    out[name] = std::move(*text);
  }
  return out;
}

}  // namespace norvak::kubernetes::pki
