#include "worktable/pkg/devenvs/devenvs.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "base/json.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/env.h"
#include "platform/filepath.h"
#include "worktable/client/stringid/stringid.h"
#include "worktable/pkg/naming/naming.h"

namespace norvak::worktable::devenvs {

namespace {

base::Error workingDirNotSet() { return base::Error::New(std::string(kWorkingDirNotSet)); }

// The sub-folder as a relative path that stays beneath the folder it is joined to.
std::string beneath(std::string_view sub) {
  std::string cleaned = platform::Clean("/" + std::string(sub));
  return cleaned == "/" ? std::string() : cleaned.substr(1);
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string ID::String() const { return base::ToLower(base::TrimSpace(value)); }


std::string DevEnv::VolumeName() const { return "volume-" + Name; }

std::string DevEnv::IDEVolume() const { return "vsCodeServerVolume-" + Name; }

engineclient::api::types::mount::Mount DevEnv::SourceMount() const {
  engineclient::api::types::mount::Mount m;
  m.Type = HostDir.empty() ? "volume" : "bind";
  m.Source = HostDir.empty() ? VolumeName() : HostDir;
  m.Target = std::string(kCodeFolder);
  return m;
}

base::Result<std::string> DevEnv::RepositoryWorkingDir() const {
  if (!HostDir.empty()) return HostDir;
  if (WorkingDir.empty()) return workingDirNotSet();
  return platform::Join(WorkingDir, "repository");
}

base::Result<std::string> DevEnv::ProjectPathHost() const {
  auto repo = RepositoryWorkingDir();
  if (!repo) return repo.error();
  return platform::Join(*repo, beneath(SubDirectory));
}

std::string DevEnv::ProjectPathContainer() const {
  std::string sub = beneath(SubDirectory);
  return sub.empty() ? std::string(kCodeFolder) : std::string(kCodeFolder) + "/" + sub;
}

base::Result<std::string> DevEnv::ProjectComposeFilePath() const {
  auto project = ProjectPathHost();
  if (!project) return project.error();
  return platform::Join(*project, "compose-dev.yaml");
}

base::Result<std::string> DevEnv::WorkComposeFilePath() const {
  if (WorkingDir.empty()) return workingDirNotSet();
  return platform::Join(WorkingDir, "compose-dev.yaml");
}

base::Result<std::vector<std::string>> DevEnv::ComposeFiles() const {
  auto project = ProjectPathHost();
  if (!project) return project.error();
  std::vector<std::string> files;
  static const std::vector<std::vector<const char*>> kinds = {
      {"compose.yaml", "compose.yml", "norvak-compose.yml", "norvak-compose.yaml"},
      {"compose.override.yml", "compose.override.yaml", "norvak-compose.override.yml", "norvak-compose.override.yaml"}};
  for (const auto& group : kinds) {
    for (const char* name : group) {
      std::string path = platform::Join(*project, name);
      if (exists(path)) {
        files.push_back(path);
        break;
      }
    }
  }
  std::string dev = platform::Join(*project, "compose-dev.yaml");
  if (exists(dev)) files.push_back(dev);
  return files;
}

DevEnv NewEnv(std::string_view name, std::string_view source) {
  DevEnv env;
  env.ID.value = stringid::GenerateRandomID();
  env.Name = naming::Safe(name);
  env.Source = std::string(source);
  env.Labels = {std::string(kLabel)};
  env.CreationDate = LocalRFC3339Now();
  return env;
}

std::map<std::string, std::string> SliceToLabelMap(const std::vector<std::string>& labels) {
  std::map<std::string, std::string> out;
  for (const auto& label : labels) {
    size_t eq = label.find('=');
    if (eq == std::string::npos) {
      out[label] = "";
    } else {
      out[label.substr(0, eq)] = label.substr(eq + 1);
    }
  }
  return out;
}

const std::map<std::string, std::string>& BaseImages() {
  static const base::NoDestructor<std::map<std::string, std::string>> images(std::map<std::string, std::string>{
      {"C", "norvak/dev-environments-go:stable-1"},
      {"Go", "norvak/dev-environments-go:stable-1"},
      {"JavaScript", "norvak/dev-environments-javascript:stable-1"},
      {"TypeScript", "norvak/dev-environments-javascript:stable-1"},
      {"Java", "norvak/dev-environments-java:stable-1"},
  });
  return *images;
}

std::string FormatRFC3339InZone(int64_t unixSeconds, int offsetSeconds) {
  time_t shifted = static_cast<time_t>(unixSeconds + offsetSeconds);
  std::tm tm{};
  ::gmtime_r(&shifted, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (offsetSeconds == 0) return out + "Z";
  int minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + buf;
}

int LocalZoneOffset(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

std::string LocalRFC3339Now() {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  return FormatRFC3339InZone(now, LocalZoneOffset(now));
}

base::Result<std::string> EnvironmentsFolder() {
  // The user's profile folder is HOME on this machine, as for the rest of the product, so a test
  // that moves it moves the environments too.
  if (auto home = platform::LookupEnv("HOME"); home && !home->empty()) return *home + "/.norvak/devenvironments";
  auto home = platform::CurrentUserHome();
  if (!home) return home.error();
  return *home + "/.norvak/devenvironments";
}

}  // namespace norvak::worktable::devenvs

namespace norvak::base::json {

// Always HTML-escaped: identifiers have been written as a marshaller of their own writes, whose
// text keeps its escapes whatever the writer chooses, and stored files and peers hold that form.
Error Codec<worktable::devenvs::ID>::Encode(const worktable::devenvs::ID& id, Writer& w) {
  detail::AppendString(w.out(), id.value, true);
  return {};
}

Error Codec<worktable::devenvs::ID>::Decode(std::string_view data, worktable::devenvs::ID& id) {
  return Unmarshal(data, id.value);
}

}  // namespace norvak::base::json
