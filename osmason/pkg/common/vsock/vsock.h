// AF_VSOCK streams between the VM and its host, addressed by context id and port.
//
// On this machine the VM is the local VM and vsock loopback does not work, so a port is a
// Unix socket in the VM's socket folder (the one common/pkg/hvsock uses), named as the host
// names that port's service: the host's Hyper-V socket and the VM's vsock meet there.
// Every context id reaches that one folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/netconn/conn.h"

namespace norvak::osmason::common::vsock {

inline constexpr uint32_t CIDAny = 0xFFFFFFFF;
inline constexpr uint32_t CIDLocal = 1;  // only to wake a blocked listener
inline constexpr uint32_t CIDHost = 2;

struct Addr {
  uint32_t CID = 0;
  uint32_t Port = 0;
  // "%08x.%08x": context 2, port 1999 reads 00000002.000007cf.
  std::string String() const;
  netconn::Addr Net() const { return {"vsock", String()}; }
};

// "failed connect() to %08x.%08x: %w" when nothing listens.
base::Result<std::unique_ptr<netconn::FdConn>> Dial(uint32_t cid, uint32_t port);
// A listener whose address is {cid, port} on the "vsock" network.
base::Result<std::unique_ptr<netconn::Listener>> Listen(uint32_t cid, uint32_t port);

}  // namespace norvak::osmason::common::vsock
