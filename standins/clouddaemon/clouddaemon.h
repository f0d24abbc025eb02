// The cloud plug-in's daemon as tests need it: its Cloud and Daemon services on a pipe,
// answering as the behaviour file says at each call, and recording every call it gets.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace norvak::standins::clouddaemon {

// The behaviour file, read at every call (a missing file: every answer empty):
//   {"status": <CloudStatusReply JSON>, "accounts": <AccountsReply>, "info": <DaemonInfoReply>,
//    "error": {"code": <gRPC code>, "message": "..."}, "delayMs": <n>,
//    "stop": "exit" | "ignore" (DaemonStop answers but the daemon goes on)}
// Calls are appended to the records file, one JSON line each:
//   {"method": "/cloud.cloud.v1.Cloud/CloudConnect", "request": <JSON>, "userAgent": "...", "authority": "..."}
struct Files {
  std::string behaviour;
  std::string records;
};

class Server {
 public:
  // Serves on pipe (a pipe path such as \\.\pipe\cloud-test-daemon.grpc).
  static base::Result<std::unique_ptr<Server>> Start(const std::string& pipe, Files files);
  virtual ~Server() = default;
  // Until DaemonStop asked to stop (and the behaviour lets it) or Shutdown.
  virtual void Wait() = 0;
  virtual void Shutdown() = 0;
};

// The files of the program's runs: cloud-daemon.json and cloud-daemon-calls.jsonl in the
// records folder (NORVAK_STANDIN_RECORDS).
Files FilesIn(const std::string& records);

}  // namespace norvak::standins::clouddaemon
