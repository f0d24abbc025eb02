/*
 * Turns a Windows program name or a PowerShell script into the command that answers it on this
 * host, without running it. HostCommandFor normalises the name, then walks an ordered table of
 * script prefixes, hands a known tool name to Tool, or passes the program on unchanged.
 * PowerShellArgs builds the argument shape that the PowerShell branch insists on, so the two must
 * change together. PipeSecurityDescriptor stands apart: it connects to a pipe's socket, then reads
 * its owner and mode and writes them as SDDL.
 */
#include "platform/wintools.h"

#include <sys/stat.h>

#include <functional>

#include "base/no_destructor.h"
#include "base/strings.h"
#include "platform/pipe.h"

namespace norvak::platform {
namespace {

// The WMI records the diagnostics parse, built from /proc and /sys with fixed scripts
// (nothing of the caller's text reaches the shell).
constexpr const char* kOperatingSystem = R"sh(. /etc/os-release 2>/dev/null
boot=$(awk '/^btime/ {print $2}' /proc/stat)
free=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
printf '{"Caption": "%s", "Version": "%s", "BuildNumber": "%s", "LastBootUpTime": "%s.000000+000", "FreePhysicalMemory": %s}\n' \
  "${PRETTY_NAME:-Linux}" "$(uname -r)" "${VERSION_ID:-0}" "$(date -u -d @"$boot" +%Y%m%d%H%M%S)" "${free:-0}")sh";
// MemTotal is in kilobytes and is multiplied here, so 2048 becomes 2097152 bytes, while
// kOperatingSystem leaves free memory in kilobytes. The number stands unquoted in the JSON, so the
// fallback to 0 keeps the record parseable when awk finds nothing.
constexpr const char* kComputerSystem = R"sh(total=$(awk '/^MemTotal:/ {print $2 * 1024}' /proc/meminfo)
printf '{"Manufacturer": "%s", "Model": "%s", "TotalPhysicalMemory": %s}\n' \
  "$(cat /sys/class/dmi/id/sys_vendor 2>/dev/null)" "$(cat /sys/class/dmi/id/product_name 2>/dev/null)" "${total:-0}")sh";
// Both awk calls stop at their first match, so the figures are those of the first processor
// listed. Without a "cpu cores" line the count falls back to nproc, which keeps the unquoted
// number from being empty.
constexpr const char* kProcessor = R"sh(name=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
cores=$(awk -F': ' '/^cpu cores/ {print $2; exit}' /proc/cpuinfo)
printf '{"NumberOfCores": %s, "NumberOfLogicalProcessors": %s, "Caption": "%s", "Name": "%s"}\n' \
  "${cores:-$(nproc)}" "$(nproc)" "$(uname -m)" "$name")sh";
constexpr const char* kBaseBoard = R"sh(printf '{"Manufacturer": "%s", "Product": "%s"}\n' \
  "$(cat /sys/class/dmi/id/board_vendor 2>/dev/null)" "$(cat /sys/class/dmi/id/board_name 2>/dev/null)")sh";
constexpr const char* kPSVersion = R"sh(printf 'BuildVersion %s\n' "$(uname -r)")sh";

HostCommand Sh(const char* script) { return {"sh", {"-c", script}}; }

base::Error NotPresent(std::string_view what) {
  return base::Error::New(std::string(what) + " is not present on this host");
}

// Go's %q of a text, undone for the escapes a path can hold; false for anything else.
bool UnquotePath(std::string_view q, std::string& out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  out.clear();
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] == '\\') {
      // The escaped character must lie before the closing quote: in the four characters "a\" the
      // backslash is at 2, and 2 + 2 reaches the size, so the text is refused. Escapes other than
      // a backslash or a quote, such as \n, are refused too.
      if (i + 2 >= q.size() || (q[i + 1] != '\\' && q[i + 1] != '"')) return false;
      ++i;
    }
    out.push_back(q[i]);
  }
  return true;
}

// A single-quoted PowerShell literal (quotes doubled inside), undone.
bool UnquoteSingle(std::string_view q, std::string& out) {
  if (q.size() < 2 || q.front() != '\'' || q.back() != '\'') return false;
  out.clear();
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] == '\'') {
      // A quote inside counts only as the first of a pair that ends before the closing quote.
      // 'it''s' gives it's; 'a'' fails, since the second quote of its pair is the closing one.
      if (q[i + 1] != '\'' || i + 2 >= q.size()) return false;
      ++i;
    }
    out.push_back(q[i]);
  }
  return true;
}

