/*
 * Keeps the environment records as one JSON array in a file, and beside it a folder per
 * environment with its log. Each operation on the records takes the mutex, loads the whole list,
 * works on its own copy and, if it changes something, writes the whole list back through flush.
 * load creates the file when it is missing and reuses the last decoded list while the file's bytes
 * stay the same. The mutex orders calls on one store object; it does not order two objects or
 * processes on the same folder.
 */
#include "worktable/pkg/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "platform/atomicwriter.h"

namespace norvak::worktable::store {

namespace {

namespace fs = std::filesystem;
using devenvs::DevEnv;

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("store");
  return l;
}

// Records may carry repository addresses with tokens: the store's files are the user's alone.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

// Accepts a leading slash, or a drive letter, a colon and a separator: "C:\src" and "C:/src" pass,
// "C:src" and "src" do not.
bool isAbsoluteHostPath(const std::string& p) {
  if (base::HasPrefix(p, "/")) return true;
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

// An environment's folder is named by its record: a name that is not one plain path element
// would lead out of the store's folder.
base::Error checkFolderName(const std::string& name) {
  if (name.empty()) return ErrEnvironmentNameEmpty;
  // The explicit length of 3 keeps the NUL in the set. A name holding a NUL would be cut short
  // where the path is passed on as a C string.
  if (name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return base::Error::New("environment name " + base::Quote(name) + " is not a folder name");
  }
  return {};
}

// Owns the descriptor it is given and closes it once, in Close or else in the destructor.
class fileLog : public LogWriter {
 public:
  explicit fileLog(int fd) : fd_(fd) {}
  ~fileLog() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Result<size_t> Write(std::string_view bytes) override {
    size_t done = 0;
    // write may take only part of the bytes, so the loop goes on from where it stopped and repeats
    // a call that a signal interrupted.
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errno(errno);
      done += static_cast<size_t>(n);
    }
    return done;
  }
  base::Error Close() override {
    // The member is cleared before the close, so a second Close or the destructor cannot close a
    // number the system has since given to another file.
    int fd = fd_;
    fd_ = -1;
    return fd >= 0 && ::close(fd) != 0 ? base::Errno(errno) : base::Error{};
  }

 private:
  int fd_;
};

// The private helpers expect the mutex to be held already. It is not recursive, so a method that
// holds it must call those helpers and not another locking method.
class store : public Store {
 public:
  explicit store(std::string path) : storePath_(std::move(path)) {}

  std::string Path() const override { return storePath_; }

  base::Error Add(const DevEnv& env) override {
    if (env.Name.empty()) return ErrEnvironmentNameEmpty;
    std::lock_guard lock(mutex_);
    auto envs = load();
    if (!envs) return envs.error();
    for (const auto& e : *envs) {
      // Names are compared without regard to case: "Demo" is refused when "demo" exists.
      if (base::EqualFold(e.Name, env.Name)) return ErrEnvironmentAlreadyExists;
    }
    // The folder and log come before the record, so a bad name or a failed creation leaves the
    // list unchanged.
    auto logFile = openLogFile(env);
    if (!logFile) return base::Wrap(logFile.error(), "creating log file");
    (*logFile)->Close().IgnoreError();  // only its creation mattered
    // The newest environment goes first, and List returns that order.
    envs->insert(envs->begin(), env);
    return flush(*envs);
  }

  base::Result<DevEnv> GetByID(const devenvs::ID& id) override {
    std::lock_guard lock(mutex_);
    auto envs = load();
    if (!envs) return envs.error();
    for (const auto& e : *envs) {
      if (e.ID.String() == id.String()) return e;
    }
    return ErrNotFound;
  }

  base::Result<DevEnv> GetByName(std::string_view name) override {
    std::lock_guard lock(mutex_);
    auto envs = load();
    if (!envs) return envs.error();
    for (const auto& e : *envs) {
      if (base::EqualFold(e.Name, name)) return e;
    }
    return ErrNotFound;
  }

  base::Result<std::vector<DevEnv>> List() override {
    std::lock_guard lock(mutex_);
    return load();
  }

  base::Result<std::unique_ptr<LogWriter>> OpenLogFile(const DevEnv& env) override {
    std::lock_guard lock(mutex_);
    return openLogFile(env);
  }

  base::Error Remove(const DevEnv& env) override {
    std::lock_guard lock(mutex_);
    auto envs = load();
    if (!envs) return envs.error();
    for (auto it = envs->begin(); it != envs->end(); ++it) {
      // An ID that is not on the list is no error; the steps below still run.
      if (it->ID.value == env.ID.value) {
        envs->erase(it);
        break;
      }
    }
    std::error_code ec;
    // The name must pass before remove_all sees it: ".." would delete the parent of the store's
    // folder, and an empty name the store's folder itself. A failure here is logged and does not
    // keep the record from being removed.
    if (base::Error bad = checkFolderName(env.Name)) {
      log().Warnf("Could not remove state for devenv %s", bad.Message());
    } else if (fs::remove_all(fs::path(storePath_) / env.Name, ec); ec) {
      log().Warnf("Could not remove state for devenv %s", ec.message());
    }
    return flush(*envs);
  }

