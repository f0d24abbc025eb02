// The remote-build plug-in's daemon as tests need it: its services on a pipe, answering as the
// behaviour file says at each call, and recording every call it gets.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "standins/plugindaemon/plugindaemon.h"

namespace norvak::standins::cadenzadaemon {

// The behaviour (beside what every stand-in takes, plugindaemon::Files), each value the JSON form
// of the call's answer message:
//   {"info": <DaemonInfoReply>, "engines": <CloudEngineListResponse>, "create": <CloudEngineCreateResponse>,
//    "shares": <CloudEngineShareListResponse>, "share": <CloudEngineShareCreateResponse>,
//    "orgs": <OrganizationListResponse>, "fileSyncs": <FileSyncListResponse>,
//    "watch": [<CloudEngineWatchResponse>, ...] (sent back to back), "watchEnd": true (then the
//    stream ends; else it stays open)}
// Calls are recorded with methods such as "/CloudEngines/CloudEngineCreate".
using Files = plugindaemon::Files;
using Server = plugindaemon::Server;

// Serves on pipe (such as \\.\pipe\cadenza-prod-daemon.grpc).
base::Result<std::unique_ptr<Server>> Start(const std::string& pipe, Files files);

// cadenza-daemon.json and cadenza-daemon-calls.jsonl in the records folder.
Files FilesIn(const std::string& records);

}  // namespace norvak::standins::cadenzadaemon
