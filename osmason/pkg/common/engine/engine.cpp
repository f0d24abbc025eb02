/*
 * Answers questions about sockets, paths and mode strings from the text alone; no socket is opened
 * and no file is touched. The checks return an empty error to accept. GetClientPath uses
 * IsWindowsPath and WinHostToVM to bring both path styles to one form. The network-mode functions
 * share IsContainer, so a change there shifts several answers at once.
 */
#include "osmason/pkg/common/engine/engine.h"

#include <cerrno>
#include <cctype>

#include "base/format.h"

namespace norvak::osmason::common::engine {

base::Error CheckUnixAddress(std::string_view address) {
  // 108 bytes is the size of sun_path on Linux: an address of 108 passes, one of 109 is refused.
  if (address.size() > 108) return base::Errorf("unix socket path %q is too long", address);
  return {};
}

base::Error CheckProtocol(std::string_view protocol) {
  if (protocol == "npipe") return base::Error::New("protocol not available");
  return {};
}

base::Error DialPipe() { return base::Errno(EAFNOSUPPORT); }

bool IsWindowsPath(std::string_view p) {
  // The size test comes first so that p[2] exists; "C:" fails it, and "C:x" fails for want of a
  // separator.
  return p.size() > 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

namespace {
// A drive path as the VM mounts it: C:\Users\me becomes /host_mnt/c/Users/me.
std::string WinHostToVM(std::string_view p) {
  std::string out = "/host_mnt/";
  out += static_cast<char>(std::tolower(static_cast<unsigned char>(p[0])));
  for (char c : p.substr(2)) out += c == '\\' ? '/' : c;
  return out;
}
}  // namespace

// The second half of the pair never keeps the separator after the prefix: C:\Users\me gives
// c/Users/me, and /Users/me gives Users/me.
base::Result<std::pair<std::string, std::string>> GetClientPath(std::string_view path) {
  if (path.empty()) return base::Error::New("server path must not be empty");
  const std::string prefix = "/host_mnt";
  if (IsWindowsPath(path)) {
    std::string vm = WinHostToVM(path);
    auto at = vm.find("/host_mnt/");
    // 10 is the length of "/host_mnt/" with its closing slash.
    if (at != std::string::npos) vm.erase(at, 10);
    return std::pair{prefix, vm};
  }
  if (path.front() == '/') return std::pair{prefix, std::string(path.substr(1))};
  return base::Error::New("server path must be absolute");
}

// "container:" is itself 10 characters, so the bare prefix without a name is no container mode and
// counts as user-defined.
bool IsContainer(std::string_view m) { return m.starts_with("container:") && m.size() > 10; }
bool IsBridge(std::string_view m) { return m == "bridge"; }
bool IsHost(std::string_view m) { return m == "host"; }
bool IsPrivate(std::string_view m) { return !IsHost(m) && !IsContainer(m); }
bool IsUserDefined(std::string_view m) {
  return m != "default" && m != "bridge" && m != "host" && m != "none" && !IsContainer(m);
}

std::string NetworkName(std::string_view m) {
  if (m == "default" || m == "bridge" || m == "host" || m == "none") return std::string(m);
  if (IsContainer(m)) return "container";
  if (IsUserDefined(m)) return std::string(m);
  return "";
}

bool IsolationIsValid(std::string_view i) {
  std::string lower;
  // The cast matters because tolower is undefined for negative char values.
  for (char c : i) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.empty() || lower == "default";
}

}  // namespace norvak::osmason::common::engine
