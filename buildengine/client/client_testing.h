// For tests: a build engine node played by the craftmilld stand-in, started with a scripted
// state on the addresses given, stopped with the fixture.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "sync/pkg/stream/io.h"
#include "buildengine/client/graph/graph.h"
#include "buildengine/solver/pb/ops.pb.h"
#include "common/pkg/protosupport/protosupport.h"
#include "platform/env_testing.h"

namespace norvak::buildengine::client::testing {

// A graph whose result is the local folder of that name.
inline std::shared_ptr<graph::Definition> LocalBuild(const std::string& name) {
  ::pb::Op src;
  src.mutable_source()->set_identifier("local://" + name);
  ::pb::Op result;
  const std::string srcBytes = src.SerializeAsString();
  result.add_inputs()->set_digest(protosupport::DigestOf(srcBytes));
  const std::string resultBytes = result.SerializeAsString();
  auto def = std::make_shared<graph::Definition>();
  def->Def = {srcBytes, resultBytes};
  def->Metadata[protosupport::DigestOf(srcBytes)] = {};
  def->Metadata[protosupport::DigestOf(resultBytes)] = {};
  return def;
}

// A file export's writer into a file.
class FileWriter final : public sync::stream::WriteCloser {
 public:
  explicit FileWriter(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  sync::stream::IOResult Write(const uint8_t* p, size_t n) override {
    size_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd_, p + off, n - off);
      if (w < 0) return {off, base::Errno(errno)};
      off += static_cast<size_t>(w);
    }
    return {n, {}};
  }
  base::Error Close() override {
    closed = true;
    return ::close(fd_) == 0 ? base::Error() : base::Errno(errno);
  }
  bool closed = false;

 private:
  int fd_;
};

class Node {
 public:
  // Serves state (the JSON of the stand-in's state file) on addrs; extra arguments follow.
  Node(const std::string& state, std::vector<std::string> addrs, std::vector<std::string> extra = {}) {
    std::ofstream(dir_.Join("state.json")) << state;
    std::vector<std::string> args = {"--state", dir_.Join("state.json"), "--record", dir_.Join("calls.jsonl"),
                                     "--ready", dir_.Join("ready")};
    for (const auto& a : addrs) {
      args.push_back("--addr");
      args.push_back(a);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    cmd_ = std::make_unique<base::Command>(CRAFTMILLD_PATH, args);
    if (cmd_->Start()) return;
    for (int i = 0; i < 500 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Node() {
    if (!cmd_) return;
    cmd_->Signal(SIGTERM).IgnoreError();  // it may have exited already
    cmd_->Wait().IgnoreError();           // a node stopped by a signal reports it
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  bool ready() { return !bound_.empty() || readReady(); }
  // The address bound for the one given ("tcp://127.0.0.1:0" becomes its port).
  std::string Bound(const std::string& given) const {
    auto it = bound_.find(given);
    return it == bound_.end() ? "" : it->second;
  }
  // The recorded calls, one JSON object a line.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.Join("calls.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Those of one method.
  std::vector<std::string> Calls(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& l : Calls()) {
      if (l.find("\"method\":\"" + method + "\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  const platform::testing::TempDir& dir() const { return dir_; }

 private:
  bool readReady() {
    std::ifstream in(dir_.Join("ready"));
    if (!in) return false;
    for (std::string line; std::getline(in, line);) {
      auto sp = line.find(' ');
      if (sp != std::string::npos) bound_[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return !bound_.empty();
  }

  platform::testing::TempDir dir_;
  std::unique_ptr<base::Command> cmd_;
  std::map<std::string, std::string> bound_;
};

// A CA, a server certificate for "node.test" and a client certificate, made by openssl.
class Certificates {
 public:
  Certificates() {
    const std::string d = dir_.path();
    ok_ = run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test ca", "-keyout",
               d + "/ca.key", "-out", d + "/ca.pem"}) &&
          issue("server", "node.test") && issue("client", "client");
  }
  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_.Join(name); }

 private:
  bool run(std::vector<std::string> args) {
    base::Command c("openssl", std::move(args));
    auto out = c.CombinedOutput();
    EXPECT_FALSE(out.second) << out.first;
    return !out.second;
  }
  bool issue(const std::string& name, const std::string& cn) {
    const std::string d = dir_.path() + "/";
    std::ofstream(d + name + ".ext") << "subjectAltName=DNS:" << cn << "\n";
    return run({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + cn, "-keyout", d + name + ".key", "-out",
                d + name + ".csr"}) &&
           run({"x509", "-req", "-in", d + name + ".csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", d + name + ".ext", "-out", d + name + ".pem"});
  }
  platform::testing::TempDir dir_;
  bool ok_ = false;
};

}  // namespace norvak::buildengine::client::testing
