// Each state file the product writes, written by a child process that is killed with SIGKILL at
// every system call of the write (the child is traced and stopped at each entry and exit). After
// each kill the files hold their old or their new content, never a mix, a truncation or nothing,
// and the product's own reader, run as at the next start, reads them.
//
// Product code runs only in child processes (it may start threads; this process forks).
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "common/cmd/corehost/internal/analytics/internal/writecache/writecache.h"
#include "common/cmd/corehost/internal/app/files.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/cmd/corehost/internal/locks/locks.h"
#include "common/cmd/corehost/internal/pidfile/pidfile.h"
#include "common/pkg/bugsnag/grouping.h"
#include "common/cmd/corehost/internal/deprecated/migrations/migrations.h"
#include "common/cmd/corehost/internal/settingsloader/loader.h"
#include "common/cmd/corehost/internal/settingsloader/providers/cloud.h"
#include "common/cmd/corehost/internal/settingsloader/providers/cloud_testing.h"
#include "common/cmd/corehost/internal/settingsloader/providers/cloudtest_test.h"
#include "common/pkg/jsonutil/jsonutil.h"
#include "common/pkg/logger/logfile.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "common/pkg/windows/vhdx/vhdx.h"
#include "osmason/pkg/init/network/ethconfig.h"
#include "osmason/pkg/init/pkg/kubernetes/cache.h"
#include "osmason/pkg/init/pkg/wasm/wasm.h"
#include "platform/env_testing.h"
#include "platform/registry.h"
#include "sync/pkg/encoding/encoding.h"
#include "sync/pkg/synchronization/core/cache.h"
#include "sync/pkg/synchronization/core/entry.h"

namespace norvak {
namespace {

namespace fs = std::filesystem;
using Any = base::json::Any;

// ---- child processes ----

// Runs fn in a child and returns what it printed; a child that fails or dies gives the error.
base::Result<std::string> InChild(const std::function<base::Result<std::string>()>& fn) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return base::Errno(errno);
  const pid_t pid = fork();
  if (pid < 0) return base::Errno(errno);
  if (pid == 0) {
    close(p[0]);
    base::Result<std::string> r = fn();
    const std::string out = r.ok() ? "+" + *r : "-" + r.error().Message();
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = write(p[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) {
    return base::Errorf("child ended with status %#x", status);
  }
  if (out[0] == '-') return base::Error::New(out.substr(1));
  return out.substr(1);
}

// Runs begin() and then the write it returns in a traced child, and kills the child at the
// kill_at-th system call stop of the write (entries and exits both count; every thread of the
// child is traced). Returns the number of stops seen: fewer than kill_at when the write ended.
size_t TracedWrite(const std::function<std::function<void()>()>& begin, size_t kill_at) {
  const pid_t pid = fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    std::function<void()> write = begin();
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);  // the parent starts counting here
    write();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFSTOPPED(status)) return 0;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE);
  ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  size_t stops = 0;
  bool killed = false;
  for (;;) {
    const pid_t tid = waitpid(-1, &status, __WALL);
    if (tid < 0) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == pid) break;
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    int deliver = 0;
    const int sig = WSTOPSIG(status);
    if (sig == (SIGTRAP | 0x80)) {
      if (++stops == kill_at && !killed) {
        kill(pid, SIGKILL);
        killed = true;
      }
    } else if (sig != SIGTRAP && sig != SIGSTOP) {
      deliver = sig;  // the child's own signals go through
    }
    if (!killed) ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver)));
  }
  // Reap every thread of the killed child.
  while (waitpid(-1, &status, __WALL) > 0) {
  }
  return stops;
}

// ---- the machine ----

std::optional<std::string> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Known folders, home and registry below one root.
class Machine {
 public:
  Machine() {
    folders_.env().Set("HOME", Home());
    InitPaths();
  }
  ~Machine() { paths::testing::Reset(); }
  static void InitPaths() {
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
  }
  std::string Home() const { return folders_.root() + "/home"; }
  const std::string& root() const { return folders_.root(); }

  // Makes the root hold exactly what `from` holds.
  void Restore(const std::string& from) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path(), ec);
    fs::copy(from, root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void Save(const std::string& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    fs::copy(root(), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

 private:
  platform::testing::ScopedFolders folders_;
};

// ---- the table ----

using State = std::vector<std::string>;

// One state write: files written together by one operation.
struct StateWrite {
  std::string name;
  // Lays the previous state down (in a child, through the product's own code).
  std::function<void()> prepare;
  // In the child that writes: everything before the write; returns the write.
  std::function<std::function<void()>()> begin;
  // The product's reader at the next start: what it read, one line per item it reads.
  std::function<base::Result<std::string>()> read;
  // The files, each checked on its own (default: the listed files' bytes, or "<absent>").
  std::function<std::vector<std::string>()> files;
  std::function<State()> state;
  // Whether a state seen after a kill is acceptable (default: each file old or new).
  std::function<bool(const State& before, const State& seen, const State& after)> acceptable;
};

State FilesState(const std::vector<std::string>& files) {
  State out;
  for (const std::string& f : files) {
    auto data = ReadBytes(f);
    out.push_back(f + ":\n" + (data ? *data : "<absent>"));
  }
  return out;
}

// Each item old or new (items written by separate steps may differ in age).
bool EachOldOrNew(const State& before, const State& seen, const State& after) {
  if (seen.size() != before.size() || seen.size() != after.size()) return false;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] != before[i] && seen[i] != after[i]) return false;
  }
  return true;
}

