// The checks that look at the host: virtualisation, features, disk space, the privileged
// service and the users group, the product's processes, corehost's APIs and the outside world.
#include <grp.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "base/atoi.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/diagkit/gather/backend.h"
#include "common/pkg/diagkit/gather/kinds.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/windows/serviceclient/serviceclient.h"
#include "medicor/selfdiagnose/checks.h"
#include "platform/env.h"
#include "platform/filepath.h"
#include "platform/winfs/winfs.h"

namespace norvak::medicor::selfdiagnose {
namespace serviceclient = windows::serviceclient;
using namespace std::chrono_literals;

namespace {

// Builds a fresh client on each call, so the checks that use it share no client object and can run
// in whatever order the walk gives them.
std::shared_ptr<serviceclient::Client> service() { return serviceclient::NewClient("medicor"); }

// The bound is inclusive: 100 passes and 99 fails. Both disk checks end here and differ in how
// they reach the number and in the message they give.
base::Error lowSpace(uint64_t freeMiB, std::string_view message) {
  return freeMiB >= 100 ? base::Error{} : errs().New(message);
}

// Whether the file exists: false for does-not-exist, the lookup's error otherwise.
base::Result<bool> exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that some parent in the path is a plain file, so nothing can exist below it and
  // the file is as missing as with ENOENT. Other failures, such as a directory that may not be
  // searched, stay errors so that callers can tell "missing" from "could not look".
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return base::PathErrno("stat", path, errno);
}

// Answers whatever their status: the body is closed unread.
base::Error get(const httpclient::Client& client, const base::Context& ctx, const std::string& url) {
  auto req = httpclient::NewRequestWithContext(ctx, "GET", url);
  if (!req.ok()) return req.error();
  // A 404 or a 500 is still an answer, so just a request that gets none ends in an error: the
  // callers test the connection, not the page.
  auto resp = client.Do(*req);
  if (!resp.ok()) return resp.error();
  (*resp)->Body->Close().IgnoreError();  // any answer passes
  return {};
}

}  // namespace

std::string websiteURL() {
  // An empty variable counts as unset, so the address can be replaced but not blanked out.
  std::string v = platform::Getenv("NORVAK_WEBSITE_URL");
  return v.empty() ? "http://www.norvak.example" : v;
}

std::string loginURL() {
  std::string v = platform::Getenv("NORVAK_LOGIN_URL");
  return v.empty() ? "https://login.norvak.example" : v;
}

// ---- virtualisation and features ----

base::Error runBootloaderHasVirtualizationEnabled(const base::Context& ctx) {
  // Returned unwrapped: this may be errNotRequired, which Run recognises by identity, and a
  // wrapped one would be reported as a failure instead of a skip. It may also be the error of
  // reading the settings.
  if (base::Error err = isWindowsServiceExpected()) return err;
  auto boot = service()->Bootloader(ctx);
  if (!boot.ok()) return errs().Wrap(boot.error(), "contacting Windows service");
  // Only an explicit "off" fails; whatever other launch type the service reports passes.
  if (boot->HypervisorLaunchType == serviceclient::kLaunchOff) {
    return errs().New("hypervisorlaunchtype is set to off in the bootloader");
  }
  return {};
}

base::Error runHostHasVirtualizationSupport(const base::Context& ctx) {
  auto [s, serr] = getSettings();
  // Settings that cannot be read do not end the check: with serr set, the service is asked anyway.
  // With readable settings, only Hyper-V mode gets past this line.
  if (!serr && (isWSL2Mode(s) || s.UseWindowsContainers)) return errNotRequired();
  auto [v, err] = service()->CheckVirtualization(ctx);
  if (err) return errs().Wrap(err, "checking virtualization support via Windows service");
  const std::string h =
      "Check whether Hyper-V has been installed and set to start on boot, and check that the host has been "
      "rebooted.";
  // From the most basic cause to the least: a service that is not there, then one that did not
  // start, then no hypervisor. An earlier message would be hidden behind a vaguer one if the order
  // changed, as without vmms a missing hypervisor says little.
  if (!v.VmmsServiceAvailable) return errs().New("Hyper-V vmms service is not available. " + h);
  if (!v.VmmsServiceError.empty()) {
    return errs().New("Hyper-V vmms service could not be started (" + v.VmmsServiceError + "). " + h);
  }
  if (v.HypervisorPresent) return {};
  return errs().New("Hyper-V could not be detected. " + h);
}

