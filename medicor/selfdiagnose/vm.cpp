// The checks that look at the VM, the engine, its networks and WSL.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/diagkit/gather/wsl.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/netutil/address.h"
#include "common/pkg/norvak/norvak.h"
#include "common/pkg/paths/paths.h"
#include "engineclient/api/types/container/container.h"
#include "engineclient/api/types/network/network.h"
#include "engineclient/client/client.h"
#include "medicor/selfdiagnose/checks.h"
#include "platform/filepath.h"
#include "platform/services.h"

namespace norvak::medicor::selfdiagnose {
using namespace std::chrono_literals;

namespace {

// The longest line, in bytes, that the two line readers here accept. A longer one ends the reading
// instead of being skipped.
constexpr size_t kMaxLine = 64 * 1024;

// Runs a program found through the search path within limit of ctx; its standard output when
// wanted, its standard error to ours.
base::Partial<std::string> runProgram(const base::Context& ctx, base::Duration limit, const std::string& program,
                                      const std::vector<std::string>& args, bool capture) {
  // The limit is laid over ctx, so an earlier deadline or a cancellation by the caller still takes
  // effect.
  auto [rctx, cancel] = base::WithTimeout(ctx, limit);
  base::ScopedCancel release(cancel);
  base::Command c(rctx, program, args);
  c.Stderr = base::Stdio::Inherit();
  // Without capture the string is empty and the error alone carries the outcome.
  if (!capture) {
    c.Stdout = base::Stdio::Null();
    return {std::string(), c.Run()};
  }
  return c.Output();
}

}  // namespace

// Splits at newlines and drops a carriage return before one. A final newline adds no empty line,
// and a carriage return at the very end of the text is kept: "a\r\nb\r" gives "a" and "b\r".
std::vector<std::string> readLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl;
    // The lines found so far are returned, and the caller is not told that the rest was dropped.
    if (end - at > kMaxLine) break;
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r' && nl != std::string::npos) line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

// ---- the VM's console log ----

base::Error findStringInInit(const base::Context&, const std::string& text) {
  auto [s, serr] = getSettings();
  if (serr) return errs().Wrap(serr, "failed to get settings");
  // With Windows containers the console log is not consulted at all, so both VM checks pass.
  if (s.UseWindowsContainers) return {};
  const std::string path = platform::Join(paths::VMLogDir(), "console.log");
  std::ifstream in(path, std::ios::binary);
  if (!in) return errs().Wrap(base::PathErrno("open", path, errno), "failed to open init.log");
  for (std::string line; std::getline(in, line);) {
    // Stops the search, so a marker after an overlong line counts as not found.
    if (line.size() > kMaxLine) break;
    if (line.find(text) != std::string::npos) return {};
  }
  return errs().New("vm has not started");
}

// Relies on Wrap leaving an empty error empty; otherwise a marker that was found would be reported
// as a failure. vmRunning does the same with another marker in the same log.
base::Error vmStartWorks(const base::Context& ctx) {
  return errs().Wrap(findStringInInit(ctx, "VM init started"), "vm has not started");
}

base::Error vmRunning(const base::Context& ctx) {
  return errs().Wrap(findStringInInit(ctx, "starting to forward dials"), "vm is not running");
}

// ---- the engine ----

base::Error isNorvakEngineRunning(const base::Context& ctx) {
  // The limit of five seconds is set on the client, while the other engine calls here put a
  // deadline on the context.
  auto client = engineapi::NewLinuxRawClientWithOptions({engineclient::client::WithTimeout(5s)});
  if (!client.ok()) return errs().Wrap(client.error(), "unable to create norvak client");
  auto [ping, err] = (*client)->Ping(ctx);
  (*client)->Close().IgnoreError();  // only its idle connections are left to close
  return err;
}

base::Error norvakAPIWorks(const base::Context& ctx) {
  auto client = engineapi::NewLinuxRawClient();
  if (!client.ok()) return client.error();
  auto [lctx, cancel] = base::WithTimeout(ctx, 3s);
  base::ScopedCancel release(cancel);
  // The containers themselves are of no interest: a list that arrives, even an empty one, proves
  // that the API works.
  auto list = (*client)->ContainerList(lctx, {});
  (*client)->Close().IgnoreError();  // only its idle connections are left to close
  return list.ok() ? base::Error{} : list.error();
}

base::Error norvakCLIWorks(const base::Context& ctx) {
  // The program is looked up on the search path, so a wrong path fails here too. Its output is
  // dropped and its exit status decides.
  return runProgram(ctx, 10s, "norvak", {"ps"}, false).second;
}

// ---- the engine's networks ----

base::Result<std::vector<std::string>> externalIPs() {
  // Collects the IPv4 addresses of interfaces that are up and not loopback. IPv4 addresses mapped
  // into IPv6 are included in dotted form; other IPv6 addresses are left out.
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Errno(errno);
  std::vector<std::string> ips;
  for (auto* a = list; a; a = a->ifa_next) {
    // getifaddrs gives a null address for an interface that has none, so this test must come
    // before the family is read.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) continue;
      ::inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, text, sizeof text);
      if (text[0] == '1' && text[1] == '2' && text[2] == '7' && text[3] == '.') continue;
    } else {
      continue;
    }
    ips.emplace_back(text);
  }
  ::freeifaddrs(list);
  return ips;
}