State Lines(const std::string& text) {
  State v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// ---- entries ----

namespace settingsloader = corehost::settingsloader;
namespace settings = corehost::settings;
using settingsloader::Values;

std::shared_ptr<settingsloader::SettingsLoader> StartedLoader() {
  settings::HostInfo host;
  host.Cpus = 4;
  host.VMDir = []() -> base::Result<std::string> { return paths::Home("vm"); };
  auto loader = settingsloader::New(nullptr, host, {});
  if (auto err = loader->Initialize(base::Context::Background())) {
    std::fprintf(stderr, "initialising the settings loader: %s\n", err.Message().c_str());
    _exit(4);
  }
  return loader;
}

StateWrite SettingsStore() {
  return {
      .name = "settings store, daemon.json and windows-daemon.json",
      .prepare =
          [] {
            (void)StartedLoader()->Update(
                {{"AutoStart", true}, {"linuxNorvakdConfiguration", Any({{"debug", true}})}}, "test");
          },
      .begin =
          [] {
            return [loader = StartedLoader()] {
              (void)loader->Update({{"AutoStart", false},
                                    {"linuxNorvakdConfiguration", Any({{"debug", false}, {"x", std::string(5000, 'y')}})},
                                    {"windowsNorvakdConfiguration", Any({{"w", 1}})}},
                                   "test");
            };
          },
      .read =
          []() -> base::Result<std::string> {
            Values v = StartedLoader()->GetSettings();
            return v["AutoStart"].dump() + "\n" + v["linuxNorvakdConfiguration"].dump() + "\n" +
                   v["windowsNorvakdConfiguration"].dump();
          },
      .files =
          [] {
            return std::vector<std::string>{*paths::AppData() + "/settings-store.json",
                                            paths::Home(".norvak", "daemon.json"),
                                            paths::Home(".norvak", "windows-daemon.json")};
          },
  };
}

std::string CliConfig() { return paths::Home(".norvak", "config.json"); }

StateWrite CommandLineConfig() {
  return {
      .name = "command-line configuration config.json",
      .prepare = [] { WriteBytes(CliConfig(), R"({"cliHints": true, "proxies": {"default": {"httpProxy": "p:3128"}}})" "\n"); },
      .begin = [] { return [] { (void)corehost::deprecated::migrations::ensureCredentialHelper(CliConfig()); }; },
      // The next start reads the file again (and would repair what it finds missing).
      .read =
          []() -> base::Result<std::string> {
            Any doc;
            if (auto err = jsonutil::ReadFile(CliConfig(), doc)) return err;
            return doc.dump();
          },
      .files = [] { return std::vector<std::string>{CliConfig()}; },
  };
}

std::string JournalPath() { return paths::Home("reset-journal.json"); }

StateWrite ResetJournal() {
  using corehost::app::BackupJournal;
  return {
      .name = "reset journal",
      .prepare = [] { (void)BackupJournal(JournalPath()).Add({"/data/one", "/data/.backup-1"}); },
      .begin = [] { return [] { (void)BackupJournal(JournalPath()).Add({"/data/two", "/data/.backup-2"}); }; },
      .read =
          []() -> base::Result<std::string> {
            auto entries = BackupJournal::Read(JournalPath());
            if (!entries.ok()) return entries.error();
            std::string out;
            for (const auto& e : *entries) out += e.path + "=" + e.backup + ";";
            return out;
          },
      .files = [] { return std::vector<std::string>{JournalPath()}; },
  };
}

StateWrite AnonymousID() {
  return {
      .name = "user identifier",
      .prepare = [] {},
      .begin = [] { return [] { (void)paths::UserID(); }; },
      // Whatever the kill left, the next start has a whole identifier: the one written or a new one.
      .read =
          []() -> base::Result<std::string> {
            const std::string id = paths::UserID();
            if (id.size() != 36) return base::Errorf("identifier %q", id);
            return std::string("an identifier");
          },
      .files = [] { return std::vector<std::string>{paths::UserPaths().UserIDFile()}; },
      // A file that is there is a whole identifier (its value is random in every run).
      .acceptable =
          [](const State& before, const State& seen, const State&) {
            if (seen == before) return true;
            const size_t colon = seen.at(0).find(":\n");
            return colon != std::string::npos && seen[0].size() - colon - 2 == 36 + 1 && seen[0].ends_with("\n");
          },
  };
}

StateWrite RegistryHive() {
  const std::string key = R"(SOFTWARE\Norvak\Desktop)";
  return {
      .name = "registry hive",
      .prepare = [key] { (void)platform::SetStringValue(platform::RegistryRoot::LocalMachine, key, "a", "old"); },
      .begin =
          [key] {
            return [key] {
              (void)platform::SetStringsValue(platform::RegistryRoot::LocalMachine, key, "list",
                                              {"one", std::string(3000, 'x')});
            };
          },
      .read =
          [key]() -> base::Result<std::string> {
            auto k = platform::OpenKey(platform::RegistryRoot::LocalMachine, key);
            if (!k.ok()) return k.error();
            auto a = k->GetStringValue("a");
            if (!a.ok()) return a.error();
            auto list = k->GetStringsValue("list");
            return *a + " " + (list.ok() ? std::to_string(list->size()) : "no list");
          },
      .files = [] { return std::vector<std::string>{platform::RegistryDir() + "/HKEY_LOCAL_MACHINE.json"}; },
  };
}

std::string LogFolder() { return paths::Home("logs"); }
constexpr std::string_view kLogSeparator = "-------->8";

// Every line of every rotated file except the separators, sorted.
std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  for (const auto& e : fs::directory_iterator(LogFolder())) {
    std::istringstream in(*ReadBytes(e.path().string()));
    for (std::string line; std::getline(in, line);) {
      if (line.find(kLogSeparator) == std::string::npos) lines.push_back(line);
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

StateWrite LogRotation() {
  return {
      .name = "log rotation",
      // Ten full files, the current one all but full.
      .prepare =
          [] {
            auto log = logger::Open(LogFolder(), "host");
            if (!log.ok()) _exit(5);
            const std::string filler(60 << 10, 'x');
            for (int i = 0; i < 10 * 17 - 1; ++i) (void)(*log)->Write("line " + std::to_string(i) + " " + filler + "\n");
          },
      .begin =
          [] {
            auto log = logger::Open(LogFolder(), "host");
            if (!log.ok()) _exit(5);
            return [log = *log] { (void)log->Write("the newest line " + std::string(100 << 10, 'n') + "\n"); };
          },
      // The next start opens the log and writes to it.
      .read =
          []() -> base::Result<std::string> {
            auto log = logger::Open(LogFolder(), "host");
            if (!log.ok()) return log.error();
            if (auto [n, err] = (*log)->Write("next start\n"); err) return err;
            return std::string("written");
          },
      .files = [] { return std::vector<std::string>{}; },
      .state =
          [] {
            State out;
            for (const std::string& l : LogLines()) out.push_back(l.substr(0, 40));
            std::sort(out.begin(), out.end());
            return out;
          },
      // A rotation drops the oldest file first, then shifts the others and starts a new one:
      // no line but the oldest file's may go missing, none may appear twice, and the new line
      // is whole or absent.
      .acceptable =
          [](const State& b, const State& s, const State& a) {
            std::vector<std::string> both;
            std::set_union(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(both));
            std::vector<std::string> kept;  // what survives the rotation, the new line aside
            std::set_intersection(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(kept));
            return std::includes(both.begin(), both.end(), s.begin(), s.end()) &&
                   std::includes(s.begin(), s.end(), kept.begin(), kept.end());
          },
  };
}

// ---- cloud settings cache ----

namespace providers = corehost::providers;

// Signs with a fixed in-process key, the same in every process: a cache signed in one child
// verifies in the next.
class FixedKeySigner final : public providers::Signer {
 public:
  base::Result<std::pair<std::string, std::string>> Generate(std::string_view message) override {
    return std::pair{Mac(message), Key()};
  }
  base::Error Verify(std::string_view message, std::string_view signature, std::string_view key) override {
    const std::string want = Mac(message);
    if (key != Key() || signature.size() != want.size() || CRYPTO_memcmp(signature.data(), want.data(), want.size()) != 0) {
      return base::Error::New("signature does not verify");
    }
    return {};
  }

 private:
  static std::string Key() { return "v1" + std::string(32, 'k'); }
  static std::string Mac(std::string_view message) {
    static constexpr std::string_view secret = "crash-safety signing key";
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &n);
    return std::string(reinterpret_cast<const char*>(out), n);
  }
};

const std::string kOldCloudSettings = R"({"configurationFileVersion": 2, "autoStart": {"locked": true, "value": true}})";
const std::string kNewCloudSettings = R"({"configurationFileVersion": 2, "autoStart": {"locked": true, "value": false}, "note": ")" +
                                      std::string(5000, 'y') + R"("})";

