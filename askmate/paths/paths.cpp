/*
 * Keeps the process's one location in an optional behind a mutex, which Init fills before it
 * changes the working directory and CurrentLocation reads, taking an empty optional as a missing
 * Init.
 */
#include "askmate/paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "common/pkg/logger/logger.h"
#include "platform/env.h"
#include "platform/filepath.h"

namespace norvak::askmate::paths {

namespace {

std::mutex mu;
std::optional<Location> location;

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("paths");
  return l;
}

}  // namespace

void Init(Location l) {
  {
    std::lock_guard g(mu);
    location = l;
  }
  if (l == Location::kVM) {
    if (::chdir("/") != 0) log().Fatal(base::Wrap(base::Errno(errno), "chdir /"));
    return;
  }
  const std::string appData = platform::Getenv("APPDATA");
  // DEVHOME alone moves nothing: with APPDATA empty the location is stored but the working
  // directory stays as it was.
  if (appData.empty()) return;
  const std::string devhome = platform::Getenv("DEVHOME");
  // DEVHOME wins when both are set: APPDATA=/a with DEVHOME=/d gives /d/Roaming/Norvak, APPDATA=/a
  // alone gives /a/Norvak.
  const std::string dir = devhome.empty() ? platform::Join(appData, "Norvak") : platform::Join(devhome, "Roaming", "Norvak");
  if (auto err = platform::MkdirAll(dir, 0755)) log().Fatal(base::Wrap(err, "creating " + dir));
  if (::chdir(dir.c_str()) != 0) log().Fatal(base::Wrap(base::Errno(errno), "chdir " + dir));
}

Location CurrentLocation() {
  std::lock_guard g(mu);
  if (!location) {
    log().Fatal(
        "paths have been accessed before the paths.Init(...) has been called. Decide which paths you want, and call "
        "paths.Init() from main()");
  }
  return *location;
}

}  // namespace norvak::askmate::paths
