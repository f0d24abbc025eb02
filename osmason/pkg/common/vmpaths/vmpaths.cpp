/*
 * Builds socket paths from the mode and the distribution name, fits long socket paths into the
 * kernel's limit, and tells crashes from ordinary stops. The socket functions only join text and
 * touch no file, while the shortening reads the file system to resolve links.
 */
#include "osmason/pkg/common/vmpaths/vmpaths.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/context.h"
#include "base/format.h"
#include "base/process.h"

namespace norvak::osmason::common::vmpaths {

namespace fs = std::filesystem;

std::string DistroName(const char* env) {
  std::string v = env ? env : "";
  if (v.empty() || v.find("e2e") != std::string::npos) return "norvak-desktop";
  return v;
}

std::string GuestServicesDir(Mode m, const std::string& distro) {
  if (m == ModeWSLDistro) return "/mnt/host/wsl/" + distro + "/shared-sockets/guest-services";
  return std::string(kGuestServices);
}

std::string HostServicesDir(Mode m, const std::string& distro) {
  if (m == ModeWSLDistro) return "/mnt/host/wsl/" + distro + "/shared-sockets/host-services";
  return std::string(kHostServices);
}

std::string GuestServiceSocket(Mode m, const std::string& distro, std::string_view name) {
  return GuestServicesDir(m, distro) + "/" + std::string(name);
}

std::string BackendSocket(Mode m, const std::string& distro) { return HostServicesDir(m, distro) + "/backend.sock"; }

std::string OTelSystemTelemetrySocket(Mode m, const std::string& unix_dir) {
  // Mode 3 gets the fixed folder here, not the distribution's shared one that BackendSocket uses.
  if (m == ModeHost || m == ModeIntegrationTests) return unix_dir + "/system-telemetry.otlp.grpc.sock";
  return std::string(kHostServices) + "/system-telemetry.otlp.grpc.sock";
}

base::Result<std::string> ShortenUnixSocketPath(const std::string& path, const std::string& cwd) {
  // The size of sun_path on Linux, its terminating zero included, so 107 characters is the longest
  // path that passes.
  constexpr size_t kMax = 108;
  if (path.size() < kMax) return path;
  fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  struct stat st {};
  // canonical fails on a missing folder, so a folder that cannot be reached by stat is used as
  // given.
  if (::stat(dir.c_str(), &st) == 0) {
    dir = fs::canonical(dir, ec);
    if (ec) return base::Error::New(ec.message());
  }
  fs::path wd = fs::canonical(cwd, ec);
  if (ec) return base::Error::New(ec.message());
  // Both sides have their links resolved first, so the ".." steps climb real folders. Normalizing
  // drops the "." left when the two are the same folder, giving "x.sock" and not "./x.sock".
  std::string rel = (dir.lexically_relative(wd) / fs::path(path).filename()).lexically_normal().string();
  if (rel.size() < kMax) return rel;
  return base::Errorf("absolute and relative socket path %s longer than %d characters", rel, kMax - 1);
}

bool HasCrashed(const base::Error& err) {
  if (!err || base::Is(err, base::ErrCanceled)) return false;
  // Only the signal is looked at: a child that exits by itself counts as crashed, whatever its
  // code.
  if (auto* exit = base::As<base::ExitError>(err)) {
    if (exit->signal == SIGINT || exit->signal == SIGKILL || exit->signal == SIGTERM) return false;
  }
  return true;
}

}  // namespace norvak::osmason::common::vmpaths