std::string CloudDataFile() { return *paths::AppData() + "/cloud-settings.json"; }
std::string CloudSignatureFile() { return *paths::AppData() + "/cloud-signature.json"; }

std::shared_ptr<providers::CloudProvider> CloudProviderAt(const std::string& host, const httpclient::Client& client) {
  auto p = std::make_shared<providers::CloudProvider>(
      "admin.example", [] { return false; }, [client] { return client; }, providers::CloudEndpoints{host, "staging"},
      std::make_shared<FixedKeySigner>(), [] { return std::string("user-1"); }, *paths::AppData());
  providers::cloudTesting::SpeakPlainHTTPTo(*p, host);
  return p;
}

// A cloud settings service in this process and a signed-in provider about to fetch from it.
struct CloudFetch {
  providers::testing::CloudService cloud;
  httptest::Server server{false, [this](const httptest::Request& r) { return cloud.Handle(r); }};
  std::shared_ptr<providers::CloudProvider> provider;

  explicit CloudFetch(const std::string& settings) {
    cloud.data = settings;
    cloud.digest = providers::testing::Digest(settings);
    provider = CloudProviderAt(server.Host(), server.Client());
    provider->ShouldLoad(providers::LoginSettings{true, "tok", {}, false});
  }
  void Fetch() {
    if (!provider->Load().ok()) _exit(6);
  }
};