base::Error assertNoOverlaps(const std::vector<std::string>& hostIPs,
                             const std::vector<engineclient::api::types::network::Inspect>& networks) {
  for (const auto& n : networks) {
    if (!n.IPAM.Config) continue;
    for (const auto& c : *n.IPAM.Config) {
      auto subnet = netutil::ParseCIDR(c.Subnet);
      if (!subnet.ok()) {
        // An IPv6 subnet parses but holds none of the host's IPv4 addresses.
        in6_addr six{};
        // inet_pton takes no prefix length, so it is given just the part before the slash:
        // "fd00::" for "fd00::/64".
        const auto slash = c.Subnet.find('/');
        if (slash != std::string::npos && ::inet_pton(AF_INET6, c.Subnet.substr(0, slash).c_str(), &six) == 1) {
          continue;
        }
        // One subnet that cannot be read is logged and passed over, so the remaining networks are
        // still compared.
        logger::Component("diagnose").Warnf("unable to parse network %s subnet %s", n.Name, c.Subnet);
        continue;
      }
      for (const auto& ip : hostIPs) {
        auto a = netutil::ParseIPv4(ip);
        if (a.ok() && subnet->Contains(*a)) {
          return errs().Errorf("network %s has subnet %s which overlaps with host IP %s", n.Name, c.Subnet, ip);
        }
      }
    }
  }
  return {};
}

base::Error networksDisjoint(const base::Context& ctx) {
  auto ips = externalIPs();
  if (!ips.ok()) return errs().Wrap(ips.error(), "failed to get host IPs");
  auto client = engineapi::NewLinuxRawClient();
  if (!client.ok()) return client.error();
  auto [lctx, cancel] = base::WithTimeout(ctx, 3s);
  base::ScopedCancel release(cancel);
  auto networks = (*client)->NetworkList(lctx, {});
  (*client)->Close().IgnoreError();  // only its idle connections are left to close
  if (!networks.ok()) return networks.error();
  return assertNoOverlaps(*ips, *networks);
}

// ---- WSL ----

base::Error wslCmdInstalled(const base::Context& ctx) { return runProgram(ctx, 5s, "wsl", {"--status"}, false).second; }

// Has three outcomes: the path if the disk is there, an empty string if it is not, and an error if
// that could not be found out.
base::Result<std::string> wslDataDiskExists() {
  auto [s, serr] = getSettings();
  if (serr) return errs().Wrap(serr, "checking wsl data disk: could not read settings");
  const std::string path = platform::Join(s.CustomWslDistroDir, "disk", "norvak_data.vhdx");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return path;
  // ENOTDIR means that a part of the path is not a folder, so the disk cannot be there either.
  // Other failures, such as a denied access, must not pass for a missing disk.
  if (errno == ENOENT || errno == ENOTDIR) return std::string();
  return errs().Wrap(base::PathErrno("stat", path, errno), "checking wsl data disk");
}

// The output is decoded from UTF-16 before it is split. Whole lines are compared because
// "norvak-desktop" is also the beginning of "norvak-desktop-data". The system distribution is
// required; the data may be in a distribution or in a disk file.
base::Error wslDistroList(const std::string& output) {
  bool system = false, data = false;
  for (const auto& line : readLines(diagkit::gather::decodeUTF16(output))) {
    if (line == "norvak-desktop") system = true;
    if (line == "norvak-desktop-data") data = true;
  }
  if (!system) return errs().New("WSL Distribution norvak-desktop is missing");
  auto disk = wslDataDiskExists();
  if (!disk.ok()) return disk.error();
  if (data || !disk->empty()) return {};
  return errs().New("WSL Distribution norvak-desktop-data is missing and no data disk was found either");
}