struct Query {
  std::string_view prefix;  // the script starts with it (or holds it, when anywhere)
  bool anywhere;
  std::function<base::Result<HostCommand>(std::string_view script)> build;
};

// HostCommandFor takes the first entry that matches, so a longer prefix must stand before a
// shorter one it begins with, as "Get-NetIPInterface | FL" does before "Get-NetIPInterface";
// otherwise the shorter entry would take both scripts. The offsets 23 and 10 passed to substr are
// the lengths of those entries' own prefixes and must change with them.
const std::vector<Query>& Queries() {
  static const base::NoDestructor<std::vector<Query>> table(std::vector<Query>{
      {"Get-ChildItem -Recurse ", false,
       [](std::string_view s) -> base::Result<HostCommand> {
         std::string path;
         if (!UnquotePath(s.substr(23), path)) return NotPresent("Get-ChildItem of this path");
         return HostCommand{"ls", {"-laR", path}};
       }},
      {"$(Get-Acl ", false,
       [](std::string_view s) -> base::Result<HostCommand> {
         constexpr std::string_view tail = ").access | ConvertTo-json -Depth 1";
         std::string path;
         // The prefix holds no closing bracket and the tail starts with one, so the two cannot
         // overlap and the subtraction cannot wrap below zero.
         if (!s.ends_with(tail) || !UnquoteSingle(s.substr(10, s.size() - 10 - tail.size()), path)) {
           return NotPresent("Get-Acl of this path");
         }
         // An access list here is the file's owner, group and mode.
         return HostCommand{"stat", {"-c", R"([{"IdentityReference": "%U:%G", "FileSystemRights": "%A"}])", path}};
       }},
      {"Get-CimInstance Win32_OperatingSystem", false, [](std::string_view) { return Sh(kOperatingSystem); }},
      {"Get-CimInstance Win32_ComputerSystem", false, [](std::string_view) { return Sh(kComputerSystem); }},
      {"Get-CimInstance Win32_Processor", false, [](std::string_view) { return Sh(kProcessor); }},
      {"Get-CimInstance Win32_BaseBoard", false, [](std::string_view) { return Sh(kBaseBoard); }},
      {"Get-CimInstance win32_logicaldisk", false, [](std::string_view) { return HostCommand{"df", {"-P"}}; }},
      // A disk image's sizes: the PowerShell stand-in answers them from the image file.
      {"Get-DiskImage -ImagePath ", false,
       [](std::string_view s) -> base::Result<HostCommand> { return HostCommand{"powershell", PowerShellArgs(s)}; }},
      {"$PSVersionTable", false, [](std::string_view) { return Sh(kPSVersion); }},
      {"Get-Process", false, [](std::string_view) { return HostCommand{"ps", {"-eo", "pid,comm,rss,vsz"}}; }},
      // No event log here: the query finds nothing.
      {"Get-WinEvent ", true, [](std::string_view) { return HostCommand{"true", {}}; }},
      {"Get-ChildItem \\\\.\\pipe\\", false,
       [](std::string_view) -> base::Result<HostCommand> {
         auto dir = PipeDir();
         if (!dir.ok()) return dir.error();
         return HostCommand{"ls", {"-la", dir.value()}};
       }},
      {"Import-Module NetTCPIP; Get-NetIPAddress", false,
       [](std::string_view) { return HostCommand{"ip", {"-j", "address", "show"}}; }},
      {"Import-Module NetTCPIP; Get-NetIPInterface | FL", false,
       [](std::string_view) { return HostCommand{"ip", {"-d", "link", "show"}}; }},
      {"Import-Module NetTCPIP; Get-NetIPInterface", false,
       [](std::string_view) { return HostCommand{"ip", {"-j", "link", "show"}}; }},
      {"Import-Module NetTCPIP; Get-NetRoute | FL", false,
       [](std::string_view) { return HostCommand{"ip", {"route", "show", "table", "all"}}; }},
      {"Import-Module NetTCPIP; Get-NetRoute", false,
       [](std::string_view) { return HostCommand{"ip", {"-j", "route", "show", "table", "all"}}; }},
  });
  return *table;
}