// Asks the service about a single feature, so the first entry of either answer list is the one
// that was asked for. The description, not the feature's name, ends up in the message to the user.
base::Error checkWindowsFeature(const base::Context& ctx, const std::string& name, const std::string& description) {
  auto missing = service()->CheckWindowsFeatures(ctx, {{name, description}});
  if (!missing.ok()) return errs().Wrap(missing.error(), "querying windows features");
  // Not installed is told apart from not enabled because the remedy differs: only the second
  // message suggests a reboot.
  if (!missing->NotAvailable.empty()) {
    return errs().Errorf("required Windows Feature not installed: %s", missing->NotAvailable[0].Description);
  }
  if (!missing->NotEnabled.empty()) {
    return errs().Errorf("required Windows Feature installed but not enabled: %s. Please try a reboot.",
                         missing->NotEnabled[0].Description);
  }
  return {};
}

base::Error hyperVFeatureAvailable(const base::Context& ctx) {
  // Goes straight to the service, unlike the WSL and Virtual Machine Platform checks, which first
  // ask isWindowsServiceExpected and can therefore be skipped.
  return checkWindowsFeature(ctx, "Microsoft-Hyper-V", "Hyper-V Platform");
}
base::Error wslFeatureAvailable(const base::Context& ctx) {
  if (base::Error err = isWindowsServiceExpected()) return err;
  return checkWindowsFeature(ctx, "Microsoft-Windows-Subsystem-Linux", "Windows Subsystem for Linux");
}
base::Error virtualMachinePlatformAvailable(const base::Context& ctx) {
  if (base::Error err = isWindowsServiceExpected()) return err;
  return checkWindowsFeature(ctx, "VirtualMachinePlatform", "Virtual Machine Platform");
}
base::Error windowsContainersFeatureAvailable(const base::Context& ctx) {
  return checkWindowsFeature(ctx, "Containers", "Containers");
}

// ---- disk space ----

base::Error availableDiskSpaceOnHost(const base::Context&) {
  auto usage = system::GetDiskUsage(platform::winfs::DrivesRoot() + "/c");
  if (!usage.ok()) return usage.error();
  // Free is handed over as it comes, while diskImageFreeSpace has to shift its byte counts down to
  // MiB first.
  return lowSpace(usage->Free, "low free space on host");
}

std::string diskImageCommand(const std::string& path) {
  // The path is data: a quote in it (a user name may hold one) must not end the literal.
  // PowerShell ends a single-quoted literal at any of its four typographic single quotes too.
  std::string quoted = path;
  // Doubling is how PowerShell writes a quote inside a single-quoted literal: a path holding a'b
  // becomes a''b and is read back as a'b. Each kind of quote is doubled with itself, so the passes
  // do not touch each other's results.
  for (const char* q : {"'", "\u2018", "\u2019", "\u201a", "\u201b"}) {
    quoted = base::ReplaceAll(quoted, q, std::string(q) + q);
  }
  // FileSize comes before Size because diskImageFreeSpace reads the numbers by position, and the
  // headers are hidden because it expects nothing but the two numbers.
  return base::Sprintf("Get-DiskImage -ImagePath '%s' | Select-Object -Property FileSize, Size | ft -hidetableheaders",
                       quoted);
}

base::Error diskImageFreeSpace(const std::string& output) {
  // Only line breaks are trimmed from the ends, the blank lines that the table formatter puts
  // around its row; spaces are left for the split to judge.
  std::string stripped = output;
  while (!stripped.empty() && (stripped.front() == '\r' || stripped.front() == '\n')) stripped.erase(0, 1);
  while (!stripped.empty() && (stripped.back() == '\r' || stripped.back() == '\n')) stripped.pop_back();
  const auto parts = base::Split(stripped, " ");
  // Empty output or a stray extra column ends here with the text quoted, rather than being taken
  // for a size.
  if (parts.size() != 2) return errs().Errorf("failed to retrieve the size information from '%s'", stripped);
  auto used = base::Atoi<int64_t>(parts[0]);
  if (!used.ok()) return errs().Wrapf(used.error(), "parsing used bytes from '%s'", stripped);
  auto total = base::Atoi<int64_t>(parts[1]);
  if (!total.ok()) return errs().Wrapf(total.error(), "parsing total bytes from '%s'", stripped);
  // What is left is the room the image file can still grow, in bytes, and the shift by 20 turns it
  // into whole MiB, rounded down. With a total of 1073741824 and 968884224 used, 104857600 bytes
  // remain, which is exactly 100 and passes; one more byte used gives 99 and fails.
  return lowSpace((static_cast<uint64_t>(*total) - static_cast<uint64_t>(*used)) >> 20, "low free VM disk space");
}