StateWrite CloudSettingsCache() {
  return {
      .name = "cloud settings cache and its signature",
      .prepare = [] { CloudFetch(kOldCloudSettings).Fetch(); },
      .begin =
          [] {
            return [fetch = std::make_shared<CloudFetch>(kNewCloudSettings)] { fetch->Fetch(); };
          },
      // The next start, signed out: the cache alone answers. A pair that does not verify is
      // deleted, both files, so that it is fetched again at the next sign-in.
      .read =
          []() -> base::Result<std::string> {
            auto p = CloudProviderAt("unused.example", httpclient::Client{});
            p->ReadAndValidateFiles();
            auto bytes = p->Load();
            if (!bytes.ok()) return bytes.error();
            if (!*bytes) return base::Error::New("the provider loaded nothing");
            const Any loaded = Any::parse(**bytes);
            if (loaded.is_null()) {
              if (fs::exists(CloudDataFile()) || fs::exists(CloudSignatureFile())) {
                return base::Error::New("a cache that does not verify was left in place");
              }
              return std::string("no cache");
            }
            if (loaded == Any::parse(kOldCloudSettings)) return std::string("old settings");
            if (loaded == Any::parse(kNewCloudSettings)) return std::string("new settings");
            return base::Errorf("the cache gave settings never fetched: %s", loaded.dump().substr(0, 200));
          },
      .files = [] { return std::vector<std::string>{CloudDataFile(), CloudSignatureFile()}; },
      // The signature record holds the time of the fetch, which differs in every run, and the user
      // signature over it: both are left out of the comparison when the record is whole (a torn
      // record stays as its bytes; whether the signature fits is the reader's check).
      .state =
          [] {
            State out = FilesState({CloudDataFile()});
            std::string record = ReadBytes(CloudSignatureFile()).value_or("<absent>");
            Any doc = Any::parse(record, nullptr, false);
            if (doc.is_object() && doc.contains("3") && doc.contains("4")) {
              doc["3"] = "<time>";
              doc["4"] = "<signature over the time>";
              record = doc.dump();
            }
            out.push_back(CloudSignatureFile() + ":\n" + record);
            return out;
          },
      // The two files are written one after the other, so a kill between them leaves the new
      // settings beside the old signature. Each file must still be whole, old or new; such a pair
      // fails verification and the reader deletes it (checked in read), which costs one fetch.
      .acceptable = EachOldOrNew,
  };
}

// The sync engine's scan cache: one whole-file protocol-buffer message, replaced atomically.
std::string ScanCachePath() { return paths::Home("syncwright", "caches", "session_beta"); }

sync::core::Cache ScanCache(int files) {
  sync::core::Cache cache;
  for (int i = 0; i < files; i++) {
    auto& e = (*cache.mutable_entries())["dir/file" + std::to_string(i)];
    e.set_mode(0100644);
    e.mutable_modificationtime()->set_seconds(1700000000 + i);
    e.set_size(static_cast<uint64_t>(i) * 100);
    e.set_digest(std::string(20, static_cast<char>('a' + i % 26)));
  }
  return cache;
}

StateWrite SyncScanCache() {
  return {
      .name = "sync engine scan cache",
      .prepare =
          [] {
            fs::create_directories(fs::path(ScanCachePath()).parent_path());
            (void)sync::encoding::MarshalAndSaveProtobuf(ScanCachePath(), ScanCache(3));
          },
      .begin = [] { return [] { (void)sync::encoding::MarshalAndSaveProtobuf(ScanCachePath(), ScanCache(400)); }; },
      // The endpoint loads it at start and uses it only when it is valid.
      .read =
          []() -> base::Result<std::string> {
            sync::core::Cache cache;
            if (auto err = sync::encoding::LoadAndUnmarshalProtobuf(ScanCachePath(), cache)) return err;
            if (auto err = sync::core::EnsureValid(&cache)) return err;
            return std::to_string(cache.entries_size()) + " entries";
          },
      .files = [] { return std::vector<std::string>{ScanCachePath()}; },
      // Map entries are written in no fixed order, so the file is compared by its entries.
      .state =
          [] {
            auto bytes = ReadBytes(ScanCachePath());
            sync::core::Cache cache;
            if (!bytes) return State{"<absent>"};
            if (!cache.ParseFromString(*bytes)) return State{"<undecodable> " + *bytes};
            std::vector<std::string> entries;
            for (const auto& [path, e] : cache.entries())
              entries.push_back(path + " " + std::to_string(e.size()) + " " + e.digest());
            std::sort(entries.begin(), entries.end());
            std::string joined;
            for (const auto& e : entries) joined += e + "\n";
            return State{joined};
          },
  };
}

// The sync session's ancestor archive: one whole-file message, replaced atomically.
std::string ArchivePath() { return paths::Home("syncwright", "archives", "session"); }

