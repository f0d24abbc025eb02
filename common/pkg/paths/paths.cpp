/*
 * Works out where the application keeps its data, finds its installed binaries and reaches its
 * sockets and pipes, for the Windows host as well as the Linux guest. Init fixes a process-wide
 * mode, and most lookups read it through RequireMode, so main has to call Init before them. In
 * integration-test mode the data and installation folders move below a single test root, which
 * must be set before Init. Home, development root and distro name are computed on first use and
 * kept in one mutex-guarded state. Failures come back as an error or, from the functions that
 * return plain strings, mostly as an empty string.
 */
#include "common/pkg/paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/atomicwriter.h"
#include "platform/env.h"
#include "platform/registry.h"

namespace norvak::paths {

namespace {

// Built on first use, so logging also works when a path is asked for during static initialisation.
const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("paths");
  return log;
}

constexpr const char* kPipeDir = R"(\\.\pipe)";
constexpr const char* kGuestHostServicesDir = "/run/host-services";
constexpr const char* kGuestServicesDir = "/run/guest-services";
constexpr const char* kUninstallKey = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Norvak Desktop)";
constexpr const char* kProductKey = R"(SOFTWARE\Norvak Inc.\Norvak Desktop)";

// Atomic and kept outside State, so that the mode can be read without taking the mutex, even by
// code that already holds it.
std::atomic<int> g_mode{ModeUnset};

// What is computed once per process, and the integration-test root.
struct State {
  // Guards every field below. It is not recursive: code that runs while it is held, such as
  // ComputeHome and ComputeDevelopmentRoot, must not call IntegrationRoot, DevelopmentRoot,
  // SystemDistroName or HomeParts, which lock it again.
  std::mutex mu;
  std::string integration_root;
  // Here and in the next two fields, nullopt means not computed yet. An empty string is a finished
  // answer, so a missing development tree is not searched for again.
  std::optional<std::string> home;
  std::optional<std::string> dev_root;
  std::optional<std::string> distro_name;
};
State& S() {
  static State s;
  return s;
}

// Fails loudly rather than assuming a mode, since a wrong guess would send reads and writes to the
// wrong folders. CurrentMode is the accessor that tolerates an unset mode.
Mode RequireMode() {
  int m = g_mode.load();
  if (m == ModeUnset) {
    Log().Fatalf(
        "paths have been accessed before the paths.Init(...) has been called. Decide which paths you want, and call "
        "paths.Init() from main()");
  }
  return static_cast<Mode>(m);
}

// Returns a copy made under the lock, so the caller can go on using it while another thread sets a
// new root. Callers must not hold the mutex.
std::string IntegrationRoot() {
  std::lock_guard lock(S().mu);
  return S().integration_root;
}

// The root joined with the parts.
std::string JoinWith(std::string_view root, std::initializer_list<std::string_view> first,
                     const std::vector<std::string_view>& parts = {}) {
  // The views are only borrowed: root and all parts must stay alive until JoinParts has built the
  // new string.
  std::vector<std::string_view> all{root};
  all.insert(all.end(), first.begin(), first.end());
  all.insert(all.end(), parts.begin(), parts.end());
  return JoinParts(all);
}

bool Exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as absent, and so does a path that
  // may not be looked at. Callers cannot tell these cases apart.
  return ::stat(path.c_str(), &st) == 0;
}

// Turns a missing file into an error at lookup time, so that a caller never receives an
// installation path that was not there when it was checked.
base::Result<std::string> MakePath(std::string_view root, const std::vector<std::string_view>& parts) {
  std::string p = JoinWith(root, {}, parts);
  if (Exists(p)) return p;
  return base::Errorf("%s does not exist", p);
}

// A string value of an opened key; the key is closed in every case.
base::Result<std::string> ReadValueAndClose(platform::RegistryKey& key, const char* name) {
  auto value = key.GetStringValue(name);
  // The key is closed before the result is examined, which covers the early return for a missing
  // value as well.
  logger::Close(Log(), key);
  if (!value.ok()) return base::Errorf("cannot find registry value %q", name);
  return value;
}

base::Result<std::string> AppFindFallback(const std::vector<std::string_view>& parts) {
  auto key = platform::OpenKey(platform::RegistryRoot::LocalMachine, kProductKey);
  if (!key.ok()) return base::Errorf("cannot find registry key %q", kProductKey);
  auto dir = ReadValueAndClose(*key, "AppPath");
  if (!dir.ok()) return dir.error();
  return MakePath(*dir, parts);
}

