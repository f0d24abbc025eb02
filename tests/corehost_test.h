// For the tests that run corehost as separate processes on temporary folders: an installation
// of the stand-in programs around each test, corehost started on it, and its API pipes reached
// with our IPC client and with real curl. What a test left running goes at its end.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/env_testing.h"
#include "standins/launchrecord/launchrecord.h"
#include "standins/wardhold/wardhold_testing.h"
#include "tests/process_scan.h"

namespace norvak {

constexpr const char* kBackendPipe = R"(\\.\pipe\norvakBackendApiServer)";
constexpr const char* kCLIPipe = R"(\\.\pipe\norvak_cli)";
constexpr const char* kGUIPipe = R"(\\.\pipe\norvakGuiApiServer)";

using e2e::await;
using e2e::processesOf;
using e2e::readFile;

// The privileged-service stand-in on the pipe corehost calls, keeping its files under root. It
// boots no machine: with settings that choose the Hyper-V engine, corehost's engine stays
// starting for as long as a test runs, and no engine of corehost's own answers.
std::unique_ptr<wardhold::testing::Service> StartServiceWithoutMachine(const std::string& root);

class CorehostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // corehost with `args` (begin with "run" for the backend itself); output kept in *out.
  base::Command& start(std::vector<std::string> args, std::string* out, std::vector<std::string> extraEnv = {});

  void ping(const char* pipe = kBackendPipe);

  // Ends corehost with SIGTERM, as the system does at a sign-out, and returns its exit code.
  // One still running two minutes later has hung: it is killed, and the test fails with the
  // end of its log.
  int terminate(base::Command& corehost);

  // A GET, or a POST of body when there is one; a route that has not answered within two
  // minutes fails it.
  std::pair<std::string, base::Error> curl(const char* pipe, const std::string& path, const std::string& body = "");

  // The first events of a stream, read with curl -N until `want` has come, or for a minute on a
  // loaded machine: the stream itself never ends.
  std::string stream(const char* pipe, const std::string& path, const std::string& want);

  // For what needs a Linux engine mode but no engine: settings that choose the Hyper-V engine
  // (with the members `more` adds, each followed by a comma), and the privileged-service
  // stand-in, whose VM holds only the engine service, which corehost never reaches. corehost's
  // engine stays starting for as long as a test runs. Needs root, for the VM.
  std::unique_ptr<wardhold::testing::Service> chooseUnreachedHyperVEngine(const std::string& more = "");

  // Waits until the engine's start has begun waiting for the engine API, which never answers
  // here: the VM's side (the socket forwarder, the VM's Ethernet link) has been set up again by
  // then, so a VM attached from now on keeps its link.
  void awaitEngineStarting();

  // A stand-in's authority among the user's trusted roots, as its DER bytes.
  void trustAuthority(const std::string& pem, const std::string& name);

  std::string localDir() { return root_ + "/.local/share/Norvak"; }
  std::string ui() { return dir_.path() + "/app/frontend/Norvak Desktop.exe"; }
  std::string log() { return readFile(localDir() + "/log/host/corehost.log"); }
  // The log's last 6,000 bytes, for a failure's message.
  std::string logTail() {
    const std::string logged = log();
    return logged.substr(logged.size() > 6000 ? logged.size() - 6000 : 0);
  }
  std::vector<standins::launchrecord::Launch> uiLaunches() {
    return standins::launchrecord::Read(records_ + "/desktopui.jsonl");
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::string root_, records_;
  std::vector<std::unique_ptr<base::Command>> started_;
  // StartServiceWithoutMachine's, under dir_/service; its record and host file are the test's
  // to read and write.
  std::unique_ptr<wardhold::testing::Service> service_;
};

}  // namespace norvak