sync::core::Archive AncestorArchive(int files) {
  sync::core::Contents children;
  for (int i = 0; i < files; i++)
    children["file" + std::to_string(i)] = sync::core::NewFile(std::string(20, static_cast<char>('a' + i % 26)), i % 2);
  return sync::core::Archive{sync::core::NewDirectory({{"dir", sync::core::NewDirectory(std::move(children))}})};
}

StateWrite SyncArchive() {
  return {
      .name = "sync engine ancestor archive",
      .prepare =
          [] {
            fs::create_directories(fs::path(ArchivePath()).parent_path());
            (void)sync::core::SaveArchive(ArchivePath(), AncestorArchive(3));
          },
      .begin = [] { return [] { (void)sync::core::SaveArchive(ArchivePath(), AncestorArchive(400)); }; },
      // The session loads it at start and refuses one that is not whole and valid.
      .read =
          []() -> base::Result<std::string> {
            auto archive = sync::core::LoadArchive(ArchivePath());
            if (!archive.ok()) return archive.error();
            if (auto err = sync::core::EnsureValid(&*archive, true)) return err;
            return std::to_string(sync::core::Count(archive->content.get())) + " entries";
          },
      .files = [] { return std::vector<std::string>{ArchivePath()}; },
  };
}

// ---- the test ----

// The usage-event write cache: an event appended, then an earlier one confirmed (which
// rewrites the file). A kill loses at most the event being appended.
std::string WriteCachePath() { return paths::UserPaths().GroupDir("wc.dat"); }

corehost::analytics::writecache::Entry CachedEvent(const std::string& id) {
  corehost::analytics::writecache::Entry e;
  e.EventId = "dailyHeartbeat";
  e.EventUuid = id;
  e.Properties["sessionId"] = "run";
  e.Context["direct"] = true;
  return e;
}

// The identifiers of the file's whole lines, in file order.
State CachedIDs() {
  State ids;
  auto data = ReadBytes(WriteCachePath());
  if (!data) return ids;
  std::istringstream in(*data);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no line feed: a cut append
    const std::string key = R"("EventUuid":")";
    size_t at = line.find(key);
    if (at == std::string::npos) continue;
    at += key.size();
    ids.push_back(line.substr(at, line.find('"', at) - at));
  }
  return ids;
}

StateWrite UsageEventCache() {
  return {
      .name = "usage-event write cache",
      .prepare =
          [] {
            fs::create_directories(fs::path(WriteCachePath()).parent_path());
            corehost::analytics::writecache::cache c(WriteCachePath(), "run");
            c.Store(CachedEvent("u1"));
            c.Store(CachedEvent("u2"));
          },
      .begin =
          [] {
            return [] {
              corehost::analytics::writecache::cache c(WriteCachePath(), "run");
              c.Store(CachedEvent("u3"));
              c.Success("u1");
            };
          },
      .read =
          []() -> base::Result<std::string> {
            corehost::analytics::writecache::cache c(WriteCachePath(), "run");
            std::string out;
            for (const auto& e : c.StoredEntries()) out += e.EventUuid + "\n";
            return out;
          },
      .state = CachedIDs,
      // u2 always survives; u1 goes only once u3 is stored; nothing else appears.
      .acceptable =
          [](const State& before, const State& seen, const State& after) {
            if (seen == before || seen == after) return true;
            return seen == State{"u1", "u2", "u3"};
          },
  };
}

// The report cache: compaction at start-up drops old and repeated keys. A kill leaves the old
// file or the compacted one.
StateWrite ReportCache() {
  static const std::string a = bugsnag::HexSHA512("a"), b = bugsnag::HexSHA512("b");
  return {
      .name = "report cache",
      .prepare =
          [] {
            fs::create_directories(fs::path(paths::UserPaths().ReportCache()).parent_path());
            const int64_t now = base::UnixNano(base::Now()) / 1000000000;
            std::ofstream(paths::UserPaths().ReportCache())
                << now - 100 << "-" << a << "\n" << now - 50 << "-" << a << "\n" << 1 << "-" << b << "\n";
          },
      .begin = [] { return [] { (void)bugsnag::initDuplicateCache(); }; },
      .read =
          []() -> base::Result<std::string> {
            if (auto err = bugsnag::initDuplicateCache()) return err;
            return std::string("loaded");
          },
      .files = [] { return std::vector<std::string>{paths::UserPaths().ReportCache()}; },
  };
}

// ---- the WSL data disk: created, compacted and re-identified in place ----

std::string DataDisk() { return paths::Home("wsl", "disk", "norvak_data.vhdx"); }

// A peer's answer about the disk: qemu-img's check, or qemu-io's reads of the data.
std::string QemuSays(const std::string& tool, std::vector<std::string> args) {
  base::Command cmd(tool, std::move(args));
  auto [out, err] = cmd.CombinedOutput();
  return err ? tool + " failed: " + out.substr(0, 200) : tool + " ok";
}

