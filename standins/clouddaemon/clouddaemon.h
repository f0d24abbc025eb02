// The cloud plug-in's daemon as tests need it: its Cloud and Daemon services on a pipe,
// answering as the behaviour file says at each call, and recording every call it gets.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "standins/plugindaemon/plugindaemon.h"

namespace norvak::standins::clouddaemon {

// The behaviour (beside what every stand-in takes, plugindaemon::Files):
//   {"status": <CloudStatusReply JSON>, "accounts": <AccountsReply>, "info": <DaemonInfoReply>}
// Calls are recorded with methods such as "/cloud.cloud.v1.Cloud/CloudConnect".
using Files = plugindaemon::Files;
using Server = plugindaemon::Server;

// Serves on pipe (a pipe path such as \\.\pipe\cloud-test-daemon.grpc).
base::Result<std::unique_ptr<Server>> Start(const std::string& pipe, Files files);

// The files of the program's runs: cloud-daemon.json and cloud-daemon-calls.jsonl in the
// records folder (NORVAK_STANDIN_RECORDS).
Files FilesIn(const std::string& records);

}  // namespace norvak::standins::clouddaemon
