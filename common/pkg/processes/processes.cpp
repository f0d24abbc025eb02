/*
 * Picks the product's processes out of the host's process list, reports them to a visitor, and
 * polls that list until none is left. The name prefixes, the WSL rules and the parent lookup
 * decide which processes count, and the waiting loop is built on the same listing. Separately, it
 * reads the CPU and elapsed time of the virtual machine's memory process, whose start time comes
 * as a WMI date-time and is converted to UTC.
 */
#include "common/pkg/processes/processes.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>

#include "base/atoi.h"
#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

namespace norvak::processes {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("processes");
  return l;
}

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("processes", {});
  return h;
}

// The layout's length, 21 characters, is also where a WMI date-time splits into local time and
// zone offset.
constexpr std::string_view kWSL = "wsl.exe";
constexpr std::string_view kDateTimeLayout = "20060102150405.000000";

// Matches by prefix and by case: "worktable.exe.old" counts, "Worktable.exe" does not. With
// withWSL false the WSL command is passed over, since its name alone does not show whose it is.
bool hasProductPrefix(const std::string& name, bool withWSL) {
  for (const auto& prefix : NorvakProcessNames()) {
    if (!withWSL && prefix == kWSL) continue;
    if (base::HasPrefix(name, prefix)) return true;
  }
  return false;
}

// "-d NAME" / "--distribution NAME" naming one of the product's distributions.
bool addressesProductDistro(const std::string& cmdline) {
  const std::string productDistro = paths::SystemDistroName();
  auto args = base::Fields(cmdline);
  // Stops one short of the end, because a flag in last place has no name after it.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-d" && args[i] != "--distribution") continue;
    // Splitting at blanks leaves quotes on the word, so "norvak-desktop-data" in quotes must lose
    // them before the prefix test.
    std::string distro(base::Trim(args[i + 1], "\""));
    if (base::HasPrefix(distro, productDistro)) return true;
  }
  return false;
}

// The average since the process started, relative to one processor, so several busy threads can
// exceed 100. For example, 50,000,000 units of 100 ns are 5 s; over 10 s elapsed that gives 50. A
// start time at or after now gives 0 rather than a division by zero or a negative figure.
double cpuPercent(const system::HostProcess& p, base::Time now) {
  auto elapsed = now - p.Created;
  if (elapsed <= base::Duration::zero()) return 0;
  double used = static_cast<double>(p.UserTime100ns + p.KernelTime100ns) * 100;  // ns
  return used / static_cast<double>(elapsed.count()) * 100;
}

// Requires exactly n digits. from_chars stops at the first other character, so "0x" fails the end
// check; it would accept a minus, hence the sign test. The caller must ensure that pos + n lies
// within text.
base::Error parseDigits(std::string_view text, size_t pos, size_t n, int& out) {
  auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + n, out);
  if (ec != std::errc() || end != text.data() + pos + n || text[pos] == '-' || text[pos] == '+') {
    return base::Errorf("parsing time %q as %q: cannot parse %q as %q", text, kDateTimeLayout, text.substr(pos),
                        kDateTimeLayout.substr(pos, n));
  }
  return {};
}

// Go's time.Parse of the layout 20060102150405.000000, as a time in UTC.
base::Result<base::Time> parseDateTime(std::string_view text) {
  // The exact length is checked first, so the fixed positions below are in range.
  if (text.size() != kDateTimeLayout.size()) {
    return base::Errorf("parsing time %q as %q: cannot parse %q as %q", text, kDateTimeLayout, text, kDateTimeLayout);
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
  struct Field {
    size_t pos, n;
    int* out;
  };
  for (const Field& f : {Field{0, 4, &year}, Field{4, 2, &month}, Field{6, 2, &day}, Field{8, 2, &hour},
                         Field{10, 2, &minute}, Field{12, 2, &second}, Field{15, 6, &micro}}) {
    if (auto err = parseDigits(text, f.pos, f.n, *f.out)) return err;
  }
  if (text[14] != '.') {
    return base::Errorf("parsing time %q as %q: cannot parse %q as %q", text, kDateTimeLayout, text.substr(14), ".");
  }
  // February has 29 here; the leap test below refuses the 29th in other years. The month is
  // checked before it serves as an index.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) return base::Errorf("parsing time %q: month out of range", text);
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) {
    return base::Errorf("parsing time %q: day out of range", text);
  }
  if (hour > 23) return base::Errorf("parsing time %q: hour out of range", text);
  if (minute > 59) return base::Errorf("parsing time %q: minute out of range", text);
  if (second > 59) return base::Errorf("parsing time %q: second out of range", text);
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever the host's zone; the caller applies the text's own
  // offset.
  int64_t secs = ::timegm(&tm);
  return base::FromUnixNano(secs * 1'000'000'000 + int64_t{micro} * 1000);
}


}  // namespace

// The lists live as long as the program, so callers may keep the reference.
const std::vector<std::string>& NorvakProcessNames(Build build) {
  static const std::vector<std::string> windows = {std::string(kWSL), "corehost.exe",   "Norvak Desktop.exe",
                                                   "worktable.exe",   "forgewatch.exe", "norvak-cadenza.exe"};
  static const std::vector<std::string> linuxNames = {"qemu-system-x86_64", "corehost",   "Norvak Desktop",
                                                      "worktable",          "forgewatch", "norvak-cadenza"};
  return build == Build::kLinux ? linuxNames : windows;
}

