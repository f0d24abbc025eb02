#include "common/pkg/system/system.h"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <charconv>
#include <dirent.h>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "platform/env.h"
#include "platform/registry.h"

namespace norvak::system {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("system");
  return l;
}

constexpr std::string_view kCurrentVersionKey = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";
// Where Windows keeps the ANSI code page (the value ACP, a decimal text).
constexpr std::string_view kCodePageKey = R"(SYSTEM\CurrentControlSet\Control\Nls\CodePage)";

bool isWindowsHome(std::string_view edition) {
  for (std::string_view home :
       {"Home", "HomeN", "HomeEval", "Core", "CoreN", "CoreSingleLanguage", "CoreCountrySpecific"}) {
    if (edition == home) return true;
  }
  return false;
}

// The system default locale name. This machine's stand-in reads the POSIX locale
// (LC_ALL, then LANG) and writes it the Windows way: "en_US.UTF-8" is "en-US".
base::Result<std::string> systemDefaultLocaleName() {
  std::string value;
  for (const char* name : {"LC_ALL", "LANG"}) {
    if (auto v = platform::LookupEnv(name); v && !v->empty()) {
      value = *v;
      break;
    }
  }
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") {
    return base::Error::New("The system cannot find the locale name.");
  }
  return base::ReplaceAll(value, "_", "-");
}

base::Result<uint32_t> activeCodePage() {
  auto key = platform::OpenKey(platform::RegistryRoot::LocalMachine, kCodePageKey);
  if (!key.ok()) return key.error();
  auto text = key->GetStringValue("ACP");
  key->Close().IgnoreError();
  if (!text.ok()) return text.error();
  uint32_t cp = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), cp);
  if (ec != std::errc() || end != text->data() + text->size()) {
    return base::Errorf("invalid code page %q", *text);
  }
  return cp;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string baseName(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// One /proc/<pid> entry; nullopt when the process is gone or unreadable.
std::optional<HostProcess> readProcess(uint32_t pid, base::Time boot, long ticks, long page) {
  std::string dir = "/proc/" + std::to_string(pid);
  std::string stat = readFile(dir + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  HostProcess p;
  p.Pid = pid;
  auto open = stat.find('(');
  std::string comm = stat.substr(open + 1, close - open - 1);
  // Fields after the command: state ppid ... utime(14) stime(15) ... starttime(22) vsize rss(24).
  auto fields = base::Fields(stat.substr(close + 1));
  if (fields.size() < 22) return std::nullopt;
  auto num = [&](size_t field) { return std::strtoull(fields[field - 3].c_str(), nullptr, 10); };
  p.ParentPid = static_cast<uint32_t>(num(4));
  p.UserTime100ns = num(14) * 10'000'000 / ticks;
  p.KernelTime100ns = num(15) * 10'000'000 / ticks;
  p.Created = boot + std::chrono::nanoseconds(num(22) * 1'000'000'000 / ticks);
  p.WorkingSetSize = num(24) * page;

  std::string cmdline = readFile(dir + "/cmdline");
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  std::vector<std::string> args = base::Split(cmdline, std::string_view("\0", 1));
  p.Name = !cmdline.empty() ? baseName(args[0]) : comm;
  p.CommandLine = base::Join(args, " ");
  char exe[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe);
  if (n > 0) p.Executable.assign(exe, n);
  return p;
}

base::Time bootTime() {
  std::istringstream in(readFile("/proc/stat"));
  std::string line;
  while (std::getline(in, line)) {
    if (base::HasPrefix(line, "btime ")) {
      return base::FromUnixNano(std::stoll(line.substr(6)) * 1'000'000'000);
    }
  }
  return base::Time{};
}

class DefaultGetter final : public InfoGetter {
 public:
  base::Result<OsInfo> GetSystemInfo() override { return system::GetSystemInfo(); }
  Memory MemoryInfo() override { return system::MemoryInfo(); }
};

}  // namespace

std::string Version::String() const {
  if (Patch == "0") {
    if (Minor == "0") return Major;
    return base::Sprintf("%s.%s", Major, Minor);
  }
  return base::Sprintf("%s.%s.%s", Major, Minor, Patch);
}

base::Result<DiskUsage> GetDiskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return base::Errorf("failed to get disk info: %w", base::PathErrno("statvfs", path, errno));
  }
  return DiskUsage{.Path = path,
                   .Free = (static_cast<uint64_t>(st.f_bavail) * st.f_frsize) >> 20,
                   .Total = (static_cast<uint64_t>(st.f_blocks) * st.f_frsize) >> 20};
}

Memory MemoryInfo() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return {};
  // MemAvailable is what Windows calls available memory; sysinfo has only free RAM.
  uint64_t total = static_cast<uint64_t>(si.totalram) * si.mem_unit;
  uint64_t avail = static_cast<uint64_t>(si.freeram) * si.mem_unit;
  std::istringstream in(readFile("/proc/meminfo"));
  std::string line;
  while (std::getline(in, line)) {
    if (base::HasPrefix(line, "MemAvailable:")) avail = std::strtoull(line.c_str() + 13, nullptr, 10) << 10;
  }
  return Memory{.Total = total >> 20, .Free = avail >> 20, .Used = (total - avail) >> 20};
}