// The uninstall entry is asked first, and the product key only when that entry cannot be opened.
// Once it opens, a missing InstallLocation or a missing file is the final answer and the fallback
// is not tried.
base::Result<std::string> AppFind(const std::vector<std::string_view>& parts) {
  auto key = platform::OpenKey(platform::RegistryRoot::LocalMachine, kUninstallKey);
  if (!key.ok()) return AppFindFallback(parts);
  auto dir = ReadValueAndClose(*key, "InstallLocation");
  if (!dir.ok()) return dir.error();
  return MakePath(*dir, parts);
}

// The base of every installation path.
base::Result<std::string> App(const std::vector<std::string_view>& parts) {
  Mode m = RequireMode();
  // The test root is joined without an existence check, so tests may ask for files they have not
  // created. The development and installed branches both go through MakePath and fail on a missing
  // file.
  if (m == ModeIntegrationTests) return JoinWith(IntegrationRoot(), {"app"}, parts);
  std::string dev = DevelopmentRoot();
  if (!dev.empty()) return MakePath(JoinWith(dev, {"win", "build", "win"}), parts);
  return AppFind(parts);
}

// For callers whose signature has no room for an error: the reason goes to the log and the caller
// has to treat an empty string as not found.
std::string OrWarn(base::Result<std::string> r) {
  if (r.ok()) return *r;
  Log().Warn(r.error());
  return "";
}

// A per-user folder from a known-folder variable; DEVHOME (set, even empty) moves it.
base::Result<std::string> KnownFolder(const char* var, const char* devhome_sub,
                                      std::initializer_list<std::string_view> sub,
                                      const std::vector<std::string_view>& parts = {}) {
  // The variable must be set even when DEVHOME then replaces its value; otherwise the lookup fails
  // before DEVHOME is looked at.
  std::string dir = platform::Getenv(var);
  if (dir.empty()) return base::Error::New(std::string("unable to get '") + var + "'");
  // The sub folder is kept when the base moves. With DEVHOME=/d, LOCALAPPDATA's {"Norvak"} gives
  // /d/Local/Norvak instead of a folder below the variable's own value.
  if (auto devhome = platform::LookupEnv("DEVHOME")) {
    std::vector<std::string_view> all{devhome_sub};
    all.insert(all.end(), sub.begin(), sub.end());
    all.insert(all.end(), parts.begin(), parts.end());
    return JoinWith(*devhome, {}, all);
  }
  return JoinWith(dir, sub, parts);
}

// DEVHOME wins over HOME, and the user database is asked only when neither is set. A variable that
// is set but empty still counts. Runs with the state mutex held.
std::string ComputeHome() {
  if (auto v = platform::LookupEnv("DEVHOME")) return *v;
  if (auto v = platform::LookupEnv("HOME")) return *v;
  auto home = platform::CurrentUserHome();
  if (!home.ok()) Log().Fatal(home.error());
  return home.value_or("");
}

std::string ComputeDevelopmentRoot() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) {
    // A system without /proc just has no development root, so that case stays silent; other
    // failures are logged. Both give an empty root.
    if (ec != std::errc::no_such_file_or_directory) {
      Log().Warnf("%v", base::PathErrno("readlink", "/proc/self/exe", ec.value()));
    }
    return "";
  }
  auto cwd = std::filesystem::current_path(ec);
  // A working directory that cannot be read is passed as empty, which skips that candidate and
  // leaves the search upward from the executable.
  std::string root = FindFirstInParent("orlumo.sh", ec ? "" : cwd.string(), exe.parent_path().string());
  // The working directory may be a source tree while an installed program runs. Requiring the
  // executable to lie below the root keeps such a program from taking its files from that tree.
  return IsBelow(exe.string(), root, '/') ? root : "";
}

std::string SharedSocketsDir(const char* kind) {
  return "/mnt/host/wsl/" + SystemDistroName() + "/shared-sockets/" + kind;
}

}  // namespace