base::Error availableDiskSpaceVM(const base::Context&) {
  auto local = paths::LocalAppData();
  if (!local.ok()) return local.error();
  const std::string path = *local + "/wsl/data/ext4.vhdx";
  auto found = exists(path);
  if (!found.ok()) return found.error();
  // No image file means there is no VM disk to run full, so the test is skipped; a failed lookup
  // was already returned as an error above.
  if (!*found) return errNotRequired();
  const std::string command = diskImageCommand(path);
  auto out = diagkit::gather::Pwsh(command);
  if (!out.ok()) {
    std::string output;
    // Only a command that ran and exited with a failure has standard error to show; for other
    // errors, such as a shell that could not be started, the output part of the message stays
    // empty.
    if (const auto* exit = base::As<base::ExitError>(out.error())) output = exit->stderr_output;
    return errs().Wrapf(out.error(), "running powershell command ('%s'):\n%s", command, output);
  }
  return diskImageFreeSpace(*out);
}

// ---- the privileged service and the users group ----

base::Error serviceAPIIsReachable(const base::Context& ctx) {
  // Where the setup does not need the service, its silence is no fault, so this must come before
  // the ping.
  if (base::Error err = isWindowsServiceExpected()) return err;
  auto client = ipc::NewClient("diagnose", serviceclient::DefaultEndpoint().PipePath, "Service");
  if (base::Error err = client->Ping(ctx)) return errs().Errorf("failed to ping wardhold with error: %v", err);
  return {};
}

base::Error runIsPartOfNorvakUsersGroup(const base::Context&) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with a null result when no entry matches, so that case has no error
  // number of its own and is given ENOENT. The strings in pw point into buf, which must therefore
  // outlive the getgrouplist call below.
  if (int e = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found); e != 0 || !found) {
    return errs().Wrap(base::Errno(e != 0 ? e : ENOENT), "user: unknown userid " + std::to_string(::getuid()));
  }
  // getgrouplist returns -1 when the array is too small and stores the needed count in n. For a
  // user in 70 groups the first call fails with n at 70, the array grows and the second call fills
  // it. After success n is the number of groups, and the last resize drops the unused slots.
  int n = 64;
  std::vector<gid_t> gids(n);
  while (::getgrouplist(pw.pw_name, pw.pw_gid, gids.data(), &n) < 0) gids.resize(n);
  gids.resize(n);
  std::vector<std::string> names;
  // These groups come from the group database, not from the running process, so a user who was
  // just added passes even before signing in again.
  for (gid_t gid : gids) {
    struct group gr {};
    struct group* g = nullptr;
    std::vector<char> gbuf(16384);
    if (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &g) != 0 || !g) {
      // A group id without a name is listed by its number and the search goes on, since a later id
      // may still be the wanted group.
      names.push_back("unknown id: " + std::to_string(gid));
      continue;
    }
    if (std::string_view(g->gr_name) == "norvak-users") return {};
    names.emplace_back(g->gr_name);
  }
  return errs().New("current user is not member of norvak-users group, only " + base::Join(names, ","));
}

// ---- processes ----

base::Error checkForApp(const base::Context&) {
  auto list = system::ListHostProcesses();
  if (!list.ok()) return errs().Wrap(list.error(), "listing processes");
  for (const auto& p : *list) {
    // The first process with this name decides the outcome; later ones are not looked at. An empty
    // Executable is taken to mean that the process could not be queried, which is reported
    // differently from not running.
    if (p.Name != "Norvak Desktop.exe") continue;
    if (!p.Executable.empty()) return {};
    return errs().Wrapf(base::Errno(EACCES), "querying %s process: is it running as a different user?", p.Name);
  }
  return errs().New("Norvak is not running");
}

// Collects every problem instead of stopping at the first. With corehost.exe wanted, a list
// without it gives one "is not running" error, and a list with an entry lacking its executable
// gives one "querying" error.
base::Error checkProcesses(const std::vector<system::HostProcess>& processes, const std::vector<std::string>& wanted) {
  std::vector<base::Error> joined;
  std::set<std::string> found;
  for (const auto& p : processes) {
    if (p.Name.empty() || std::find(wanted.begin(), wanted.end(), p.Name) == wanted.end()) continue;
    // Recorded before the executable is examined, so a process that cannot be queried is not also
    // reported as not running.
    found.insert(p.Name);
    if (p.Executable.empty()) {
      joined.push_back(
          errs().Wrapf(base::Errno(EACCES), "querying %s process: is it running as a different user?", p.Name));
    }
  }
  for (const auto& name : wanted) {
    if (!found.contains(name)) joined.push_back(errs().New(name + " is not running"));
  }
  return base::Join(std::move(joined));
}

