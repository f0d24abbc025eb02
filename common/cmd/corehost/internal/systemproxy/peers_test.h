// Real proxies for the tests, each on a free loopback port in a folder of its own, stopped
// with the test.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/testmain/wait.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/conn.h"
#include "platform/env_testing.h"

namespace norvak::corehost::systemproxy::testing {

// A port free a moment ago: the peers take their port from a file, not a descriptor.
inline std::string freePort() {
  auto probe = platform::ListenTCP("127.0.0.1:0");
  if (!probe.ok()) return "0";
  std::string addr = (*probe)->Address();
  (*probe)->Close().IgnoreError();
  return addr.substr(addr.rfind(':') + 1);
}

// Whether process `pid` (or a child of it) holds the socket listening on loopback `port`: a
// listener found by dialling may be another test's that took the port the peer was given.
inline bool listensHere(pid_t pid, const std::string& port) {
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.rfind(':');
    if (state != "0A" || colon == std::string::npos) continue;
    if (std::to_string(std::stoul(local.substr(colon + 1), nullptr, 16)) == port) inodes.insert("socket:[" + inode + "]");
  }
  std::vector<std::string> pids = {std::to_string(pid)};
  std::ifstream children("/proc/" + pids[0] + "/task/" + pids[0] + "/children");
  for (std::string child; children >> child;) pids.push_back(child);
  for (const auto& p : pids) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + p + "/fd", ec)) {
      std::error_code link_ec;
      if (inodes.count(std::filesystem::read_symlink(fd.path(), link_ec).string()) != 0) return true;
    }
  }
  return false;
}

// The environment of this process with `extra` ("KEY=value") added.
inline std::vector<std::string> environWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A Kerberos realm of the test's own: a KDC on a free loopback port with its database in the
// test's folder, the proxy's service key HTTP/localhost in a key table, and a ticket of the
// user "alice" in a credential cache.
class kerberosRealm {
 public:
  static constexpr const char* kRealm = "NORVAK.TEST";
  kerberosRealm() : port_(freePort()) {
    ::chmod(dir_.path().c_str(), 0755);  // the proxy's helper reads the key table as its own user
    for (const char* program : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit"}) {
      if (!base::LookPath(program).ok()) {
        problem_ = std::string(program) + " is not installed";
        return;
      }
    }
    std::ofstream(config()) << "[libdefaults]\n default_realm = " << kRealm
                            << "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                               " dns_canonicalize_hostname = false\n rdns = false\n udp_preference_limit = 1\n"
                               "[realms]\n "
                            << kRealm << " = {\n  kdc = 127.0.0.1:" << port_ << "\n }\n";
    std::ofstream(dir_.Join("kdc.conf")) << "[kdcdefaults]\n kdc_ports = " << port_ << "\n kdc_tcp_ports = " << port_
                                         << "\n[realms]\n " << kRealm << " = {\n  database_name = "
                                         << dir_.Join("principal") << "\n  key_stash_file = " << dir_.Join("stash")
                                         << "\n  acl_file = " << dir_.Join("kadm5.acl") << "\n }\n[logging]\n kdc = FILE:"
                                         << dir_.Join("kdc.log") << "\n";
    const std::string realm = kRealm;
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"kdb5_util", "create", "-s", "-r", realm, "-P", "master-of-this-test"},
             {"kadmin.local", "-r", realm, "-q", "addprinc -randkey HTTP/localhost"},
             {"kadmin.local", "-r", realm, "-q", "ktadd -k " + keytab() + " HTTP/localhost"},
             {"kadmin.local", "-r", realm, "-q", "addprinc -randkey alice"},
             {"kadmin.local", "-r", realm, "-q", "ktadd -k " + dir_.Join("alice.keytab") + " alice"}}) {
      if (!run(step)) return;
    }
    ::chmod(keytab().c_str(), 0644);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    kdc_ = std::make_unique<base::Command>(ctx_, "krb5kdc", std::vector<std::string>{"-n", "-P", dir_.Join("kdc.pid")});
    kdc_->Env = env();
    kdc_->CancelSignal = SIGTERM;
    kdc_->WaitDelay = std::chrono::seconds(10);
    started_ = !kdc_->Start();
    if (!started_ || !testmain::WaitUntil([&] { return platform::DialTCP(base::Context::Background(), "127.0.0.1:" + port_).ok(); })) {
      problem_ = "the KDC did not start listening";
      return;
    }
    run({"kinit", "-k", "-t", dir_.Join("alice.keytab"), "-c", ccache(), "alice"});
  }
  ~kerberosRealm() {
    if (cancel_) cancel_();
    if (started_) kdc_->Wait().IgnoreError();
  }
  // Empty when the realm is up and alice holds a ticket; else why not.
  std::string problem() const { return problem_; }
  std::string config() const { return dir_.Join("krb5.conf"); }
  std::string ccache() const { return "FILE:" + dir_.Join("alice.ccache"); }
  std::string keytab() const { return dir_.Join("http.keytab"); }
  std::vector<std::string> env() const {
    return environWith({"KRB5_CONFIG=" + config(), "KRB5_KDC_PROFILE=" + dir_.Join("kdc.conf")});
  }

 private:
  bool run(const std::vector<std::string>& argv) {
    base::Command c(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    c.Env = env();
    auto [out, err] = c.CombinedOutput();
    if (err) problem_ = argv[0] + " " + argv[1] + ": " + err.Message() + ": " + out;
    return !err;
  }
  platform::testing::TempDir dir_;
  std::string port_;
  std::string problem_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::Command> kdc_;
  bool started_ = false;
};

