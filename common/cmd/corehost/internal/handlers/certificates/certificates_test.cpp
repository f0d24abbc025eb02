#include "common/cmd/corehost/internal/handlers/certificates/certificates.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/paths/paths.h"
#include "platform/certstore.h"
#include "platform/conn.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"

namespace norvak::corehost::handlers::certificates {
namespace {

TEST(RegistryNames, AColonStandInBeforeThePortBecomesAColon) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"myregistry_5000", "myregistry:5000"},
      {"myregistry 5000", "myregistry:5000"},
      {"myregistry\xEF\x80\xBA" "5000", "myregistry:5000"},
      {"myregistry\xEF\x80\xA2" "5000", "myregistry:5000"},
      {"myregistry.5000", "myregistry.5000"},
      {"myregistry-5000", "myregistry-5000"},
      {"registry5000", "registry5000"},
      {"_5000", "_5000"},  // the digits are preceded by a single byte
      {"a_5000", "a:5000"},
      {"myregistry", "myregistry"},
      {"my registry_5000", "my registry_5000"},  // "https://my registry:5000" is no URL
  };
  for (const auto& c : cases) EXPECT_EQ(fixRegistryName(c.in), c.want) << c.in;
  // Only the first component is rewritten; backslashes come out as slashes.
  EXPECT_EQ(fixRegistryPath("host_443/sub_1/client.cert"), "host:443/sub_1/client.cert");
  EXPECT_EQ(fixRegistryPath("host_443\\sub_1\\ca.crt"), "host:443/sub_1/ca.crt");
  EXPECT_EQ(fixRegistryPath("host_443"), "host:443");
}

// A self-signed certificate's DER bytes and OpenSSL's own PEM form of it.
std::pair<std::string, std::string> selfSigned(const std::string& cn) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string bytes(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, len);
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return {bytes, pem};
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A GET of the route over a connection from a socket bound at `from`, as the backend's bridge
// for the VM dials the server: the answer's head and body.
std::string getFrom(const std::string& from, const std::string& server) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, from.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << from;
  std::strncpy(addr.sun_path, server.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << server;
  const std::string request = "GET /certificates HTTP/1.0\r\nHost: ipc\r\n\r\n";
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, n);
  ::close(fd);
  ::unlink(from.c_str());
  return answer;
}

class CertificatesRoute : public ipc::testing::IPCTest {};

// The stores in their order, a certificate of two stores written twice, the client folder's
// files keyed by registry; then without a folder, and with one that cannot be read. The
// client folder holds private keys: only callers on the host and the VM's init get it, every
// other caller from the VM the authorities alone.
TEST_F(CertificatesRoute, TheStoresGoToAnyCallerAndTheClientFolderToTheHostAndInitAlone) {
  platform::testing::ScopedFolders folders;
  folders.env().Set("DEVHOME", folders.root() + "/home");
  paths::Init(paths::ModeHost);
  const std::string stores = platform::CertStoreDir();
  auto [rootA, rootApem] = selfSigned("root a");
  auto [rootB, rootBpem] = selfSigned("root b");
  auto [auth, authpem] = selfSigned("auth root");
  writeFile(stores + "/Root/2.cer", rootB);
  writeFile(stores + "/Root/1.cer", rootA);
  writeFile(stores + "/AuthRoot/x.cer", auth);
  writeFile(stores + "/CA/a.cer", rootA);
  const std::string certsd = paths::Home(".norvak", "certs.d");
  writeFile(certsd + "/myregistry_5000/client.cert", "client cert\n");
  writeFile(certsd + "/myregistry_5000/client.key", "private key\n");
  writeFile(certsd + "/myregistry_5000/ca_1/ca.crt", "nested\n");
  writeFile(certsd + "/top.pem", "top\n");

  Handler handler;
  ipc::Server* server = MakeServer("BackendAPI", "BackendCMD");
  server->DenyAllOnRoutesWithoutMiddleware();
  server->RegisterHandlers({&handler});
  ServePipe(*server, "certificates");
  auto pipe = platform::PipeSocketPath(R"(\\.\pipe\certificates)");
  ASSERT_TRUE(pipe.ok()) << pipe.error().Message();
  auto tcp = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  const std::string vm = (*tcp)->Address();
  Serve(*server, std::move(*tcp));
  auto vmDir = paths::VMDir();
  ASSERT_TRUE(vmDir.ok());
  std::filesystem::create_directories(*vmDir);
  const std::string init = VMPeerAddress(*vmDir, "backend-init", 7);
  const std::string vmProcess = VMPeerAddress(*vmDir, "backend", 7);

  auto client = backend::NewClientForPath("certificates-test", R"(\\.\pipe\certificates)");
  auto got = client->GetCertificates(base::Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const std::string authorities = authpem + rootApem + rootBpem + rootApem;
  EXPECT_EQ(got->Authorities, authorities);
  const std::map<std::string, std::string> want = {{"myregistry:5000/ca_1/ca.crt", "nested\n"},
                                                   {"myregistry:5000/client.cert", "client cert\n"},
                                                   {"myregistry:5000/client.key", "private key\n"},
                                                   {"top.pem", "top\n"}};
  EXPECT_EQ(got->Client, want);
  // The VM's init, through its own service, gets the same.
  std::string out = getFrom(init, *pipe);
  EXPECT_NE(out.find(" 200 "), std::string::npos) << out;
  EXPECT_NE(out.find(R"("myregistry:5000/client.key":"private key\n")"), std::string::npos) << out;
  // Any other caller from the VM, through the VM's backend socket or on a network address.
  for (const std::string& answer :
       {getFrom(vmProcess, *pipe), ipc::testing::RunCommand("curl -sS -i http://" + vm + "/certificates")}) {
    EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"client\":{}"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("private key"), std::string::npos) << answer;
    EXPECT_NE(answer.find("BEGIN CERTIFICATE"), std::string::npos) << answer;
  }

  std::filesystem::remove_all(certsd);
  got = client->GetCertificates(base::Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->Client.empty());
  EXPECT_EQ(got->Authorities, authorities);
  out = getFrom(init, *pipe);
  EXPECT_NE(out.find("\"client\":{}"), std::string::npos) << out;

  writeFile(certsd, "a file where the folder should be");
  for (const std::string& answer :
       {getFrom(init, *pipe), ipc::testing::RunCommand("curl -sS -i --unix-socket " + *pipe + " http://ipc/certificates")}) {
    EXPECT_NE(answer.find(" 500 "), std::string::npos) << answer;
    EXPECT_NE(answer.find("fetching " + certsd + ": unable to read from " + certsd), std::string::npos) << answer;
  }
  // A caller that does not get the folder is not told about it either.
  out = ipc::testing::RunCommand("curl -sS -w ' %{http_code}' http://" + vm + "/certificates");
  EXPECT_TRUE(out.ends_with(" 200")) << out;
}

}  // namespace
}  // namespace norvak::corehost::handlers::certificates
