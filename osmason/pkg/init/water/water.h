// TUN and TAP devices of "/dev/net/tun": one frame per Read and per Write, the descriptor
// non-blocking so that a waiting Read holds up no other task and Close wakes it.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/netconn/conn.h"

namespace norvak::osmason::init::water {

enum DeviceType : int { TUN = 1, TAP = 2 };

struct DevicePermissions {
  uint32_t Owner = 0;
  uint32_t Group = 0;
};

struct PlatformSpecificParams {
  std::string Name;
  bool Persist = false;
  std::optional<DevicePermissions> Permissions;
  bool MultiQueue = false;
  // A virtio-net header before each packet, and the TCP offloads it allows: the device then
  // takes and gives packets that stand for many TCP segments.
  bool VnetHeader = false;
};

struct Config {
  int DeviceType = 0;
  PlatformSpecificParams Params;
};

class Interface {
 public:
  Interface(std::unique_ptr<netconn::FdConn> file, std::string name, bool tap, bool vnetHeader = false)
      : file_(std::move(file)), name_(std::move(name)), isTAP_(tap), vnetHeader_(vnetHeader) {}
  bool IsTAP() const { return isTAP_; }
  bool IsTUN() const { return !isTAP_; }
  const std::string& Name() const { return name_; }
  // Whether each packet read and written begins with a virtio-net header.
  bool VnetHeader() const { return vnetHeader_; }
  // One whole frame; the buffer must hold the largest frame the device passes.
  base::Result<size_t> Read(void* buf, size_t n) { return file_->Read(buf, n); }
  // One whole frame the device already holds, without waiting: netconn::ErrNotReady when none.
  base::Result<size_t> ReadNow(void* buf, size_t n) { return file_->ReadNow(buf, n); }
  base::Result<size_t> Write(const void* buf, size_t n) { return file_->Write(buf, n); }
  // One packet gathered from the pieces.
  base::Result<size_t> Writev(const iovec* pieces, int count) { return file_->Writev(pieces, count); }
  // A second Close is harmless.
  base::Error Close();

 private:
  std::unique_ptr<netconn::FdConn> file_;
  std::string name_;
  bool isTAP_;
  bool vnetHeader_;
};

// The request bytes of TUNSETIFF (exposed for tests): the name, the flags, zeros.
std::string InterfaceRequest(const std::string& name, uint16_t flags);

base::Result<std::unique_ptr<Interface>> New(Config config);

}  // namespace norvak::osmason::init::water