class peer {
 public:
  enum Kind { tinyproxy, tinyproxyBasic, microsocks, squid, squidNegotiate, squidNTLM };
  // `realm`: the Kerberos realm of squidNegotiate.
  explicit peer(Kind kind, const kerberosRealm* realm = nullptr) {
    // The free port is only free when probed: a test beside this one may take it before the
    // peer binds it, and the peer then exits. Such a start is made again on another port.
    for (int attempt = 0; attempt < 3 && !ready_ && missing_.empty(); ++attempt) {
      if (attempt > 0) stop();
      start(kind, realm);
    }
  }
  ~peer() { stop(); }
  // Empty when the program is there and listening; else why not.
  std::string problem() const {
    if (!missing_.empty()) return missing_ + " is not installed";
    return ready_ ? "" : "the peer did not start listening";
  }
  std::string addr() const { return "127.0.0.1:" + port_; }

 private:
  void start(Kind kind, const kerberosRealm* realm) {
    port_ = freePort();
    std::vector<std::string> args;
    std::string program;
    ::chmod(dir_.path().c_str(), 0777);  // squid writes its files as its own user
    switch (kind) {
      case tinyproxy:
      case tinyproxyBasic:
        program = "tinyproxy";
        std::ofstream(dir_.Join("tinyproxy.conf"))
            << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\n"
            << (kind == tinyproxyBasic ? "BasicAuth user secret\n" : "");
        args = {"-d", "-c", dir_.Join("tinyproxy.conf")};
        break;
      case microsocks:
        program = "microsocks";
        args = {"-i", "127.0.0.1", "-p", port_};
        break;
      case squid:
      case squidNegotiate:
      case squidNTLM:
        program = "squid";
        std::ofstream(dir_.Join("squid.conf"))
            << "http_port 127.0.0.1:" << port_ << "\n"
            << (kind == squidNegotiate
                    ? "auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -k " + realm->keytab() +
                          " -s HTTP/localhost@" + kerberosRealm::kRealm +
                          "\nauth_param negotiate children 2\nacl authed proxy_auth REQUIRED\n"
                          "http_access allow authed\nhttp_access deny all\n"
                : kind == squidNTLM
                    // The fake helper takes any user: the exchange itself is what is shown.
                    ? "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\nauth_param ntlm children 2\n"
                      "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n"
                    : "http_access allow all\n")
            << "pid_filename " << dir_.Join("squid.pid")
            << "\ncache_log " << dir_.Join("cache.log") << "\naccess_log none\ncache deny all\ncoredump_dir "
            << dir_.path() << "\nshutdown_lifetime 0 seconds\nlogfile_rotate 0\n";
        // Each instance names its shared memory segments apart: squids of other tests start
        // and end beside this one.
        args = {"-N", "-n", "test" + port_, "-f", dir_.Join("squid.conf")};
        break;
    }
    if (!base::LookPath(program).ok()) {
      missing_ = program;
      return;
    }
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    cmd_ = std::make_unique<base::Command>(ctx_, program, args);
    if (realm) {
      // Squid's Kerberos helper runs as squid's own user and keeps its replay cache in the
      // temporary folder: with a TMPDIR that user cannot write it refused every ticket. The
      // peer's folder is open to it.
      cmd_->Env = realm->env();
      cmd_->Env->push_back("KRB5RCACHEDIR=" + dir_.path());
    }
    cmd_->CancelSignal = SIGTERM;
    cmd_->WaitDelay = std::chrono::seconds(10);
    cmd_->Stdout = base::Stdio::Null();
    cmd_->Stderr = base::Stdio::Null();
    started_ = !cmd_->Start();
    // Listening is checked by owner, not by a dial, which another test's listener that took the
    // port could answer: the peer would then be taken for started while it had exited.
    ready_ = started_ && testmain::WaitUntil([&] { return listensHere(cmd_->Pid(), port_); }, std::chrono::seconds(30));
  }
  void stop() {
    if (cancel_) cancel_();
    if (started_) cmd_->Wait().IgnoreError();
    started_ = false;
  }

