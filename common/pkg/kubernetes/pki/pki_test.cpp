/*
 * Exercises the certificate tree on disk and judges it with outside programs, openssl and, where
 * installed, etcd and curl, as well as with the module's own parser. The suite generates one tree,
 * and each fixture copies it to a folder of its own, so a case may damage files without touching
 * its neighbours or paying for key generation. Cases alter a copy, often by putting a differently
 * dated or named certificate over an existing one, then run the deletion rules or the repair step
 * and look at what remains. The CA's text serves as the marker: unchanged means repaired in place,
 * changed or gone means the tree was replaced.
 */
#include "common/pkg/kubernetes/pki/pki.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/env_testing.h"

namespace norvak::kubernetes::pki {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNet = "192.168.65.0/24";
// Host three of kNet, which is what Ensure derives for a network type other than "qemu"; the two
// constants must change together.
constexpr const char* kVMAddress = "192.168.65.3";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so a folder compares equal to plain 0700. After a failed
  // stat the zeroed struct gives 0.
  return st.st_mode & 0777;
}

// Replaces name.crt with a certificate of the same key, signed by the cluster CA, with the
// validity and names given: the certificate a rule must see through.
void reissue(const std::string& dir, const std::string& name, int64_t notBefore, int64_t notAfter,
             const std::string& sans) {
  // The ASSERT macros return from the enclosing function, which is why this helper has to be void.
  PKI p(dir);
  auto ca = p.LoadCA();
  ASSERT_TRUE(ca.ok()) << ca.error().Message();
  // The key on disk is reused and stays as it is, so the new certificate still matches its key
  // file and differs from a good one just in what the caller chose.
  auto keyText = base::ReadFile(dir + "/" + name + ".key");
  ASSERT_TRUE(keyText.ok());
  auto key = ParseKey(*keyText);
  ASSERT_TRUE(key.ok());
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that may carry extensions
  // such as the alternative names.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kube-apiserver"), -1, -1, 0);
  // Chain building looks the issuer up by name, so this must equal the CA's subject exactly.
  X509_set_issuer_name(cert, X509_get_subject_name(ca->cert.get()));
  ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(notBefore));
  ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(notAfter));
  X509_set_pubkey(cert, key->get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca->cert.get(), cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, sans.c_str());
  ASSERT_NE(ext, nullptr);
  // X509_add_ext stores a copy, so the extension is still owned here and is freed next.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  X509_sign(cert, ca->key.get(), EVP_sha256());
  FILE* f = fopen((dir + "/" + name + ".crt").c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, cert);
  fclose(f);
  X509_free(cert);
}

// An unreadable file gives empty text instead of failing here.
std::string read(const std::string& path) {
  auto text = base::ReadFile(path);
  return text.ok() ? *text : "";
}

// One tree made once (ten RSA keys), copied for each case.
class PKITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source = new platform::testing::TempDir();
    auto made = PKI(source->Join("pki")).Ensure("", kNet);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    // True even though no earlier tree existed: a missing API server certificate counts as a tree
    // that doesn't fit.
    ASSERT_TRUE(*made);
  }
  static void TearDownTestSuite() {
    delete source;
    source = nullptr;
  }
  void SetUp() override {
    // Works on a copy, since several cases delete or overwrite files and the source must stay
    // intact for the next one.
    fs::copy(source->Join("pki"), dir(), fs::copy_options::recursive);
    fs::permissions(dir(), fs::perms::owner_all);
  }
  std::string dir() const { return tmp.Join("pki"); }

  static platform::testing::TempDir* source;
  // GoogleTest builds a new fixture object per test, so this folder is fresh each time, while
  // source lives for the whole suite.
  platform::testing::TempDir tmp;
};
platform::testing::TempDir* PKITest::source = nullptr;