  base::Error Update(const DevEnv& env) override {
    // The stored record is overwritten in place, so it keeps its position in the list.
    return UpdateFunc(env.ID, [&env](DevEnv& stored) {
      stored = env;
      return base::Error{};
    });
  }

  base::Error UpdateFunc(const devenvs::ID& id, const std::function<base::Error(DevEnv&)>& change) override {
    std::lock_guard lock(mutex_);
    auto envs = load();
    if (!envs) return envs.error();
    for (auto& e : *envs) {
      if (e.ID.String() != id.String()) continue;
      // change runs with the mutex held, so it must not call back into this store. When it fails,
      // the edited copy is dropped and neither the file nor the cached list has changed.
      if (base::Error err = change(e)) return err;
      return flush(*envs);
    }
    return ErrNotFound;
  }

 private:
  std::string dataFile() const { return storePath_ + "/" + kDataFile; }

  base::Error init() {
    struct stat st;
    if (::stat(dataFile().c_str(), &st) == 0) return {};
    // Only a missing file leads to a new, empty list. Any other failure is returned, so that a
    // file that cannot be examined is not overwritten.
    if (errno != ENOENT) return base::Wrap(base::Errno(errno), "initializing store");
    std::error_code ec;
    fs::create_directories(storePath_, ec);
    if (ec) return base::Error::New("mkdir " + storePath_ + ": " + ec.message());
    ::chmod(storePath_.c_str(), kFolderMode);
    return platform::atomicwriter::WriteFile(dataFile(), "[]", kFileMode);
  }

  base::Result<std::vector<DevEnv>> load() {
    if (base::Error err = init()) return err;
    auto data = base::ReadFile(dataFile());
    if (!data) return data.error();
    // A bare null is repaired on disk at once and read as no environments.
    if (base::TrimSpace(*data) == "null") {
      log().Warnf("Corrupted devenv store file, replacing 'null' by empty list");
      base::Error err = platform::atomicwriter::WriteFile(dataFile(), "[]", kFileMode);
      if (err) return err;
      return std::vector<DevEnv>{};
    }
    // The cached list is returned as a copy, so callers may change theirs freely.
    if (decoded_ && decoded_->text == *data) return decoded_->envs;
    auto envs = DecodeData(*data);
    if (!envs) return envs.error();
    // The list is cached as DecodeData leaves it, with the host paths already moved.
    decoded_ = decoded{std::move(*data), *envs};
    return envs;
  }

  base::Error flush(const std::vector<DevEnv>& envs) {
    auto data = base::json::Marshal(envs);
    if (!data) return data.error();
    // Dropped before the write, so the next load decodes what is really on disk, whether or not
    // the write succeeded.
    decoded_.reset();
    return platform::atomicwriter::WriteFile(dataFile(), *data, kFileMode);
  }

  base::Result<std::unique_ptr<LogWriter>> openLogFile(const DevEnv& env) {
    if (base::Error err = init()) return err;
    if (base::Error err = checkFolderName(env.Name)) return err;
    const std::string folder = storePath_ + "/" + env.Name;
    // A folder that already exists is fine, as the log may be opened many times.
    if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) return base::Errno(errno);
    const std::string path = folder + "/" + kLogFile;
    // O_APPEND adds to an earlier log, O_CLOEXEC keeps the descriptor out of programs started
    // later, and O_NOFOLLOW refuses a symbolic link in the log's place.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd < 0) return base::Wrap(base::Errno(errno), "open " + path);
    return std::unique_ptr<LogWriter>(std::make_unique<fileLog>(fd));
  }

  // The records last decoded and the file's bytes they came from. Lists are asked for far more
  // often than records change, and decoding is most of a list's cost; the bytes, not the file's
  // times or inode, say whether the file is unchanged, since anyone may write it within one tick
  // of the clock and a rename may bring an inode number back.
  struct decoded {
    // The exact bytes that envs was decoded from; the two are set together.
    std::string text;
    std::vector<DevEnv> envs;
  };

  std::string storePath_;
  std::mutex mutex_;
  std::optional<decoded> decoded_;
};

}  // namespace

Option WithStorePath(std::string path) {
  return [path = std::move(path)](std::string& storePath) {
    storePath = path;
    return base::Error{};
  };
}

base::Result<std::unique_ptr<Store>> NewStore(std::vector<Option> options) {
  auto path = devenvs::EnvironmentsFolder();
  if (!path) return path.error();
  for (const auto& opt : options) {
    // The first option that fails ends the construction, and no store is made.
    if (base::Error err = opt(*path)) return err;
  }
  return std::unique_ptr<Store>(std::make_unique<store>(std::move(*path)));
}

base::Result<std::vector<DevEnv>> DecodeData(std::string_view data) {
  std::vector<DevEnv> envs;
  if (base::Error err = base::json::Unmarshal(data, envs)) return err;
  for (auto& e : envs) {
    // A host path found in Repository moves to HostDir: "/src/app" with an empty HostDir becomes
    // HostDir "/src/app" and an empty Repository. A record that already has a HostDir is left
    // alone. The file itself changes with the next flush.
    if (e.HostDir.empty() && isAbsoluteHostPath(e.Repository)) {
      e.HostDir = e.Repository;
      e.Repository.clear();
    }
  }
  return envs;
}

}  // namespace norvak::worktable::store