  platform::testing::TempDir dir_;
  std::string port_;
  std::string missing_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::Command> cmd_;
  bool started_ = false;
  bool ready_ = false;
};

// stunnel in front of a plain proxy: an HTTPS proxy on a free loopback port whose certificate
// for "localhost" a CA made for the test issued. Trust the CA by `trustIn`.
class tlsFront {
 public:
  explicit tlsFront(const std::string& backend) : port_(freePort()) {
    auto ca = httpclient::httptest::MakeCert("Norvak proxy test CA");
    if (!ca.ok()) {
      problem_ = ca.error().Message();
      return;
    }
    caPEM_ = ca->CertPEM;
    auto leaf = httpclient::httptest::MakeCert("localhost", &*ca);
    if (!leaf.ok()) {
      problem_ = leaf.error().Message();
      return;
    }
    std::ofstream(dir_.Join("proxy.pem")) << leaf->CertPEM;
    std::ofstream(dir_.Join("proxy.key")) << leaf->KeyPEM;
    std::ofstream(dir_.Join("stunnel.conf")) << "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" << port_
                                             << "\nconnect = " << backend << "\ncert = " << dir_.Join("proxy.pem")
                                             << "\nkey = " << dir_.Join("proxy.key") << "\n";
    if (!base::LookPath("stunnel4").ok()) {
      problem_ = "stunnel4 is not installed";
      return;
    }
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    cmd_ = std::make_unique<base::Command>(ctx_, "stunnel4", std::vector<std::string>{dir_.Join("stunnel.conf")});
    cmd_->CancelSignal = SIGTERM;
    cmd_->WaitDelay = std::chrono::seconds(10);
    cmd_->Stdout = base::Stdio::Null();
    cmd_->Stderr = base::Stdio::Null();
    started_ = !cmd_->Start();
    if (!started_ || !testmain::WaitUntil([&] { return platform::DialTCP(base::Context::Background(), "127.0.0.1:" + port_).ok(); })) {
      problem_ = "stunnel did not start listening";
    }
  }
  ~tlsFront() {
    if (cancel_) cancel_();
    if (started_) cmd_->Wait().IgnoreError();
  }
  std::string problem() const { return problem_; }
  // The proxy's URL, by the name its certificate carries.
  std::string url() const { return "https://localhost:" + port_; }
  const std::string& caPEM() const { return caPEM_; }
  // Puts the CA into the user's "Root" store under `storeDir`, as a DER file.
  void trustIn(const std::string& storeDir) const {
    BIO* bio = BIO_new_mem_buf(caPEM_.data(), static_cast<int>(caPEM_.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (ca == nullptr) return;
    unsigned char* der = nullptr;
    int n = i2d_X509(ca, &der);
    X509_free(ca);
    std::filesystem::create_directories(storeDir + "/Root");
    std::ofstream(storeDir + "/Root/proxy-test-ca.cer", std::ios::binary).write(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
  }

 private:
  platform::testing::TempDir dir_;
  std::string port_;
  std::string problem_;
  std::string caPEM_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::Command> cmd_;
  bool started_ = false;
};

}  // namespace norvak::corehost::systemproxy::testing