void Init(Mode mode) {
  int expected = ModeUnset;
  // Only the first call sets the mode; a later call with another mode leaves it unchanged. The
  // switch reads the stored value, so a repeated call changes directory again for the mode in
  // force, not for its argument.
  g_mode.compare_exchange_strong(expected, mode);
  switch (g_mode.load()) {
    case ModeVM:
      if (::chdir("/") != 0) Log().Fatal(base::Wrap(base::Errno(errno), "chdir /"));
      break;
    case ModeIntegrationTests: {
      std::string root = IntegrationRoot();
      // Checked before chdir, so that a forgotten SetIntegrationTestsRoot is reported by its cause
      // and not as a failed directory change.
      if (root.empty()) Log().Fatal("integration tests root path must be set before calling paths.Init");
      if (::chdir(root.c_str()) != 0) Log().Fatal(base::PathErrno("chdir", root, errno));
      break;
    }
    default:
      break;
  }
}

Mode CurrentMode() { return static_cast<Mode>(g_mode.load()); }

// Call this before Init, which reads the root and changes into it. A later call moves the computed
// paths but not the working directory.
void SetIntegrationTestsRoot(std::string root) {
  std::lock_guard lock(S().mu);
  S().integration_root = std::move(root);
}

// The last element of the test root, used to keep pipe names of test runs with different roots
// apart, because pipes do not live below that root. Empty in the other modes, which leaves the
// names plain.
std::string IntegrationTestPrefix() {
  if (RequireMode() != ModeIntegrationTests) return "";
  return Base(IntegrationRoot());
}

std::string FindFirstInParent(std::string_view marker, std::string_view cwd, std::string_view exe_dir) {
  // Only the working directory itself is tried, not its parents; the climb below starts from the
  // executable's folder.
  if (!cwd.empty() && Exists(Join(cwd, marker))) return std::string(cwd);
  std::string dir = Clean(exe_dir);
  for (;;) {
    if (Exists(Join(dir, marker))) return dir;
    std::string parent = Clean(dir + "/..");
    // At "/" the parent cleans to "/" again, which ends the climb. A relative path ends at ".",
    // whose parent would be ".." and would lead further and further up.
    if (parent == dir || dir == ".") return "";
    dir = parent;
  }
}

std::string DevelopmentRoot() {
  std::lock_guard lock(S().mu);
  // The search touches the disk, so it runs once per process under the lock, and threads that
  // arrive meanwhile wait for the same answer.
  if (!S().dev_root) S().dev_root = ComputeDevelopmentRoot();
  return *S().dev_root;
}

std::string SystemDistroName() {
  std::lock_guard lock(S().mu);
  if (!S().distro_name) {
    auto name = platform::LookupEnv("WSL_DISTRO_NAME");
    // A distro whose name contains "e2e" is passed over in favour of the default name, as is an
    // unset variable. The choice holds for the rest of the process, even if the variable changes.
    S().distro_name = name && name->find("e2e") == std::string::npos ? *name : "norvak-desktop";
  }
  return *S().distro_name;
}

std::string HomeParts(const std::vector<std::string_view>& parts) {
  // Returns before the cache is touched, so a test run neither reads the real home folder nor
  // stores it.
  if (RequireMode() == ModeIntegrationTests) return JoinWith(IntegrationRoot(), {}, parts);
  std::string home;
  {
    // The lock covers only the computation and the copy; joining works on the copy afterwards.
    std::lock_guard lock(S().mu);
    if (!S().home) S().home = ComputeHome();
    home = *S().home;
  }
  return JoinWith(home, {}, parts);
}

base::Result<std::string> AppData() {
  if (RequireMode() == ModeIntegrationTests) return JoinWith(IntegrationRoot(), {"AppData"});
  return KnownFolder("APPDATA", "Roaming", {"Norvak"});
}

base::Result<std::string> LocalAppData() {
  if (RequireMode() == ModeIntegrationTests) return JoinWith(IntegrationRoot(), {"LocalAppData"});
  return KnownFolder("LOCALAPPDATA", "Local", {"Norvak"});
}

base::Result<std::string> ProgramDataParts(const std::vector<std::string_view>& parts) {
  if (RequireMode() == ModeIntegrationTests) return JoinWith(IntegrationRoot(), {"ProgramData"}, parts);
  return KnownFolder("ProgramData", "ProgramData", {}, parts);
}

std::string FrontendUserData() {
  if (RequireMode() == ModeIntegrationTests) return JoinWith(IntegrationRoot(), {"FrontendUserData"});
  // The error is dropped without a log entry, so an unset APPDATA shows only as an empty string.
  return KnownFolder("APPDATA", "Roaming", {"Norvak Desktop"}).value_or("");
}

