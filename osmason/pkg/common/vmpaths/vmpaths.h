// The Linux programs' table of socket paths (init, the lifecycle server, kindling and
// guestlink), the shortening of socket paths past the kernel's limit, and the crash test of
// the lifecycle server.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace norvak::osmason::common::vmpaths {

enum Mode : int { ModeHost = 1, ModeVM = 2, ModeWSLDistro = 3, ModeIntegrationTests = 4 };

inline constexpr std::string_view kGuestServices = "/run/guest-services";
inline constexpr std::string_view kHostServices = "/run/host-services";

// The user's WSL distribution name: WSL_DISTRO_NAME unless unset or holding "e2e".
std::string DistroName(const char* wsl_distro_name);

// The folders the guest and host services' sockets lie in for the mode (in mode 3 the
// distribution's shared folders).
std::string GuestServicesDir(Mode m, const std::string& distro);
std::string HostServicesDir(Mode m, const std::string& distro);

// A guest service's socket ("lifecycle-server.sock", "stats.sock", "container-filesystem.sock",
// "image-inspector.sock", "jfs.sock").
std::string GuestServiceSocket(Mode m, const std::string& distro, std::string_view name);
// The backend's socket as the VM sees it.
std::string BackendSocket(Mode m, const std::string& distro);
// The system telemetry socket of a host-socket set whose Unix folder is unix_dir.
std::string OTelSystemTelemetrySocket(Mode m, const std::string& unix_dir);

// A path the kernel can bind: unchanged below 108 bytes, else its form relative to cwd when
// that is shorter; else "absolute and relative socket path %s longer than %d characters".
base::Result<std::string> ShortenUnixSocketPath(const std::string& path, const std::string& cwd);

// Whether an error is a crash rather than an ordinary stop: not for none, a cancellation, or
// a child ended by SIGINT, SIGKILL or SIGTERM.
bool HasCrashed(const base::Error& err);

}  // namespace norvak::osmason::common::vmpaths
