// The single-node cluster's certificate tree: 22 PEM files below one folder, made when missing,
// thrown away whole when they no longer fit the VM, and sent whole to the VM at every start.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace norvak::kubernetes::pki {

// The names under the system's internal domain that the API server answers to.
inline constexpr const char* kKubernetesHost = "kubernetes.norvak.internal";
inline constexpr const char* kVMHost = "vm.norvak.internal";
inline constexpr const char* kNodeName = "norvak-for-desktop";

// The files of the tree, in the order GetAll reads them.
const std::vector<std::string>& TreeFiles();

struct X509Free {
  void operator()(X509* c) const;
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const;
};
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct CA {
  Cert cert;
  Key key;
};

// A certificate's facts that the deletion rules read.
struct CertInfo {
  std::vector<std::string> IPs;
  std::vector<std::string> DNSNames;
  int64_t notBefore = 0;  // Unix seconds
  int64_t notAfter = 0;
};

class PKI {
 public:
  explicit PKI(std::string directory) : directory(std::move(directory)) {}

  // Makes the tree present for the VM's address on the network; regenerated is true when a
  // deletion rule threw the old tree away.
  base::Result<bool> Ensure(const std::string& networkType, const std::string& vmNetwork) const;
  base::Result<CA> LoadCA() const;
  void Delete() const;
  base::Result<std::map<std::string, std::string>> GetAll() const;
  const std::string& Directory() const { return directory; }

  // The parts of Ensure, for tests.
  base::Result<bool> ensurePresent(const std::string& address, const std::vector<std::string>& more) const;
  std::vector<std::string> existingIPs() const;
  bool deleteAllIfNoIP(const std::string& address) const;
  bool deleteAllIfTooOld() const;
  bool deleteAllIfTooOldForKubernetes116() const;

 private:
  std::string directory;
};

// The kubeconfig's client certificate: "norvak-for-desktop" in "system:masters", for client
// authentication only, signed by ca and valid from the CA's start for 365 days; PEM texts of
// the certificate ("CERTIFICATE") and its key ("RSA PRIVATE KEY").
struct Issued {
  std::string certPEM;
  std::string keyPEM;
};
base::Result<Issued> IssueClientCertificate(const CA& ca);
// The PEM texts the cluster's programs and kubeconfigs carry: "CERTIFICATE", and "RSA PRIVATE
// KEY" in PKCS #1 form.
std::string CertificatePEM(X509* cert);
std::string PrivateKeyPEM(EVP_PKEY* key);

// A PEM certificate's names and validity; an error when the text holds none.
base::Result<CertInfo> ParseCertInfo(const std::string& pem);
// A PEM private key (PKCS #1 or #8); an error when the text holds none.
base::Result<Key> ParseKey(const std::string& pem);

}  // namespace norvak::kubernetes::pki