TEST_F(PKITest, FirstStartMakesTheWholeTreeWithKeysPrivateAndEachCertificateVerifiedByItsCA) {
  // Reads the generated tree itself, because the modes under test are those Ensure set and not
  // those a copy ended up with.
  const std::string d = source->Join("pki");
  EXPECT_EQ(modeOf(d), 0700u);
  EXPECT_EQ(modeOf(d + "/etcd"), 0700u);
  for (const auto& name : TreeFiles()) {
    EXPECT_EQ(modeOf(d + "/" + name), name.ends_with(".key") ? 0600u : 0644u) << name;
  }
  auto all = PKI(d).GetAll();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(all->size(), 22u);
  // The real verifier, with each certificate's purpose.
  const std::vector<std::tuple<std::string, std::string, std::string>> chains = {
      {"ca.crt", "ca.crt", ""},
      {"apiserver.crt", "ca.crt", "sslserver"},
      {"apiserver-kubelet-client.crt", "ca.crt", "sslclient"},
      {"front-proxy-client.crt", "front-proxy-ca.crt", "sslclient"},
      {"apiserver-etcd-client.crt", "etcd/ca.crt", "sslclient"},
      {"etcd/server.crt", "etcd/ca.crt", "sslserver"},
      {"etcd/peer.crt", "etcd/ca.crt", "sslclient"},
      {"etcd/healthcheck-client.crt", "etcd/ca.crt", "sslclient"},
  };
  for (const auto& [cert, ca, purpose] : chains) {
    std::vector<std::string> args = {"verify", "-CAfile", d + "/" + ca};
    // The CA row has no purpose and is checked against itself, which shows that it is self-signed;
    // the leaves must also permit the use named.
    if (!purpose.empty()) args.insert(args.end(), {"-purpose", purpose});
    args.push_back(d + "/" + cert);
    base::Command cmd("openssl", args);
    auto [out, err] = cmd.CombinedOutput();
    EXPECT_FALSE(err) << cert << ": " << out;
  }
  auto info = ParseCertInfo(read(d + "/apiserver.crt"));
  ASSERT_TRUE(info.ok());
  for (const char* ip : {"10.96.0.1", "127.0.0.1", kVMAddress}) {
    EXPECT_NE(std::find(info->IPs.begin(), info->IPs.end(), ip), info->IPs.end()) << ip;
  }
  for (const char* dns : {"localhost", kKubernetesHost, kVMHost, "kubernetes.default.svc.cluster.local"}) {
    EXPECT_NE(std::find(info->DNSNames.begin(), info->DNSNames.end(), dns), info->DNSNames.end()) << dns;
  }
  // Exactly 365 days, 31,536,000 seconds, with no allowance for how long generation took.
  EXPECT_EQ(info->notAfter - info->notBefore, 365 * 24 * 3600);
  auto ca = ParseCertInfo(read(d + "/ca.crt"));
  ASSERT_TRUE(ca.ok());
  EXPECT_EQ(ca->notAfter - ca->notBefore, 3650 * 24 * 3600);
  // The CA starts at least five minutes in the past, so a machine whose clock lags by less than
  // that already accepts it.
  EXPECT_LE(ca->notBefore, time(nullptr) - 5 * 60);
}

// A free TCP port of the loopback (bound, then let go).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose one; getsockname then reads the
  // choice back. If either call fails the result stays 0.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Debian's etcd with the tree's etcd half, as the cluster's etcd pod runs it: it serves with its