base::Error findBackendProcesses(const base::Context&) {
  auto list = system::ListHostProcesses();
  if (!list.ok()) return errs().Wrap(list.error(), "listing processes");
  return checkProcesses(*list, {"corehost.exe"});
}

// ---- corehost's APIs ----

base::Error backendAPIIsReachable(const base::Context& ctx) {
  // No deadline is added here, so the ping is bounded by ctx, whereas proxyReachable gives its own
  // request one second.
  if (base::Error err = backend::NewClient("diagnose")->Ping(ctx)) {
    return errs().Errorf("failed to ping corehost with error: %v", err);
  }
  return {};
}

base::Error proxyReachable(const base::Context& ctx) {
  auto [s, serr] = getSettings();
  // Unlike in runHostHasVirtualizationSupport, unreadable settings are fatal here: they decide
  // which engine's socket to call, and a guess could test the wrong one.
  if (serr) return errs().Wrap(serr, "reading settings.json");
  const auto kind = s.UseWindowsContainers ? engine::Engine::Windows : engine::Engine::Linux;
  auto client = ipc::NewClient("diagnose", paths::HostServiceSockets().Norvak(kind), "Proxy");
  auto [pctx, cancel] = base::WithTimeout(ctx, 1s);
  // Releases the timeout's resources on each way out, including the early return for a failed
  // ping.
  base::ScopedCancel release(cancel);
  if (base::Error err = client->GETWithContext(pctx, "/desktop-diagnostics/ping")) {
    return errs().Errorf("failed to ping Norvak proxy API with error: %v", err);
  }
  return {};
}

// ---- the engine command ----

base::Error findNorvakOnPATH(const base::Context&) {
  for (const auto& dir : base::Split(platform::Getenv("PATH"), ":")) {
    auto found = exists(platform::Join(dir, "norvak") + ".exe");
    // A directory that cannot be looked at is passed over like one without the file, so one broken
    // PATH entry does not hide a good one after it.
    if (found.ok() && *found) return {};
  }
  return errs().New("unable to find norvak executable on PATH");
}

base::Error checkSymlinks(const base::Context&) { return {}; }

// ---- outside connections ----

base::Error internetAccess(const base::Context& ctx) {
  auto t = std::make_shared<httpclient::Transport>();
  // Honours the proxy settings of the environment, so a host that reaches the outside only through
  // a proxy can pass.
  t->Proxy = httpclient::ProxyFromEnvironment;
  httpclient::Client client{t};
  // The five seconds cover the whole attempt, as the request is built with gctx.
  auto [gctx, cancel] = base::WithTimeout(ctx, 5s);
  base::ScopedCancel release(cancel);
  const std::string site = websiteURL();
  if (get(client, gctx, site)) return errs().New("unable to fetch " + site + "/");
  return {};
}

base::Error isNorvakLoginOK(const base::Context& ctx) {
  // Every connection goes to corehost's HTTP proxy, whatever address the request names.
  auto t = diagkit::gather::SocketTransport(diagkit::gather::PipePath("norvakHTTPProxy"), 10s);
  auto proxy = base::ParseURL("http://norvakHTTPProxy");
  if (!proxy.ok()) return proxy.error();
  // The host name in this URL is never meant to be looked up: the transport already leads to
  // corehost's socket, and naming a proxy makes the client send its requests in the form a proxy
  // expects.
  t->Proxy = httpclient::ProxyURL(*proxy);
  httpclient::Client client{t};
  // The sign-in request has no deadline of its own: the run's context and a minute bound it.
  client.Timeout = 60s;
  const std::string url = loginURL();
  if (base::Error err = get(client, ctx, url)) return errs().Wrap(err, "HTTP GET " + url);
  return {};
}

base::Error isRestrictionsEnabled(const base::Context& ctx) {
  auto found = exists(paths::SharedPaths().Dir("NorvakDesktop", "registry.json"));
  // Skips only when the file is known to be missing. If the lookup itself failed, corehost is
  // still asked, so the question is settled by its answer.
  if (found.ok() && !*found) return errNotRequired();
  auto info = backend::NewClient("medicor")->GetLoginInfo(ctx);
  if (!info.ok()) return info.error();
  // The token matters only where signing in is compulsory, so this has to be tested first;
  // otherwise a signed-out user on an unrestricted system would fail.
  if (!info->MustLogIn) return errNotRequired();
  if (!info->Token.empty()) return {};
  return errs().New("System is restricted because the user is not authenticated");
}

}  // namespace norvak::medicor::selfdiagnose