std::string ElectronDataPartition(std::string_view name) { return Join(FrontendUserData(), "Partitions", name); }

std::string LogsDir() {
  auto dir = LocalAppData();
  return dir.ok() ? Join(*dir, "log") : "";
}
std::string HostLogDir() { return Join(LogsDir(), "host"); }
std::string VMLogDir() { return Join(LogsDir(), "vm"); }
std::string ConsoleLog() { return Join(VMLogDir(), "console.log"); }
std::string TasksDir() { return UserPaths().LocalDir("tasks"); }
std::string EngineTasksDir() { return UserPaths().LocalDir("engine_tasks"); }
std::string UnixSocketsDir() { return UserPaths().LocalDir("run"); }
std::string ExtensionsRoot() { return UserPaths().GroupDir("extensions"); }

base::Result<std::string> VMDir() { return ProgramData("NorvakDesktop", "vm-data"); }

base::Result<std::string> WSL() {
  // The test override is returned as given, without looking whether the file exists, and is tried
  // first so that it works without WINDIR.
  std::string e2e = platform::Getenv("E2E_TEST_WSL_PATH");
  if (!e2e.empty()) return e2e;
  std::string windir = platform::Getenv("WINDIR");
  if (windir.empty()) return base::Error::New("unable to get 'WINDIR'");
  return Join(windir, "System32", "wsl.exe");
}

std::string UserID() {
  std::string file = UserPaths().UserIDFile();
  // UserIDFile is empty when the application data folder cannot be determined. There is nowhere to
  // keep an identifier then, so a fixed one is shared by all such runs.
  if (file.empty()) return "anonymousID";
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened is taken as a first run: a random identifier is created, stored
  // and returned. If the folder or the file cannot be written, the result is empty rather than an
  // identifier that the next run would not find again.
  if (!in) {
    if (MkdirAll(Dir(file), 0755)) return "";
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    // Written whole, so that a concurrent reader never takes a partial identifier.
    if (platform::atomicwriter::WriteFile(file, std::string(text) + "\n", 0644)) return "";
    return text;
  }
  std::string line;
  std::getline(in, line);
  // Trimming removes what surrounds the identifier on its line, so a later run returns the same
  // text as the run that wrote it.
  return std::string(base::TrimSpace(line));
}

std::string ToUNCPath(std::string_view path) {
  std::string vol = WindowsVolumeName(path);
  // Only drive paths are rewritten: C:\x becomes \\.\c:\x, with the drive in lower case and the
  // rest untouched. Relative paths and paths that already start with two backslashes come back
  // unchanged.
  if (vol.empty() || vol.starts_with(R"(\\)") || !vol.ends_with(':')) return std::string(path);
  return R"(\\.\)" + base::ToLower(vol) + std::string(path.substr(vol.size()));
}

std::pair<std::string, std::function<void()>> LastOSVersion() {
  return {"", [] {}};
}

// Callers see a failed lookup as an empty string; UserID relies on this to notice that there is no
// folder for its file.
std::string UserFolders::GroupDirParts(const std::vector<std::string_view>& parts) const {
  auto dir = AppData();
  return dir.ok() ? JoinWith(*dir, {}, parts) : "";
}
std::string UserFolders::LocalDirParts(const std::vector<std::string_view>& parts) const {
  auto dir = LocalAppData();
  return dir.ok() ? JoinWith(*dir, {}, parts) : "";
}
std::string UserFolders::UserIDFile() const { return GroupDir(".trackid"); }
std::string UserFolders::ReportCache() const { return GroupDir("reports.log"); }
UserFolders UserPaths() { return {}; }

std::string SharedFolders::DirParts(const std::vector<std::string_view>& parts) const {
  return OrWarn(ProgramDataParts(parts));
}
SharedFolders SharedPaths() { return {}; }

