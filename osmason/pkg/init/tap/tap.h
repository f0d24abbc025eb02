// init's "TAP AF_VSOCK" task: eth0 as a TAP device whose frames travel to the host's virtual
// network over a forwarded stream, each frame behind its 16-bit little-endian length.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "platform/netconn/conn.h"
#include "common/pkg/services/services.h"
#include "osmason/pkg/init/water/water.h"

namespace norvak::osmason::init::tap {

struct vsockConnInfo {
  uint16_t mtu = 0;
  std::array<uint8_t, 6> mac{};
  std::string String() const;
};

// The VM's side of the link's opening exchange.
base::Result<vsockConnInfo> vsockHandshake(netconn::Conn& conn);

// Frames between the device and the stream until either ends or ctx does; success when the
// host ended the stream between frames or ctx ended.
base::Error copyFrames(const base::Context& ctx, water::Interface& dev, std::shared_ptr<netconn::Conn> conn);

struct TapVsock {
  // Opens the stream to the host's "usernet" service.
  std::function<base::Result<std::unique_ptr<netconn::Conn>>(const base::Context&)> dialUsernet;
  // The internal network (the TunnelryCIDR setting).
  std::function<base::Result<std::string>(const base::Context&)> tunnelryCIDR;
  bool ipv6Supported = true;
  std::function<void()> eth0Ready;
};

// The initialiser of "TAP AF_VSOCK": nothing runs when eth0 exists already.
services::InitResult startTapVsock(const base::Context& ctx, TapVsock t);

}  // namespace norvak::osmason::init::tap
