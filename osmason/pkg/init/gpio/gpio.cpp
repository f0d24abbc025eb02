/*
 * Ends a service with a power-off request when a line of the PL061 GPIO controller changes level,
 * and runs the console script. The controller is looked for while the service starts, but its
 * lines are opened only when the returned run function is called. Their descriptors then pass to
 * WatchLines, which polls each in one shared group, so that an edge on one line ends the wait on
 * the others.
 */
#include "osmason/pkg/init/gpio/gpio.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "base/process.h"
#include "base/sync.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::gpio {

const base::Error ErrPoweroffRequested = base::Error::New("poweroff requested");
const base::Error ErrPL061NotFound = base::Error::New("PL061 not found");

namespace {

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("gpio"));
  return *log;
}

}  // namespace

base::Result<bool> isPL061GPIO(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", path, errno);
  gpiochip_info info{};
  int rc = ::ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info);
  int e = errno;
  ::close(fd);
  if (rc != 0) return base::Errorf("%s: GPIO_GET_CHIPINFO_IOCTL: %v", path, base::Errno(e));
  // The label is a fixed-size array, so the search is given its full size and does not rely on a
  // terminating NUL. The match is a case-sensitive substring: "9030000.pl061" counts.
  return std::string_view(info.label, sizeof(info.label)).find("pl061") != std::string_view::npos;
}

base::Result<std::string> findPL061GPIO(const std::string& dev) {
  DIR* d = ::opendir(dev.c_str());
  if (!d) return base::PathErrno("open", dev, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with("gpiochip")) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& n : names) {
    std::string path = dev + "/" + n;
    auto is = isPL061GPIO(path);
    // A chip that cannot be queried ends the search with its error, even if a later one would
    // match.
    if (!is) return base::Errorf("checking %s: %w", path, is.error());
    if (*is) return path;
  }
  return ErrPL061NotFound;
}

base::Result<int> getGPIOLineEvent(const std::string& path, int line) {
  int chip = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (chip < 0) return base::PathErrno("open", path, errno);
  gpioevent_request req{};
  req.lineoffset = static_cast<uint32_t>(line);
  req.handleflags = GPIOHANDLE_REQUEST_INPUT;
  req.eventflags = GPIOEVENT_REQUEST_BOTH_EDGES;
  std::strncpy(req.consumer_label, "gpiomon", sizeof(req.consumer_label));
  int rc = ::ioctl(chip, GPIO_GET_LINEEVENT_IOCTL, &req);
  int e = errno;
  ::close(chip);
  if (rc != 0) return base::Errorf("GPIO_GET_LINEEVENT_IOCTL: %v", base::Errno(e));
  if (req.fd == 0) return base::Error::New("GPIO_GET_LINEEVENT_IOCTL: no file descriptor");
  return req.fd;
}

base::Error WatchLines(const base::Context& ctx, std::vector<int> fds) {
  base::ErrGroup group(ctx);
  for (size_t line = 0; line < fds.size(); ++line) {
    group.Go([&group, &fds, line]() -> base::Error {
      const base::Context& c = group.context();
      int fd = fds[line];
      // The reader waits for one 16-byte event record or the group's end; its contents
      // do not matter.
      pollfd p[2] = {{fd, POLLIN, 0}, {c.DoneFd(), POLLIN, 0}};
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      bool edge = false;
      // The context is tested before the read and again after it, so an edge that coincides with a
      // stop is not reported as a power-off. A hang-up without data makes read return 0, and the
      // line then ends without an error.
      if (!c.IsDone() && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        char record[16];
        edge = ::read(fd, record, sizeof(record)) > 0;
      }
      if (edge && !c.IsDone()) {
        Log().Infof("line %d poweroff requested", static_cast<int>(line));
        return ErrPoweroffRequested;
      }
      return {};
    });
  }
  base::Error err = group.Wait();
  // Closed only after Wait: a thread still polling could otherwise hold a number the system has
  // since given to another file.
  for (int fd : fds) ::close(fd);
  return err;
}

services::InitResult startGPIOShutdownWatcher(const base::Context&, const std::string& dev) {
  auto path = findPL061GPIO(dev);
  if (!path) {
    if (path.error() == ErrPL061NotFound) {
      Log().Info("no PL061 controller found");
      return {};
    }
    return {nullptr, path.error()};
  }
  std::string chip = *path;
  return {[chip](const base::Context& ctx) -> base::Error {
            Log().Info("waiting for poweroff request");
            std::vector<int> fds;
            for (int line = 0; line < kLines; ++line) {
              auto fd = getGPIOLineEvent(chip, line);
              if (!fd) {
                for (int f : fds) ::close(f);
                return base::Errorf("line %d: %w", line, fd.error());
              }
              fds.push_back(*fd);
            }
            return WatchLines(ctx, std::move(fds));
          },
          {}};
}

services::InitResult startGetty(const base::Context& ctx, const std::string& script) {
  if (::access(script.c_str(), F_OK) != 0) return {};
  // The shell reads the script as its argument, so the file needs no execute permission, which
  // fits the check above for mere existence.
  base::Command cmd(ctx, "/bin/sh", {script});
  cmd.Env = std::vector<std::string>{"INITGETTY=true", "INSECURE=true"};
  cmd.Stdout = base::Stdio::Inherit();
  cmd.Stderr = base::Stdio::Inherit();
  return {nullptr, cmd.Run()};
}

}  // namespace norvak::osmason::init::gpio
