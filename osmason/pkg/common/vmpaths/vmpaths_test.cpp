/*
 * Checks the socket paths chosen per mode, the shortening at the kernel's limit, and which errors
 * count as crashes. The path and crash cases work on plain values, while the shortening case makes
 * a real folder under the temporary directory, because the working directory it passes must exist
 * to be resolved.
 */
#include "osmason/pkg/common/vmpaths/vmpaths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "base/context.h"
#include "base/process.h"

namespace norvak::osmason::common::vmpaths {
namespace {

namespace fs = std::filesystem;

TEST(SocketPaths, PerMode) {
  EXPECT_EQ("/run/guest-services/lifecycle-server.sock", GuestServiceSocket(ModeVM, "", "lifecycle-server.sock"));
  EXPECT_EQ("/run/host-services/backend.sock", BackendSocket(ModeVM, ""));
  EXPECT_EQ("/mnt/host/wsl/Ubuntu/shared-sockets/host-services/backend.sock",
            BackendSocket(ModeWSLDistro, DistroName("Ubuntu")));
  // A name holding "e2e" is replaced before the path is built, so the default distribution's
  // folder is expected.
  EXPECT_EQ("/mnt/host/wsl/norvak-desktop/shared-sockets/guest-services/jfs.sock",
            GuestServiceSocket(ModeWSLDistro, DistroName("my-e2e-distro"), "jfs.sock"));
  EXPECT_EQ("norvak-desktop", DistroName(nullptr));
  EXPECT_EQ("/tmp/s/system-telemetry.otlp.grpc.sock", OTelSystemTelemetrySocket(ModeHost, "/tmp/s"));
  EXPECT_EQ("/run/host-services/system-telemetry.otlp.grpc.sock", OTelSystemTelemetrySocket(ModeWSLDistro, "/tmp/s"));
}

TEST(SocketPaths, ShortenedPastTheKernelsLimit) {
  // The process id keeps test runs that overlap out of each other's folder.
  fs::path base = fs::temp_directory_path() / ("vmpaths-" + std::to_string(::getpid()));
  std::string deep = (base / std::string(120, 'd')).string();
  fs::create_directories(deep);
  // One slash and 106 letters make 107 characters, the longest path returned unchanged.
  std::string at107 = "/" + std::string(106, 'a');
  EXPECT_EQ(at107, *ShortenUnixSocketPath(at107, "/"));
  auto rel = ShortenUnixSocketPath(deep + "/x.sock", deep);
  ASSERT_TRUE(rel.ok()) << rel.error().Message();
  EXPECT_EQ("x.sock", *rel);
  // The file name alone has 110 characters, so even the form relative to its own folder is too
  // long.
  auto too_long = ShortenUnixSocketPath(deep + "/" + std::string(110, 's'), deep);
  EXPECT_EQ("absolute and relative socket path " + std::string(110, 's') + " longer than 107 characters",
            too_long.error().Message());
  fs::remove_all(base);
}

TEST(Crash, OrdinaryStopsAreNotCrashes) {
  // Builds the error of an ended child without starting one; a signal of 0 stands for a child that
  // exited by itself.
  auto exited = [](int code, int sig) {
    auto e = std::make_shared<base::ExitError>();
    e->exit_code = code;
    e->signal = sig;
    return base::Error(e);
  };
  EXPECT_FALSE(HasCrashed({}));
  EXPECT_FALSE(HasCrashed(base::Wrap(base::ErrCanceled, "running")));
  EXPECT_FALSE(HasCrashed(exited(-1, SIGTERM)));
  // The wrapped error shows that the signal is found through the added context too.
  EXPECT_FALSE(HasCrashed(base::Wrap(exited(-1, SIGKILL), "engine")));
  EXPECT_TRUE(HasCrashed(exited(1, 0)));
  EXPECT_TRUE(HasCrashed(exited(-1, SIGSEGV)));
  EXPECT_TRUE(HasCrashed(base::Error::New("boom")));
}

}  // namespace
}  // namespace norvak::osmason::common::vmpaths