bool IsNorvakProcess(const system::HostProcess& p, const std::vector<system::HostProcess>& all, Build build) {
  if (build == Build::kLinux) {
    for (const auto& prefix : NorvakProcessNames(Build::kLinux)) {
      if (base::HasPrefix(p.Name, prefix)) return true;
    }
    return false;
  }
  if (hasProductPrefix(p.Name, false)) return true;
  if (!base::HasPrefix(p.Name, kWSL)) return false;
  // The command line is tried before the parent, so a session in a product distribution counts
  // whoever started it.
  if (addressesProductDistro(p.CommandLine)) return true;
  for (const auto& parent : all) {
    // Only the direct parent is looked at, and a WSL parent does not count, so the child of a
    // user's session stays the user's. Parent id 0 means unknown and must not match an entry with
    // pid 0.
    if (parent.Pid == p.ParentPid) return p.ParentPid != 0 && hasProductPrefix(parent.Name, false);
  }
  return false;
}

base::Error ListNorvakProcesses(const ProcessVisitor& visitor, const ProcessSource& source, Build build) {
  auto procs = source ? source() : system::ListHostProcesses();
  if (!procs.ok()) return errs().Wrap(procs.error(), "listing running processes");
  // One moment serves the whole walk, so the CPU figures of all processes refer to the same time.
  base::Time now = base::Now();
  std::vector<base::Error> failures;
  for (const auto& p : *procs) {
    // The full list goes along because a WSL command may need its parent looked up in it.
    if (p.Name.empty() || !IsNorvakProcess(p, *procs, build)) continue;
    if (auto err = visitor(p.Pid, p.ParentPid, p.Name, p.Executable, p.CommandLine, cpuPercent(p, now))) {
      failures.push_back(err);
    }
  }
  if (failures.empty()) return {};
  return errs().Join(std::move(failures));
}

// Lists at least once, even if the context has already ended, and succeeds if that listing is
// empty. A listing error ends the wait at once.
base::Error EnsureNorvakFinished(const base::Context& ctx, const ProcessSource& source) {
  log().Infof("EnsureNorvakFinished: looking for %s", base::Join(NorvakProcessNames(), " "));
  for (;;) {
    std::vector<std::string> running;
    auto err = ListNorvakProcesses(
        [&](uint32_t pid, uint32_t, const std::string&, const std::string& exe, const std::string&, double) {
          running.push_back(base::Sprintf("%s (%d)", exe, pid));
          return base::Error();
        },
        source);
    // The visitor above never fails, so an error here comes from the listing itself.
    if (err) return errs().Wrap(err, "listing norvak processes");
    if (running.empty()) {
      log().Info("no norvak processes running");
      return {};
    }
    // Sorted so that the same processes give the same message whatever order the host lists them
    // in.
    std::sort(running.begin(), running.end());
    std::string joined = base::Join(running, " ");
    log().Infof("processes still running: %s", joined);
    // Waits a second between listings; when the context ends during the wait, the error names the
    // processes last seen.
    if (ctx.WaitFor(std::chrono::seconds(1))) return errs().Wrapf(ctx.Err(), "processes still running: %s", joined);
  }
}

namespace detail {

base::Result<base::Time> win32DateTime(std::string_view text) {
  // The length check must come before the text is cut, as substr throws when it starts past the
  // end.
  if (text.size() < kDateTimeLayout.size()) {
    return base::Errorf("parsing DATETIME %s: %w", text,
                        base::Errorf("parsing time %q as %q: cannot parse %q as %q", text, kDateTimeLayout, text,
                                     kDateTimeLayout));
  }
  auto local = parseDateTime(text.substr(0, kDateTimeLayout.size()));
  if (!local.ok()) return base::Errorf("parsing DATETIME %s: %w", text, local.error());
  std::string_view rest = text.substr(kDateTimeLayout.size());
  auto offset = base::Atoi<int64_t>(rest);
  if (!offset.ok()) return base::Errorf("parsing timezone offset %s: %w", rest, offset.error());
  // The offset is in minutes, and local time is ahead of UTC by it: 12:00 with +060 is 11:00 UTC,
  // with -300 it is 17:00 UTC.
  return *local - std::chrono::minutes(*offset);
}

}  // namespace detail

base::Result<PsOutput> CpuTimes() {
  auto proc = system::GetWin32_Process({"vmmem", "vmmemWSL"});
  if (!proc.ok()) return base::Errorf("looking up vmmem process: %w", proc.error());
  auto created = detail::win32DateTime(proc->CreationDate);
  if (!created.ok()) return base::Errorf("parsing vmmem elapsed time: %w", created.error());
  // The process times are in units of 100 ns, hence the factor of 100.
  PsOutput out{.Name = proc->Name,
               .Pid = proc->ProcessID,
               .Burnt = std::chrono::nanoseconds((proc->UserModeTime + proc->KernelModeTime) * 100),
               .Elapsed = base::Now() - *created,
               .Data = proc->CreationDate};
  log().Infoln("parsed", out);
  if (!out.Data.empty()) log().Infoln("Retrieved cpu times", out.Data);
  return out;
}

}  // namespace norvak::processes