// Windows programs by lower-case name without ".exe".
base::Result<HostCommand> Tool(std::string_view name, const std::vector<std::string>& args) {
  if (name == "tasklist") return HostCommand{"ps", {"-eo", "pid,ppid,user,stat,etime,time,args"}};
  if (name == "typeperf") return HostCommand{"cat", {"/proc/stat"}};
  if (name == "ipconfig") return HostCommand{"ip", {"address", "show"}};
  if (name == "netstat") {
    if (!args.empty() && args[0] == "-rs") return HostCommand{"ss", {"-s"}};
    return HostCommand{"ss", {"-tuanp"}};
  }
  if (name == "wsl") return HostCommand{"wsl", args};
  return NotPresent(name);
}

}  // namespace

std::vector<std::string> PowerShellArgs(std::string_view script) {
  return {"-NoProfile", "-Command", "&{", std::string(script), "}"};
}

base::Result<HostCommand> HostCommandFor(std::string_view program, const std::vector<std::string>& args) {
  std::string name = base::ToLower(program);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  if (name == "powershell" || name == "pwsh") {
    // Only the shape PowerShellArgs builds is accepted, since the script is then the whole fourth
    // argument. The size is tested first, so the indexing stays in range.
    if (args.size() != 5 || args[0] != "-NoProfile" || args[1] != "-Command" || args[2] != "&{" || args[4] != "}") {
      return NotPresent("powershell");
    }
    const std::string_view script = args[3];
    for (const Query& q : Queries()) {
      if (q.anywhere ? base::Contains(script, q.prefix) : script.starts_with(q.prefix)) return q.build(script);
    }
    const auto words = base::Fields(script);
    return NotPresent(words.empty() ? std::string("powershell") : "powershell " + words[0]);
  }
  static const std::vector<std::string_view> kWindowsTools = {"tasklist", "typeperf", "ipconfig", "netstat", "wsl",
                                                                "hcsdiag",  "hnsdiag",  "driverquery", "bcdedit", "netsh"};
  for (auto t : kWindowsTools) {
    if (name == t) return Tool(name, args);
  }
  // The program keeps the caller's spelling, because the lower-cased name without its ending could
  // name a different file here.
  return HostCommand{std::string(program), args};
}

}  // namespace norvak::platform

namespace norvak::platform {

base::Result<std::string> PipeSecurityDescriptor(const base::Context& ctx, std::string_view pipe_path) {
  auto socket = PipeSocketPath(pipe_path);
  if (!socket.ok()) return socket.error();
  for (;;) {
    // A socket file can outlast its server, so the connection, not the file, shows that the pipe
    // is served. It is closed at once, as the owner and mode come from stat.
    auto conn = DialPipe(ctx, pipe_path, DialPipeOptions{.skip_server_check = true});
    if (conn.ok()) {
      conn.value()->Close().IgnoreError();
      break;
    }
    // A full backlog is this machine's busy pipe: try again shortly.
    if (base::ErrnoOf(conn.error()) != EAGAIN || ctx.IsDone()) {
      return ctx.IsDone() ? ctx.Err() : conn.error();
    }
    if (ctx.WaitFor(std::chrono::milliseconds(10))) return ctx.Err();
  }
  struct stat st {};
  if (::stat(socket->c_str(), &st) != 0) return base::PathErrno("stat", *socket, errno);
  const std::string owner = "S-1-22-1-" + std::to_string(st.st_uid);
  const std::string group = "S-1-22-2-" + std::to_string(st.st_gid);
  // The execute bit gives no text, so a class with mode 1 ends with no entry at all.
  auto rights = [](mode_t bits) {
    std::string r;
    if (bits & 4) r += "GR";
    if (bits & 2) r += "GW";
    return r;
  };
  std::string sddl = "O:" + owner + "G:" + group + "D:";
  // Mode 0660 with uid 1000 and gid 100 splits into 6, 6 and 0: the first two give GRGW entries
  // for S-1-22-1-1000 and S-1-22-2-100, and the third gives none. WD is SDDL's name for everyone.
  const struct {
    mode_t bits;
    std::string sid;
  } classes[] = {{(st.st_mode >> 6) & 7, owner}, {(st.st_mode >> 3) & 7, group}, {st.st_mode & 7, "WD"}};
  for (const auto& c : classes) {
    if (!rights(c.bits).empty()) sddl += "(A;;" + rights(c.bits) + ";;;" + c.sid + ")";
  }
  return sddl;
}

}  // namespace norvak::platform
