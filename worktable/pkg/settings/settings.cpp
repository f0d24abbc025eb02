/*
 * Keeps one preference as JSON in a folder that NewSettings settles before it builds the store.
 * Load and Save share a mutex, so within one store object a read and a replacement take turns.
 * Load passes the text it read to Decode, which keeps no state and so also serves callers that
 * hold the bytes themselves.
 */
#include "worktable/pkg/settings/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "base/json.h"
#include "platform/atomicwriter.h"
#include "worktable/pkg/devenvs/devenvs.h"

namespace norvak::worktable::settings {

namespace {

// The folder also holds the environments' records, which may carry tokens: the user's alone.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

class settingsStore : public Store {
 public:
  explicit settingsStore(std::string path) : path_(std::move(path)) {}

  base::Result<Settings> Load() override {
    std::lock_guard lock(mutex_);
    const std::string file = path_ + "/" + kFile;
    struct stat st;
    // Only a missing file is created. After another stat failure the read below reports what it
    // meets, and a file that exists is left as it is even when Decode rejects it.
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
      std::error_code ec;
      std::filesystem::create_directories(path_, ec);
      if (ec) return base::Error::New("mkdir " + path_ + ": " + ec.message());
      ::chmod(path_.c_str(), kFolderMode);
      if (base::Error err = platform::atomicwriter::WriteFile(file, "{}", kFileMode)) return err;
    }
    auto data = base::ReadFile(file);
    if (!data) return data.error();
    return Decode(*data);
  }

  base::Error Save(const Settings& s) override {
    std::lock_guard lock(mutex_);
    // Encoding comes before the write, so a failure here leaves the old file in place.
    auto data = base::json::Marshal(s);
    if (!data) return data.error();
    return platform::atomicwriter::WriteFile(path_ + "/" + kFile, *data, kFileMode);
  }

 private:
  std::string path_;
  std::mutex mutex_;
};

}  // namespace

Option WithPath(std::string path) {
  return [path = std::move(path)](std::string& p) {
    // The path is replaced outright, so the later of two such options wins.
    p = path;
    return base::Error{};
  };
}

base::Result<std::unique_ptr<Store>> NewSettings(std::vector<Option> options) {
  auto path = devenvs::EnvironmentsFolder();
  if (!path) return path.error();
  for (const auto& opt : options) {
    if (base::Error err = opt(*path)) return err;
  }
  return std::unique_ptr<Store>(std::make_unique<settingsStore>(std::move(*path)));
}

base::Result<Settings> Decode(std::string_view data) {
  Settings s;
  if (base::Error err = base::json::Unmarshal(data, s)) return err;
  return s;
}

}  // namespace norvak::worktable::settings