base::Result<std::string> InstallFolders::DirParts(const std::vector<std::string_view>& parts) const {
  return App(parts);
}
base::Result<std::string> InstallFolders::BinResourcesPath() const { return App({"resources", "bin"}); }
base::Result<std::string> InstallFolders::CredentialsHelperBinary(std::string_view name) const {
  return App({"resources", "bin", name});
}
base::Result<std::string> InstallFolders::NorvakBinary() const { return App({"resources", "bin", "norvak.exe"}); }
std::string InstallFolders::DiagnoseExecutable() const { return OrWarn(App({"resources", "medicor.exe"})); }
std::string InstallFolders::AskpassBinary() const { return OrWarn(App({"resources", "credbeacon.exe"})); }
std::string InstallFolders::FrontendExecutable() const {
  std::string dev = DevelopmentRoot();
  // A frontend built in the source tree is preferred. If it has not been built, the search goes on
  // through App, so a missing build is no error yet.
  if (!dev.empty()) {
    std::string built = Join(dev, "client", "desktop", "dist", "win-unpacked", "Norvak Desktop.exe");
    if (Exists(built)) return built;
  }
  auto path = App({"frontend", "Norvak Desktop.exe"});
  if (path.ok()) return *path;
  Log().Warnf("finding installed frontend executable: %v", path.error());
  return "";
}
base::Result<std::string> InstallFolders::AdminBinary() const { return App({"resources", "gatewarden.exe"}); }
base::Result<std::string> InstallFolders::BuildBinary() const { return App({"resources", "forgewatch.exe"}); }
base::Result<std::string> InstallFolders::DevEnvsBinary() const { return App({"resources", "worktable.exe"}); }
base::Result<std::string> InstallFolders::VersionFile() const {
  return App({"resources", "componentsVersion.json"});
}
base::Result<std::string> InstallFolders::OsmasonBoot() const { return App({"resources", "norvak-desktop.iso"}); }
base::Result<std::string> InstallFolders::OsmasonKernel() const { return App({}); }
base::Result<std::string> InstallFolders::QemuBinary() const { return App({}); }
base::Result<std::string> InstallFolders::WSLBootstrappingDistroPath() const {
  return App({"resources", "wsl", "kindling.tar"});
}
base::Result<std::string> InstallFolders::WSLDataDistroPath() const { return App({"resources", "wsl", "storewell.tar"}); }
base::Result<std::string> InstallFolders::WSLCLIISO() const { return App({"resources", "wsl", "norvak-wsl-cli.iso"}); }
// Succeeds with an empty string, as do the similar functions below, so callers must test the text
// as well as ok() before they run anything.
base::Result<std::string> InstallFolders::QuarlenBinary() const { return std::string(); }
base::Result<std::string> InstallFolders::HostfoldBinary() const { return std::string(); }
base::Result<std::string> InstallFolders::Virtiofsd() const { return std::string(); }
base::Result<std::string> InstallFolders::VirtualizationBinary() const { return std::string(); }
base::Result<std::string> InstallFolders::KrunBinary() const { return std::string(); }
InstallFolders InstallPaths() { return {}; }

std::string HostGuestSockets::Backend() const { return Join(dir_, "backend.sock"); }
std::string HostGuestSockets::BackendNative() const { return Join(dir_, "backend.native.sock"); }
HostGuestSockets HostServiceGuestSockets() {
  // Inside a WSL distro the sockets are found through the shared mount, for example
  // /mnt/host/wsl/norvak-desktop/shared-sockets/host-services. All other modes get the fixed
  // folder under /run.
  if (RequireMode() == ModeWSLDistro) return HostGuestSockets(SharedSocketsDir("host-services"));
  return HostGuestSockets(kGuestHostServicesDir);
}

std::string HostSockets::Pipe(std::string_view name) const {
  // Prefix and name are joined without a separator: with the test root /tmp/t1, norvak_cli becomes
  // \\.\pipe\t1norvak_cli. Reading the prefix requires the mode, so pipe names cannot be built
  // before Init.
  return pipeDir + "\\" + IntegrationTestPrefix() + std::string(name);
}
std::string HostSockets::UnixSocket(std::string_view name) const { return Join(unixDir, name); }

namespace {
// The same HostSockets object serves both ends of a connection: a guest needs the Unix socket
// file, while the host side needs the Windows pipe. Calls therefore choose by the mode at the time
// they are made.
bool GuestSide() {
  Mode m = RequireMode();
  return m == ModeVM || m == ModeWSLDistro;
}
}  // namespace