base::Error wslDistrosInstalled(const base::Context& ctx) {
  // With -q the list holds bare names without a heading or states, which the comparison of whole
  // lines depends on.
  auto [out, err] = runProgram(ctx, 5s, "wsl", {"-l", "-q"}, true);
  if (err) return err;
  return wslDistroList(out);
}

base::Error wslServiceRunning(const base::Context&) {
  auto services = platform::ListWin32Services();
  if (!services.ok()) return services.error();
  for (const auto& name : *services) {
    if (name == "LxssManager") return {};
  }
  return errs().New("LxssManager service is not running");
}

base::Result<std::vector<std::string>> wslListDisks(const base::Context& ctx) {
  // The pipeline's status is that of grep, which is 1 when no line matches, so a system without sd
  // devices gives an error and not an empty list.
  base::Command c(ctx, "wsl", {"--system", "-e", "/bin/sh", "-c", "lsblk -oNAME -rn | grep ^sd"});
  std::string out, errText;
  c.Stdout = base::Stdio::Capture(&out);
  c.Stderr = base::Stdio::Capture(&errText);
  if (base::Error err = c.Run()) {
    // An ExitError means that the command ran and failed, so what it wrote to standard error is
    // added to the message.
    if (base::As<base::ExitError>(err)) return errs().Wrapf(err, "listing block devices: %s", errText);
    return errs().Wrap(err, "listing block devices");
  }
  std::vector<std::string> names;
  for (const auto& part : base::Split(base::TrimSpace(out), "\n")) names.emplace_back(base::TrimSpace(part));
  return names;
}

bool isExt4Issue(const std::string& line) {
  return line.find("EXT4-fs error") != std::string::npos || line.find("EXT4-fs warning") != std::string::npos;
}

// A kernel line counts against the filesystem only if it names a disk attached now: with sda and
// sdb attached, a line about sdc gives no error.
base::Error wslCheckErrorOnAttachedDisks(const std::string& line, const std::vector<std::string>& devices) {
  for (const auto& d : devices) {
    if (line.find(d) != std::string::npos) return errs().Errorf("%s [current disks: %v]", line, devices);
  }
  return {};
}

// The first EXT4 line settles the verdict, and a log without one passes.
base::Error kernelLogVerdict(const std::string& dmesg, const std::vector<std::string>& devices) {
  for (const auto& raw : readLines(dmesg)) {
    const std::string line(base::TrimSpace(raw));
    if (isExt4Issue(line)) return wslCheckErrorOnAttachedDisks(line, devices);
  }
  return {};
}

base::Error wslFSCorruption(const base::Context& ctx) {
  // The five seconds are shared by all the commands below, not granted to each.
  auto [fctx, cancel] = base::WithTimeout(ctx, 5s);
  base::ScopedCancel release(cancel);
  auto devices = wslListDisks(fctx);
  if (!devices.ok()) return devices.error();
  for (const char* dir : {"/mnt/host/wsl/norvak-desktop-data/isocache", "/mnt/norvak-desktop-disk/isocache"}) {
    base::Command ls(fctx, "wsl", {"-d", "norvak-desktop", "-e", "ls", dir});
    ls.Run().IgnoreError();  // only wakes the disks' mounts up
  }
  base::Command dmesg(fctx, "wsl", {"-d", "norvak-desktop", "-e", "dmesg"});
  dmesg.Stderr = base::Stdio::Inherit();
  auto [out, err] = dmesg.Output();
  if (err) return err;
  return kernelLogVerdict(out, *devices);
}

// The difference is positive when the VM's clock is behind, and exactly 60 seconds either way
// still passes. With the host at 12:02:00 and the VM at 12:00:30 it is 90 seconds, an error.
base::Error vmClockVerdict(const std::string& output, base::Time now) {
  const std::string text(base::TrimSpace(output));
  auto t = base::ParseRFC3339(text);
  if (!t.ok()) return errs().Wrap(t.error(), "parsing time output: " + text);
  const base::Duration d = now - *t;
  if (d >= -60s && d <= 60s) return {};
  return errs().New("VM time is offset by " + base::FormatDuration(d));
}

base::Error wslTime(const base::Context& ctx) {
  auto [out, err] = runProgram(ctx, 5s, "wsl", {"-d", "norvak-desktop", "-e", "date", "-u", "-Iseconds"}, true);
  if (err) return err;
  // The host's time is taken after the command has ended, so the command's own running time adds
  // to the offset; its limit of five seconds is well below the 60 allowed.
  return vmClockVerdict(out, base::Now());
}

}  // namespace norvak::medicor::selfdiagnose
