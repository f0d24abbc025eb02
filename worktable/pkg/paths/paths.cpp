#include "worktable/pkg/paths/paths.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "worktable/pkg/devenvs/devenvs.h"

namespace norvak::worktable::paths {

namespace {

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("paths");
  return l;
}

}  // namespace

base::Result<std::string> NorvakDevEnvironmentsFolder() { return devenvs::EnvironmentsFolder(); }

std::string DesktopEngineHost() {
  std::string pipe = "\\\\.\\pipe\\norvak_engine";
  for (auto& ch : pipe) {
    if (ch == '\\') ch = '/';
  }
  return "npipe://" + pipe;
}

base::Error SetDesktopEngineNorvakHost() {
  if (const char* host = std::getenv("NORVAK_HOST"); host && *host) return {};
  const std::string host = DesktopEngineHost();
  if (::setenv("NORVAK_HOST", host.c_str(), 1) != 0) return base::Errno(errno).Wrap("setting NORVAK_HOST");
  log().Infof("NORVAK_HOST=%s", host);
  return {};
}

base::Error SetBinaryResourcesPath(const std::string& programPath) {
  std::error_code ec;
  const auto exe = std::filesystem::absolute(programPath, ec);
  if (ec || programPath.empty()) return base::Errorf("finding the executable: %s", ec.message());
  const std::string bin = (exe.parent_path() / "bin").string();
  const char* old = std::getenv("PATH");
  const std::string path = old ? old : "";
  if (path.find(bin) != std::string::npos) return {};
  // The host's list separator: the tools beside the program come first.
  const std::string next = bin + ":" + path;
  if (::setenv("PATH", next.c_str(), 1) != 0) return base::Errno(errno).Wrap("setting PATH");
  log().Infof("setting PATH=%s", next);
  return {};
}

}  // namespace norvak::worktable::paths