base::Result<OsInfo> GetSystemInfo() {
  static const base::NoDestructor<base::Result<OsInfo>> first(detail::GatherSystemInfo());
  return *first;
}

InfoGetter& DefaultInfoGetter() {
  static DefaultGetter getter;
  return getter;
}

base::Result<std::vector<HostProcess>> ListHostProcesses() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return base::PathErrno("open", "/proc", errno);
  base::Time boot = bootTime();
  long ticks = ::sysconf(_SC_CLK_TCK);
  long page = ::sysconf(_SC_PAGESIZE);
  std::vector<HostProcess> out;
  while (dirent* e = ::readdir(d)) {
    uint32_t pid = 0;
    std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    if (auto p = readProcess(pid, boot, ticks, page)) out.push_back(std::move(*p));
  }
  ::closedir(d);
  return out;
}

std::string FormatWMIDateTime(base::Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(secs));
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return base::Sprintf("%04d%02d%02d%02d%02d%02d.%06d+000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec, static_cast<int>(micros));
}

base::Result<Win32_Process> GetWin32_Process(const std::vector<std::string>& names) {
  // The WMI stand-in answers "SELECT ... FROM Win32_Process WHERE Name = ... OR ..." from
  // the host process list.
  auto procs = ListHostProcesses();
  if (!procs.ok()) return base::Errorf("querying WMI process '%s': %w", names, procs.error());
  std::vector<Win32_Process> rows;
  for (const auto& p : *procs) {
    for (const auto& n : names) {
      if (p.Name != n) continue;
      rows.push_back(Win32_Process{.Name = p.Name,
                                   .ProcessID = p.Pid,
                                   .UserModeTime = p.UserTime100ns,
                                   .KernelModeTime = p.KernelTime100ns,
                                   .WorkingSetSize = p.WorkingSetSize,
                                   .CreationDate = FormatWMIDateTime(p.Created)});
      break;
    }
  }
  return detail::SelectWin32Process(names, rows);
}

namespace detail {

base::Result<Win32_Process> SelectWin32Process(const std::vector<std::string>& names,
                                               const std::vector<Win32_Process>& rows) {
  for (const auto& n : names) {
    for (const auto& r : rows) {
      if (r.Name == n) return r;
    }
  }
  return base::Errorf("querying WMI process '%s' : unexpected result : %v", names, rows);
}

LanguageInfo MakeLanguageInfo(const base::Result<std::string>& locale, const base::Result<uint32_t>& codePage) {
  LanguageInfo info;
  if (locale.ok()) {
    info.Locale = *locale;
  } else {
    log().Warnln("retrieving system locale:", locale.error());
    info.Locale = "unknown";
  }
  if (codePage.ok()) {
    info.ActiveCodePage = *codePage;
  } else {
    log().Warnln("retrieving system code page:", codePage.error());
  }
  auto parts = base::Split(info.Locale, "-");
  info.ShortName = parts.size() >= 2 ? parts[0] : info.Locale;
  return info;
}

base::Result<OsInfo> GatherSystemInfo() {
  auto key = platform::OpenKey(platform::RegistryRoot::LocalMachine, kCurrentVersionKey);
  if (!key.ok()) return base::Errorf("retrieving registry key: %w", key.error());
  struct Closer {
    platform::RegistryKey& k;
    ~Closer() { k.Close().IgnoreError(); }
  } closer{*key};

  struct Required {
    std::string_view value, message;
    std::string* out;
  };
  std::string productName, releaseId, currentBuild, edition, buildLab;
  for (const Required& r : {Required{"ProductName", "retrieving product name: %w", &productName},
                            Required{"ReleaseId", "retrieving ReleaseId: %w", &releaseId},
                            Required{"CurrentBuild", "retrieving CurrentBuild: %w", &currentBuild},
                            Required{"EditionID", "retrieving EditionID: %w", &edition},
                            Required{"BuildLabEx", "retrieving BuildLabEx: %w", &buildLab}}) {
    auto v = key->GetStringValue(r.value);
    if (!v.ok()) return base::Errorf(r.message, v.error());
    *r.out = *v;
  }
  std::string displayVersion;
  if (auto dv = key->GetStringValue("DisplayVersion"); dv.ok()) {
    displayVersion = *dv;
  } else {
    log().Warnln("Windows version might not be up-to-date:", dv.error());
    displayVersion = releaseId;
  }

  OsInfo info;
  info.IsWindowsHome = isWindowsHome(edition);
  info.Name = base::ToLower(productName);
  info.ReleaseId = releaseId;
  info.BuildNumber = currentBuild;
  info.Language = MakeLanguageInfo(systemDefaultLocaleName(), activeCodePage());
  info.BuildLabName = buildLab;
  info.Edition = edition;
  info.Version = system::Version{.Major = info.Name, .Minor = releaseId, .Patch = currentBuild};
  info.DisplayVersion = displayVersion;
  return info;
}

}  // namespace detail
}  // namespace norvak::system
