// The WMI stand-in of this machine (see wmi.h).
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/paths/filepath.h"
#include "common/pkg/windows/wmi/wmi.h"
#include "common/pkg/windows/wmi/wql.h"
#include "platform/env.h"

namespace norvak::windows::wmi {
namespace {

namespace fs = std::filesystem;

// A longer row file is cut at 1048576 bytes, which normally leaves its JSON incomplete and fails
// the query.
constexpr size_t kMaxRowFile = 1 << 20;

// Reads up to the limit instead of asking for the size, since /proc files report a size of zero. A
// file that cannot be opened gives an empty string.
std::string readFile(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string s;
  s.resize(limit);
  in.read(s.data(), static_cast<std::streamsize>(limit));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

// CIM's datetime text of a Unix time in UTC: "yyyymmddHHMMSS.mmmmmm+000".
std::string cimTime(double unix) {
  time_t secs = static_cast<time_t>(unix);
  struct tm t;
  gmtime_r(&secs, &t);
  // The fraction left after whole seconds: 10.25 gives 250000.
  int micros = static_cast<int>((unix - static_cast<double>(secs)) * 1e6);
  return base::Sprintf("%04d%02d%02d%02d%02d%02d.%06d+000", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                       t.tm_min, t.tm_sec, micros);
}

// Processes as Windows lists them: the executable's file name, times in 100 ns units.
std::vector<base::json::Any> processRows() {
  std::vector<base::json::Any> rows;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const long page = sysconf(_SC_PAGESIZE);
  double boot = 0;
  for (const std::string& line : base::Split(readFile("/proc/stat", 1 << 16), "\n")) {
    // The boot time in Unix seconds, to which each process's start offset is added below.
    if (base::HasPrefix(line, "btime ")) boot = std::atof(line.c_str() + 6);
  }
  DIR* d = opendir("/proc");
  if (d == nullptr) return rows;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries of /proc that are not processes, such as "self" or "net".
    if (pid <= 0 || *end != '\0') continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::string stat = readFile(base + "/stat", 4096);
    // The command name may itself contain spaces and parentheses, so only the last ')' reliably
    // ends it.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;  // ended meanwhile
    std::string comm = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    auto f = base::Fields(stat.substr(close + 1));
    // Counting starts after the name, so f[0] is the third field of the stat line. That puts user
    // time at f[11], kernel time at f[12], start time at f[19] and resident pages at f[21], the
    // highest index used.
    if (f.size() < 22) continue;
    std::error_code ec;
    std::string exe = fs::read_symlink(base + "/exe", ec);
    base::json::Any row = base::json::Any::object();
    // The link cannot be read for kernel threads or, without privileges, for other users'
    // processes; the kernel's shortened command name stands in.
    row["Name"] = ec || exe.empty() ? comm : paths::Base(exe);
    row["ProcessID"] = pid;
    // Clock ticks to 100 ns units: 250 ticks at 100 per second are 2.5 s, or 25000000.
    row["UserModeTime"] = static_cast<uint64_t>(std::atof(f[11].c_str()) / ticks * 1e7);
    row["KernelModeTime"] = static_cast<uint64_t>(std::atof(f[12].c_str()) / ticks * 1e7);
    row["WorkingSetSize"] = static_cast<uint64_t>(std::atoll(f[21].c_str())) * static_cast<uint64_t>(page);
    row["CreationDate"] = cimTime(boot + std::atof(f[19].c_str()) / ticks);
    rows.push_back(std::move(row));
  }
  closedir(d);
  return rows;
}

// The JSON objects of a class's folder, in file name order; unreadable or malformed files are
// a failure of the query, as WMI fails on a broken provider.
base::Result<std::vector<base::json::Any>> fileRows(const std::string& className) {
  std::vector<base::json::Any> rows;
  std::string dir = paths::Join(StandInDir(), className);
  std::error_code ec;
  std::vector<std::string> files;
  // With the error code overload a missing folder yields no entries instead of throwing, so the
  // class simply has no rows.
  for (auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  // Directory order is unspecified; sorting keeps results repeatable for callers that take the
  // first row.
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) {
    // Parsing without exceptions marks bad text as discarded. An unreadable file arrives here as
    // empty text and is refused the same way.
    auto row = base::json::Any::parse(readFile(f, kMaxRowFile), nullptr, false);
    if (row.is_discarded() || !row.is_object()) return base::Error::New("Provider failure: malformed row " + f);
    rows.push_back(std::move(row));
  }
  if (rows.empty() && base::EqualFold(className, Win32_ComputerSystem::kClass)) {
    rows.push_back(base::json::Any{{"HypervisorPresent", true}});
  }
  return rows;
}

// Run parses the query, gathers all rows of the class, and only then filters and projects them, so
// one malformed file fails the query even if its row would not have matched.
class wmiManager : public WmiManager {
 public:
  base::Result<std::vector<std::string>> Run(const std::string& wql) override {
    auto q = ParseWQL(wql);
    if (!q.ok()) return q.error();
    std::vector<base::json::Any> rows;
    if (base::EqualFold(q->className, Win32_Process::kClass)) {
      rows = processRows();
    } else {
      auto r = fileRows(q->className);
      if (!r.ok()) return r.error();
      rows = std::move(*r);
    }
    std::vector<std::string> out;
    for (const auto& row : rows) {
      if (Matches(*q, row)) out.push_back(Project(*q, row).dump());
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<WmiManager> NewWmiManager() { return std::make_shared<wmiManager>(); }

std::string StandInDir() {
  // Looked up on each call, so a changed variable applies to the next query. An empty value counts
  // as unset.
  std::string d = platform::Getenv("NORVAK_WMI_DIR");
  return d.empty() ? platform::Getenv("ProgramData") + "/NorvakDesktop/wmi" : d;
}

}  // namespace norvak::windows::wmi
