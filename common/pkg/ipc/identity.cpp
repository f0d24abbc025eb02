/*
 * Makes short ids, names the peer and the running program, and tells which payloads stay out of
 * the log. The program name and both loggers are built on first use, then kept for the process's
 * life.
 */
#include "common/pkg/ipc/identity.h"

#include <charconv>
#include <fstream>

#include "base/format.h"
#include "base/rand.h"
#include "base/strings.h"
#include "base/time.h"

namespace norvak::ipc {

std::string GetID() {
  int64_t n = base::RandomInt63();
  // Both numbers in decimal, one right after the other: a session id is made per request.
  char text[48];
  // Two signed 64-bit decimals take at most 40 characters, so text cannot overflow.
  char* end = std::to_chars(text, text + sizeof(text), n).ptr;
  end = std::to_chars(end, text + sizeof(text), base::UnixNano(base::Now())).ptr;
  std::string id = base::MD5Hex(std::string_view(text, static_cast<size_t>(end - text)));
  id.resize(8);
  return id;
}

bool IsSecretPath(std::string_view path) {
  static const std::unordered_set<std::string_view> kSecret = {
      "/registry/complete-login", "/registry/token", "/registry/login-session", "/registry/signup-session"};
  // Cuts the query first: "/registry/token?a=1" is compared as "/registry/token".
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  // The trailing slash keeps "/secretsfoo" from matching, while "/secrets/a" does.
  return kSecret.count(path) != 0 || path == "/secrets" || base::HasPrefix(path, "/secrets/");
}

bool Common::SkipPayload(std::string_view path) const {
  // The set is searched with the path as given, query included; only IsSecretPath drops the query.
  return logSkipPayload.count(std::string(path)) != 0 || IsSecretPath(path);
}

std::string NameFromHeader(const Header* header, std::string_view no_header, std::string_view unknown) {
  if (header == nullptr) return std::string(no_header);
  if (auto name = header->Get("Desktop-Name"); !name.empty()) return name;
  if (auto agent = header->Get("User-Agent"); !agent.empty()) return agent;
  return std::string(unknown);
}

const std::string& Binary() {
  static const std::string binary = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string first;
    // Arguments there end in NUL, so this stops after the first; if the read fails, the empty
    // string is kept.
    std::getline(in, first, '\0');
    return first;
  }();
  return binary;
}

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("ipc");
  return log;
}

const logger::ComponentLogger& StacksLog() {
  static const logger::ComponentLogger log = logger::MakeFileOnly("", "ipc.stacks");
  return log;
}

}  // namespace norvak::ipc