// server certificate, takes the API server's and the health check's client certificates, and
// turns away one of another CA.
TEST_F(PKITest, TheRealEtcdServesWithTheTreesEtcdHalfAndTakesOnlyItsCAsClients) {
  auto etcd = base::LookPath("etcd");
  if (!etcd.ok()) GTEST_SKIP() << "no etcd";
  const std::string d = dir(), client = "https://127.0.0.1:" + std::to_string(freePort()),
                    peer = "https://127.0.0.1:" + std::to_string(freePort());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Command server(ctx, *etcd,
                       {"--name", "norvak-desktop", "--data-dir", tmp.Join("etcd-data"), "--listen-client-urls", client,
                        "--advertise-client-urls", client, "--listen-peer-urls", peer, "--initial-advertise-peer-urls",
                        peer, "--initial-cluster", "norvak-desktop=" + peer, "--client-cert-auth", "--trusted-ca-file",
                        d + "/etcd/ca.crt", "--cert-file", d + "/etcd/server.crt", "--key-file", d + "/etcd/server.key",
                        "--peer-client-cert-auth", "--peer-trusted-ca-file", d + "/etcd/ca.crt", "--peer-cert-file",
                        d + "/etcd/peer.crt", "--peer-key-file", d + "/etcd/peer.key"});
  int fds[2];
  // Close-on-exec keeps etcd from inheriting the pipe's own descriptors; it gets the write end as
  // its standard error alone. This process closes its write end after the start, or the read loop
  // below would never see the end of the pipe if etcd died early.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  server.Stderr = base::Stdio::Fd(fds[1]);
  ASSERT_FALSE(server.Start());
  ::close(fds[1]);
  // It says so once it has elected itself and serves.
  std::string log;
  char buf[4096];
  // Searches the whole log gathered so far, so the phrase is found even when two reads split it.
  // If etcd exits first, the loop ends and the health checks fail with the log in their message.
  while (!base::Contains(log, "serving client requests on")) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, static_cast<size_t>(n));
  }
  // Tests both directions at once: curl checks the server's certificate against the etcd CA, and
  // etcd checks the client certificate presented.
  auto health = [&](const std::string& cert) {
    base::Command curl("curl", {"-sS", "--max-time", "10", "--cacert", d + "/etcd/ca.crt", "--cert", d + "/" + cert + ".crt",
                                "--key", d + "/" + cert + ".key", client + "/health"});
    return curl.CombinedOutput();
  };
  const std::string answer = health("apiserver-etcd-client").first;
  EXPECT_TRUE(base::Contains(answer, "\"health\":\"true\"")) << answer << "\n" << log;
  EXPECT_TRUE(base::Contains(health("etcd/healthcheck-client").first, "\"health\":\"true\""));
  // This certificate comes from the front-proxy CA. Without its fail option curl exits with
  // success on an HTTP error status, so an error here means the exchange itself broke down.
  auto [refused, err] = health("front-proxy-client");
  EXPECT_TRUE(err) << refused;
  // Cancelling has to precede Wait, since etcd would otherwise run on; the error from being
  // stopped is expected.
  cancel();
  server.Wait().IgnoreError();
  ::close(fds[0]);
}

struct RuleCase {
  const char* name;
  // Damages the copied tree at the given folder before the rules run.
  std::function<void(const std::string& dir)> change;
  const char* address;
  bool regenerated;
};