std::string HostSockets::Backend() const {
  return GuestSide() ? HostServiceGuestSockets().Backend() : Pipe("norvakBackendApiServer");
}
std::string HostSockets::BackendNative() const {
  return GuestSide() ? HostServiceGuestSockets().BackendNative() : Pipe("norvakBackendNativeApiServer");
}
std::string HostSockets::NorvakCLI(bool with_scheme) const {
  std::string pipe = Pipe("norvak_cli");
  // The scheme is put before the pipe name with its backslashes kept, unlike NorvakHost, which
  // turns them into slashes.
  return with_scheme ? "npipe://" + pipe : pipe;
}
std::string HostSockets::Norvak(engine::Engine e) const {
  switch (e) {
    case engine::Engine::Linux:
      return Pipe("norvakDesktopLinuxEngine");
    case engine::Engine::Windows:
      return Pipe("norvakDesktopWindowsEngine");
  }
  // Reached only by a value that is neither of the engines above; NorvakHost would then return the
  // bare scheme and slashes.
  return "";
}
std::string HostSockets::NorvakHost(engine::Engine e) const {
  return scheme + "//" + base::ReplaceAll(Norvak(e), "\\", "/");
}
std::string HostSockets::UsernetEthernetVfkitProtocol() const { return Pipe("norvakEthernetVfkit"); }
std::string HostSockets::Console() const { return ""; }
base::Result<std::string> HostSockets::SSHAuth() const {
  return base::Error::New("ssh auth socket forwarding not available on Windows");
}
std::string HostSockets::OTelUserAnalytics() const { return UnixSocket("userAnalyticsOtlpHttp.sock"); }
std::string HostSockets::OTelSystemTelemetry() const {
  // Both guest modes use the fixed folder here, also inside a WSL distro. The file name differs
  // between the sides as well, gRPC in the guest and HTTP on the host.
  return GuestSide() ? Join(kGuestHostServicesDir, "system-telemetry.otlp.grpc.sock")
                     : UnixSocket("systemTelemetryOtlpHttp.sock");
}
std::string HostSockets::WebGPU() const {
  return GuestSide() ? Join(kGuestHostServicesDir, "webgpu.sock") : Pipe("webgpu.sock");
}
std::string HostSockets::InferenceBackend(int n) const { return UnixSocket(base::Sprintf("inference-%d.sock", n)); }
std::string HostSockets::Build() const {
  return GuestSide() ? Join(kGuestHostServicesDir, "norvak-kilnview.sock") : Pipe("norvakDesktopBuildServer");
}
// The Unix socket folder is resolved when the object is built, so Init must have run by then,
// while pipe names are put together on each call.
HostSockets HostServiceSockets() { return HostSockets(kPipeDir, UnixSocketsDir(), "npipe:"); }

std::string GuestSockets::Lifecycle() const { return Join(dir_, "lifecycle-server.sock"); }
std::string GuestSockets::Stats() const { return Join(dir_, "stats.sock"); }
std::string GuestSockets::ContainerFilesystem() const { return Join(dir_, "container-filesystem.sock"); }
std::string GuestSockets::ImageInspector() const { return Join(dir_, "image-inspector.sock"); }
std::string GuestSockets::JFS() const { return Join(dir_, "jfs.sock"); }
GuestSockets GuestServiceSockets() {
  if (RequireMode() == ModeWSLDistro) return GuestSockets(SharedSocketsDir("guest-services"));
  return GuestSockets(kGuestServicesDir);
}

std::string GuestHostSockets::WindowsWSLCrossDistroService() const {
  return dir() + "\\" + IntegrationTestPrefix() + "norvakWSLCrossDistroService";
}
GuestHostSockets GuestServiceHostSockets() {
  // The pipe folder is handed over as a function, which WindowsWSLCrossDistroService calls each
  // time it builds a name.
  return GuestHostSockets{[] { return std::string(kPipeDir); }, "npipe:"};
}

namespace testing {

// Returns the process to its state before Init, so that a test can choose another mode, root or
// environment. The working directory is not restored.
void Reset() {
  g_mode.store(ModeUnset);
  std::lock_guard lock(S().mu);
  S().integration_root.clear();
  S().home.reset();
  S().dev_root.reset();
  S().distro_name.reset();
}

void SetDevelopmentRoot(std::string root) {
  std::lock_guard lock(S().mu);
  // Fills the cache, so the disk search is skipped; an empty root makes the process behave as if
  // it ran outside a source tree. Reset clears the value, so set it after Reset.
  S().dev_root = std::move(root);
}

}  // namespace testing

}  // namespace norvak::paths