// The disk as readers see it: what our reader finds, what qemu finds, and the folder's names
// (a cut-short write leaves nothing beside the disk).
State DiskState(bool withData) {
  State out;
  std::string names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(DataDisk()).parent_path(), ec)) names += e.path().filename().string() + " ";
  out.push_back("folder: " + names);
  auto meta = windows::vhdx::Metadata(DataDisk());
  if (!meta.ok()) {
    out.push_back(base::Is(meta.error(), base::ErrNotExist) ? "<absent>" : "unreadable: " + meta.error().Message());
    return out;
  }
  out.push_back("size " + std::to_string(meta->VirtualSize) + " id " + windows::vhdx::IdentifierText(meta->ID));
  out.push_back(QemuSays("qemu-img", {"check", DataDisk()}));
  if (withData) {
    out.push_back("file " + std::to_string(fs::file_size(DataDisk())));
    out.push_back(QemuSays("qemu-io", {"-r", "-c", "read -P 0xab 0 2M", "-c", "read -P 0 2M 3M", "-c",
                                       "read -P 0xcd 5M 1M", "-c", "read -P 0 6M 58M", DataDisk()}));
  }
  return out;
}

base::Result<std::string> ReadDisk() {
  auto meta = windows::vhdx::Metadata(DataDisk());
  if (!meta.ok()) {
    if (base::Is(meta.error(), base::ErrNotExist)) return std::string("<absent>");
    return meta.error();
  }
  return std::to_string(meta->VirtualSize) + "\n" + windows::vhdx::IdentifierText(meta->ID);
}

StateWrite DataDiskCreation() {
  return {
      .name = "WSL data disk creation",
      .prepare = [] { fs::create_directories(fs::path(DataDisk()).parent_path()); },
      .begin = [] { return [] { (void)windows::vhdx::Create(DataDisk(), 64 << 20); }; },
      .read = ReadDisk,
      .state = [] { return DiskState(false); },
      // A new disk has a new identifier each time: old means absent, new any whole disk.
      .acceptable =
          [](const State& before, const State& seen, const State&) {
            return seen == before || (seen.size() == 3 && seen[0] == "folder: norvak_data.vhdx " &&
                                      seen[1].rfind("size 67108864 id ", 0) == 0 && seen[2] == "qemu-img ok");
          },
  };
}

void DiskWithData() {
  fs::create_directories(fs::path(DataDisk()).parent_path());
  (void)windows::vhdx::Create(DataDisk(), 64 << 20);
  (void)QemuSays("qemu-io", {"-c", "write -P 0xab 0 2M", "-c", "write -P 0 2M 3M", "-c", "write -P 0xcd 5M 1M",
                             DataDisk()});
}

StateWrite DataDiskCompaction() {
  return {
      .name = "WSL data disk compaction",
      .prepare = DiskWithData,
      .begin = [] { return [] { (void)windows::vhdx::Compact(base::Context::Background(), DataDisk()); }; },
      .read = ReadDisk,
      .state = [] { return DiskState(true); },
  };
}