TEST_F(PKITest, TheDeletionRulesReplaceTheWholeTreeOnlyWhenItNoLongerFits) {
  const int64_t now = time(nullptr);
  // Names that satisfy the rules, so that in the two cases about dates the validity is the sole
  // thing wrong. The expired one runs from 400 to 35 days ago.
  const std::string goodSANs =
      std::string("DNS:localhost,DNS:") + kKubernetesHost + ",IP:127.0.0.1,IP:" + kVMAddress + ",IP:10.96.0.1";
  const std::vector<RuleCase> cases = {
      {"a tree that fits", [](const std::string&) {}, kVMAddress, false},
      {"the VM's address changed", [](const std::string&) {}, "192.168.66.3", true},
      {"an API server certificate that has expired",
       [&](const std::string& d) { reissue(d, "apiserver", now - 400 * 86400, now - 35 * 86400, goodSANs); },
       kVMAddress, true},
      {"an API server certificate valid only from tomorrow",
       [&](const std::string& d) { reissue(d, "apiserver", now + 86400, now + 300 * 86400, goodSANs); }, kVMAddress,
       true},
      {"an API server certificate without the internal host name",
       [&](const std::string& d) {
         // In date and holding the VM's address, so the missing host name alone must condemn the
         // tree.
         reissue(d, "apiserver", now - 60, now + 86400, std::string("DNS:localhost,IP:") + kVMAddress);
       },
       kVMAddress, true},
      {"an etcd server certificate without the node name",
       [&](const std::string& d) { reissue(d, "etcd/server", now - 60, now + 86400, "DNS:localhost,IP:127.0.0.1"); },
       kVMAddress, true},
      {"no API server certificate", [](const std::string& d) { fs::remove(d + "/apiserver.crt"); }, kVMAddress, true},
      {"one leaf pair deleted by hand",
       [](const std::string& d) {
         // With both halves gone there is nothing to contradict the etcd CA, so a new pair is
         // issued under it and the tree stays.
         fs::remove(d + "/etcd/peer.crt");
         fs::remove(d + "/etcd/peer.key");
       },
       kVMAddress, false},
      // The key is written before its certificate: a generation cut between the two leaves this.
      {"a key whose certificate was never written", [](const std::string& d) { fs::remove(d + "/front-proxy-client.crt"); },
       kVMAddress, false},
      {"the public service-account key missing", [](const std::string& d) { fs::remove(d + "/sa.pub"); }, kVMAddress,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, and fs::copy reports an error on files that already exist, so
    // the previous case's tree goes first.
    fs::remove_all(dir());
    fs::copy(source->Join("pki"), dir(), fs::copy_options::recursive);
    c.change(dir());
    PKI p(dir());
    // The chain of rules stops at the first that deletes, so later ones don't run on an emptied
    // folder.
    if (c.regenerated) {
      // The rules alone, in Ensure's order: making the new tree is the qemu case's part.
      EXPECT_TRUE(p.deleteAllIfNoIP(c.address) || p.deleteAllIfTooOld() || p.deleteAllIfTooOldForKubernetes116());
      EXPECT_FALSE(fs::exists(dir() + "/ca.key")) << "the CA goes with the tree";
      continue;
    }
    const std::string caBefore = read(dir() + "/ca.crt");
    auto got = p.ensurePresent(c.address, {c.address});
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_FALSE(*got);
    // The same CA text proves a repair in place, not a silent regeneration.
    EXPECT_EQ(read(dir() + "/ca.crt"), caBefore);
    auto all = p.GetAll();
    ASSERT_TRUE(all.ok()) << all.error().Message();
    // The files made again are signed by the CA in place.
    base::Command verify("openssl", {"verify", "-CAfile", dir() + "/etcd/ca.crt", dir() + "/etcd/peer.crt"});
    auto [out, err] = verify.CombinedOutput();
    EXPECT_FALSE(err) << out;
    base::Command verify2("openssl", {"verify", "-CAfile", dir() + "/front-proxy-ca.crt", dir() + "/front-proxy-client.crt"});
    auto [out2, err2] = verify2.CombinedOutput();
    EXPECT_FALSE(err2) << out2;
  }
}

TEST_F(PKITest, APresentCertificateThatDoesNotChainToItsCAFailsRatherThanBeingSent) {
  // etcd/server signed by the cluster CA instead of the etcd CA.
  reissue(dir(), "etcd/server", time(nullptr) - 60, time(nullptr) + 86400,
          std::string("DNS:localhost,DNS:") + kNodeName + ",IP:127.0.0.1,IP:::1");
  // The names and dates are acceptable, so no deletion rule hides the problem and the signature
  // check has to report it.
  auto got = PKI(dir()).ensurePresent(kVMAddress, {kVMAddress});
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("etcd/server is not signed by etcd/ca"), std::string::npos) << got.error().Message();
}

TEST_F(PKITest, GetAllNamesTheMissingFileAndAnUnparsableNetworkChangesNothing) {
  // One absent file must fail the whole call, so that an incomplete tree is never handed over.
  fs::remove(dir() + "/etcd/peer.key");
  auto all = PKI(dir()).GetAll();
  ASSERT_FALSE(all.ok());
  EXPECT_NE(all.error().Message().find("cannot read \"etcd/peer.key\""), std::string::npos) << all.error().Message();

  const std::string before = read(dir() + "/apiserver.crt");
  // The network has to be parsed before any rule runs; otherwise a bad setting would cost the
  // existing tree.
  auto bad = PKI(dir()).Ensure("", "not a network");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(read(dir() + "/apiserver.crt"), before);
}

TEST_F(PKITest, TheVMAddressIsHostNineOnQemuAndHostThreeOtherwiseAndANewAddressRemakesTheTree) {
  const std::string caBefore = read(dir() + "/ca.crt");
  auto got = PKI(dir()).Ensure("qemu", kNet);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(*got);
  auto ips = PKI(dir()).existingIPs();
  EXPECT_NE(std::find(ips.begin(), ips.end(), "192.168.65.9"), ips.end());
  // The old address must be gone, which shows a replacement and not an addition to the earlier
  // names.
  EXPECT_EQ(std::find(ips.begin(), ips.end(), kVMAddress), ips.end());
  EXPECT_NE(read(dir() + "/ca.crt"), caBefore);
  EXPECT_TRUE(PKI(dir()).GetAll().ok());
}

}  // namespace
}  // namespace norvak::kubernetes::pki
