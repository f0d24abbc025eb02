// What the IPC server and client share: identifiers, the identity of both ends, the path
// sets that control logging, and the package's loggers.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "common/pkg/ipc/transport.h"
#include "common/pkg/logger/logger.h"

namespace norvak::ipc {

// 8 lowercase hexadecimal characters: the MD5 of a random number and the time.
std::string GetID();

struct Common {
  std::string id;
  std::string name;
  std::string component;
  // Paths whose calls are not logged at all.
  std::unordered_set<std::string> logFilter;
  // Paths whose payloads are not logged.
  std::unordered_set<std::string> logSkipPayload;

  // Payloads of secret-bearing routes are never logged, whatever the sets say.
  bool SkipPayload(std::string_view path) const;
};

// Routes whose requests or answers carry credentials or secrets.
bool IsSecretPath(std::string_view path);

// The peer's name: `Desktop-Name`, else `User-Agent`, else `unknown`; `no_header` when
// there are no headers at all.
std::string NameFromHeader(const Header* header, std::string_view no_header, std::string_view unknown);

// The program's first command-line argument, as started.
const std::string& Binary();

// The route of the stack dump, the same in every program.
inline constexpr std::string_view kStacksPath = "/debug/stacks";

// The package's component logger ("ipc") and the file-only logger of the stacks route.
const logger::ComponentLogger& Log();
const logger::ComponentLogger& StacksLog();

}  // namespace norvak::ipc