StateWrite DataDiskIdentifier() {
  return {
      .name = "WSL data disk identifier",
      .prepare = DiskWithData,
      .begin =
          [] {
            return [] {
              windows::vhdx::Identifier id{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
              (void)windows::vhdx::SetIdentifier(base::Context::Background(), DataDisk(), id);
            };
          },
      .read = ReadDisk,
      .state = [] { return DiskState(true); },
  };
}

// The developer overrides of feature flags, written when a feature is toggled.
StateWrite FeatureOverrides() {
  auto file = [] { return paths::UserPaths().GroupDir("features-overrides.json"); };
  return {
      .name = "feature overrides",
      .prepare =
          [file] {
            fs::create_directories(fs::path(file()).parent_path());
            corehost::features::Manager m(file(), [] { return false; });
            (void)m.ToggleFeature(base::Context(), "IdleBalloon", true, "");
          },
      .begin =
          [file] {
            return [file] {
              corehost::features::Manager m(file(), [] { return false; });
              (void)m.ToggleFeature(base::Context(), "DesktopModules", true, "");
            };
          },
      .read =
          [file]() -> base::Result<std::string> {
            std::string out;
            for (const auto& [name, f] : corehost::features::ReadOverrides(file())) out += name + "\n";
            return out;
          },
      .files = [file] { return std::vector<std::string>{file()}; },
  };
}

// The direct VM runner's data disk, made when missing and used as it is afterwards: a disk
// half-written by a killed runner must never be taken for a whole one.
StateWrite VMDataDisk() {
  auto file = [] { return paths::Home("vm", "NorvakDesktop.vhdx"); };
  auto describe = [file]() -> std::string {
    if (!fs::exists(file())) return "absent";
    auto info = windows::vhdx::Metadata(file());
    if (!info.ok()) return "unreadable: " + info.error().Message();
    return "disk of " + std::to_string(info->VirtualSize) + " bytes";
  };
  return {
      .name = "VM data disk",
      .prepare = [file] { fs::create_directories(fs::path(file()).parent_path()); },
      .begin = [file] { return [file] { (void)windows::vhdx::Create(file(), windows::vhdx::kMinimumDiskSize); }; },
      .read = [describe]() -> base::Result<std::string> { return describe(); },
      .files = [file] { return std::vector<std::string>{file()}; },
      // The disk's identifiers are new on every write: it is judged by what it declares.
      .state = [describe] { return State{describe()}; },
  };
}

// The VM's per-link gateway file, rewritten at every DHCP lease.
StateWrite VMLinkGateway() {
  auto dir = [] { return paths::Home("run-network"); };
  auto write = [dir](const char* router) {
    auto ip = osmason::init::network::ParseIP(router);
    (void)osmason::init::network::writeGatewayForNonVsock("eth0", *ip, dir());
  };
  return {
      .name = "VM link gateway file",
      .prepare = [write] { write("192.168.65.1"); },
      .begin = [write] { return [write] { write("10.77.0.1"); }; },
      .read = [dir]() -> base::Result<std::string> {
        auto data = ReadBytes(dir() + "/eth0.gateway");
        if (!data) return std::string("<absent>");
        return *data;
      },
      .files = [dir] { return std::vector<std::string>{dir() + "/eth0.gateway"}; },
  };
}

// The record of a child corehost started, replaced when the same pid is recorded again.
StateWrite ChildProcessRecord() {
  auto file = [] { return paths::TasksDir() + "/4242.json"; };
  auto record = [](std::string command) { return corehost::pidfile::PidFile{4242, std::move(command), "boot/1"}; };
  return {
      .name = "child process record",
      .prepare = [record] { (void)record("/opt/old/worktable.exe").Write(); },
      .begin = [record] { return [record] { (void)record("/opt/" + std::string(3000, 'n') + "/worktable.exe").Write(); }; },
      .read =
          [file]() -> base::Result<std::string> {
            auto data = ReadBytes(file());
            if (!data) return base::Error::New("no record");
            corehost::pidfile::PidFile p;
            if (auto err = base::json::Unmarshal(*data, p)) return err;
            return std::to_string(p.Pid) + " " + p.Command;
          },
      .files = [file] { return std::vector<std::string>{file()}; },
  };
}

// The folders locked for containers, rewritten with each lock and at each start.
StateWrite LockedDirectories() {
  auto file = [] { return *paths::AppData() + "/locked-directories"; };
  auto noHandles = [] {
    corehost::locks::detail::SetPlatformForTesting(
        {[](std::string_view) { return base::Error(); }, [](std::string_view) { return base::Error(); }});
  };
  return {
      .name = "locked directories",
      .prepare = [] {},
      .begin =
          [file, noHandles] {
            noHandles();
            (void)corehost::locks::WriteTo(file());
            (void)corehost::locks::LockDirectory(R"(C:\Users\me\old)");
            return [] { (void)corehost::locks::LockDirectory(R"(C:\Users\me\)" + std::string(3000, 'd')); };
          },
      .read =
          [file]() -> base::Result<std::string> {
            std::map<std::string, bool> set;
            if (auto err = jsonutil::ReadFile(file(), set)) return err;
            std::string out;
            for (const auto& [folder, locked] : set) out += folder.substr(0, 20) + "\n";
            return out;
          },
      .files = [file] { return std::vector<std::string>{file()}; },
  };
}

// The WebAssembly shims' folder and its marker, installed from one image over another.
class TarLayer : public osmason::init::wasm::Layer {
 public:
  explicit TarLayer(std::string tar) : tar_(std::move(tar)) {}
  base::Result<httpclient::Body> Uncompressed() override { return httpclient::StringBody(tar_); }

 private:
  std::string tar_;
};

class TarImage : public osmason::init::wasm::Image {
 public:
  explicit TarImage(std::string tar) : layer_(std::make_shared<TarLayer>(std::move(tar))) {}
  base::Result<std::vector<std::shared_ptr<osmason::init::wasm::Layer>>> Layers() override {
    return std::vector<std::shared_ptr<osmason::init::wasm::Layer>>{layer_};
  }

 private:
  std::shared_ptr<TarLayer> layer_;
};

StateWrite WasmShims() {
  auto dir = [] { return paths::Home("wasm"); };
  auto install = [dir](const std::string& image, const std::string& shim) {
    std::string src = dir() + "-src";
    fs::remove_all(src);
    fs::create_directories(src);
    WriteBytes(src + "/shim", shim);
    base::Command tar("tar", {"-C", src, "-cf", "-", "shim"});
    auto [bytes, err] = tar.Output();
    fs::create_directories(dir());
    auto img = std::make_shared<TarImage>(bytes);
    auto fetch = [img](const base::Context&, const engineclient::reference::Reference&,
                       const osmason::init::wasm::Platform&) -> base::Result<std::shared_ptr<osmason::init::wasm::Image>> {
      return std::shared_ptr<osmason::init::wasm::Image>(img);
    };
    (void)osmason::init::wasm::InstallRuntimes(base::Context::Background(), image, dir(), fetch);
  };
  const std::string a = "norvak/shims@sha256:" + std::string(64, 'a'), b = "norvak/shims@sha256:" + std::string(64, 'b');
  auto state = [dir] {
    auto marker = ReadBytes(dir() + "/.ref");
    auto shim = ReadBytes(dir() + "/shim");
    return State{marker ? *marker : "<absent>", shim ? *shim : "<absent>"};
  };
  return {
      .name = "WebAssembly shims",
      .prepare = [install, a] { install(a, std::string(20000, 'A')); },
      .begin = [install, b] { return [install, b] { install(b, std::string(30000, 'B')); }; },
      .read = [state]() -> base::Result<std::string> {
        auto s = state();
        return s[0] + "\n" + std::to_string(s[1].size());
      },
      .state = state,
      // The marker may be gone while the files change; an image it names is there whole.
      .acceptable =
          [](const State& before, const State& seen, const State& after) {
            if (seen[0] == "<absent>") return true;
            return seen == before || seen == after;
          },
  };
}

// A program put into the VM's cluster binary cache: absent, or there whole.
StateWrite KubernetesBinaryCache() {
  auto dir = [] { return paths::Home("kube-binary-cache"); };
  auto file = [dir] { return dir() + "/kubelet"; };
  return {
      .name = "Kubernetes binary cache",
      .prepare = [dir] { fs::create_directories(dir()); },
      .begin =
          [dir] {
            std::string src = dir() + "-src";
            fs::create_directories(src);
            WriteBytes(src + "/kubelet", std::string(30000, 'K'));
            auto [tar, err] = base::Command("tar", {"-C", src, "-cf", "-", "kubelet"}).Output();
            return [dir, tar] {
              auto body = httpclient::StringBody(tar);
              (void)osmason::init::kubernetes::cacheFromArchive(*body, dir());
            };
          },
      .read = [file]() -> base::Result<std::string> {
        auto data = ReadBytes(file());
        return data ? std::to_string(data->size()) : std::string("<absent>");
      },
      .files = [file] { return std::vector<std::string>{file()}; },
  };
}

void PrintTo(const StateWrite& w, std::ostream* os) { *os << w.name; }

std::string Show(const State& s) {
  std::string out;
  for (const std::string& item : s) out += item.substr(0, 300) + (item.size() > 300 ? "...\n" : "\n");
  return out.substr(0, 3000);
}

class CrashSafety : public ::testing::TestWithParam<StateWrite> {};

TEST_P(CrashSafety, KilledWriterLeavesOldOrNewState) {
  const StateWrite& w = GetParam();
  Machine machine;
  platform::testing::TempDir snapshots;
  const std::string before_dir = snapshots.path() + "/before";
  // Killed children never remove their temporary folders: they make them in here.
  platform::testing::ScopedEnv tmp;
  fs::create_directories(snapshots.path() + "/tmp");
  tmp.Set("TMPDIR", snapshots.path() + "/tmp");

  auto state = [&] { return w.state ? w.state() : FilesState(w.files()); };
  auto acceptable = [&](const State& b, const State& s, const State& a) {
    return w.acceptable ? w.acceptable(b, s, a) : EachOldOrNew(b, s, a);
  };

  // The old state, as a start that goes as far as the write leaves it (starting may rewrite files).
  ASSERT_TRUE(InChild([&]() -> base::Result<std::string> {
                w.prepare();
                return std::string();
              }).ok());
  ASSERT_TRUE(InChild([&]() -> base::Result<std::string> {
                (void)w.begin();
                return std::string();
              }).ok());
  machine.Save(before_dir);
  const State before = state();
  auto read_before = InChild(w.read);
  ASSERT_TRUE(read_before.ok()) << read_before.error().Message();
  machine.Restore(before_dir);

  // The write left alone: its stops and the new state.
  const size_t stops = TracedWrite(w.begin, SIZE_MAX);
  ASSERT_GT(stops, 0u);
  const State after = state();
  ASSERT_NE(after, before) << "the write changed nothing";
  auto read_after = InChild(w.read);
  ASSERT_TRUE(read_after.ok()) << read_after.error().Message();

  std::set<State> read_states{before, after};
  for (size_t k = 1; k <= stops; ++k) {
    machine.Restore(before_dir);
    TracedWrite(w.begin, k);
    const State seen = state();
    ASSERT_TRUE(acceptable(before, seen, after)) << "killed at stop " << k << " of " << stops << ", the files hold:\n"
                                                 << Show(seen);
    // The reader depends on the files only: each distinct state is read once.
    if (!read_states.insert(seen).second) continue;
    auto read = InChild(w.read);
    ASSERT_TRUE(read.ok()) << "killed at stop " << k << ": " << read.error().Message();
    if (!w.acceptable) {
      EXPECT_TRUE(EachOldOrNew(Lines(*read_before), Lines(*read), Lines(*read_after)))
          << "killed at stop " << k << ", the next start read:\n" << *read;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StateFiles, CrashSafety,
                         ::testing::Values(SettingsStore(), CommandLineConfig(), ResetJournal(), AnonymousID(),
                                           RegistryHive(), LogRotation(), CloudSettingsCache(), SyncScanCache(),
                                           SyncArchive(),
                                           UsageEventCache(), ReportCache(), FeatureOverrides(), DataDiskCreation(),
                                           DataDiskCompaction(), DataDiskIdentifier(), VMDataDisk(), VMLinkGateway(),
                                           ChildProcessRecord(), LockedDirectories(), WasmShims(),
                                           KubernetesBinaryCache()),
                         [](const auto& info) {
                           std::string n;
                           for (char c : info.param.name) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

}  // namespace
}  // namespace norvak
