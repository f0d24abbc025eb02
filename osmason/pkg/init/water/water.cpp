/*
 * Opens the TUN/TAP clone device, binds the descriptor to an interface by ioctl and returns an
 * Interface that owns it. The order in New matters: TUNSETIFF comes first, because owner, group,
 * offloads and persistence act on the interface it binds. When a step after the open fails, the
 * descriptor is closed before the error is returned.
 */
#include "osmason/pkg/init/water/water.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"

namespace norvak::osmason::init::water {
namespace {

constexpr unsigned long kTUNSETIFF = 0x400454CA;
constexpr unsigned long kTUNSETPERSIST = 0x400454CB;
constexpr unsigned long kTUNSETOWNER = 0x400454CC;
constexpr unsigned long kTUNSETGROUP = 0x400454CE;
constexpr unsigned long kTUNSETOFFLOAD = 0x400454D0;
constexpr uint16_t kNoPI = 0x1000;
constexpr uint16_t kMultiQueue = 0x0100;
constexpr uint16_t kVnetHeader = 0x4000;
constexpr unsigned long kOffloadChecksum = 0x01, kOffloadTSO4 = 0x02, kOffloadTSO6 = 0x04;

base::Error IoctlError(int e) { return base::Wrap(base::Errno(e), "ioctl"); }

}  // namespace

base::Error Interface::Close() {
  // Only ErrClosed is dropped; another error of closing still reaches the caller.
  auto err = file_->Close();
  return base::Is(err, base::ErrClosed) ? base::Error{} : err;
}

std::string InterfaceRequest(const std::string& name, uint16_t flags) {
  std::string req(40, '\0');
  // At most 16 bytes are copied, so a long name cannot run into the flags at offset 16.
  std::memcpy(req.data(), name.data(), std::min<size_t>(name.size(), 16));
  std::memcpy(req.data() + 16, &flags, sizeof flags);
  return req;
}

base::Result<std::unique_ptr<Interface>> New(Config config) {
  // An unset type gives a TUN device with default parameters; Params the caller filled in are
  // dropped too.
  if (config.DeviceType == 0) config = Config{TUN, {}};
  if (config.DeviceType != TUN && config.DeviceType != TAP) return base::Error::New("unknown device type");
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", "/dev/net/tun", errno);
  auto file = std::make_unique<netconn::FdConn>(fd, netconn::Addr{"tun", "tun"}, netconn::Addr{"tun", "tun"});
  // Callers build the error from errno before this closes the file, so the close cannot overwrite
  // it.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<Interface>> {
    file->Close().IgnoreError();
    return err;
  };
  uint16_t flags = kNoPI | (config.DeviceType == TUN ? 0x0001 : 0x0002);
  if (config.Params.MultiQueue) flags |= kMultiQueue;
  if (config.Params.VnetHeader) flags |= kVnetHeader;
  std::string req = InterfaceRequest(config.Params.Name, flags);
  if (::ioctl(fd, kTUNSETIFF, req.data()) != 0) return fail(IoctlError(errno));
  // The kernel writes the name it chose back into the request: "tap%d" may return as "tap0".
  std::string name(req.data(), 16);
  name = name.substr(0, name.find('\0'));
  if (config.Params.Permissions) {
    if (::ioctl(fd, kTUNSETOWNER, static_cast<unsigned long>(config.Params.Permissions->Owner)) != 0) {
      return fail(base::Errorf("TUNSETOWNER: %v", IoctlError(errno)));
    }
    if (::ioctl(fd, kTUNSETGROUP, static_cast<unsigned long>(config.Params.Permissions->Group)) != 0) {
      return fail(base::Errorf("TUNSETGROUP: %v", IoctlError(errno)));
    }
  }
  // Segmentation offloads need the virtio-net header, which carries the segment size of a merged
  // packet.
  const unsigned long offload =
      config.Params.VnetHeader ? kOffloadChecksum | kOffloadTSO4 | kOffloadTSO6 : kOffloadChecksum;
  if (::ioctl(fd, kTUNSETOFFLOAD, offload) != 0) return fail(base::Errorf("TUNSETOFFLOAD: %v", IoctlError(errno)));
  if (::ioctl(fd, kTUNSETPERSIST, config.Params.Persist ? 1UL : 0UL) != 0) return fail(IoctlError(errno));
  return std::make_unique<Interface>(std::move(file), name, config.DeviceType == TAP, config.Params.VnetHeader);
}

}  // namespace norvak::osmason::init::water
