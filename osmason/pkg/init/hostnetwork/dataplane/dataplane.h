// The host-networking dataplane: "host-network.o" loaded with the engine's cgroup and
// network namespace written into it, its programs attached, and readers on its two ring
// buffers. Whatever it loaded or attached goes with Close, on a failed start as well.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "osmason/pkg/init/hostnetwork/dataplane/records.h"
#include "platform/ebpf/ebpf.h"
#include "platform/kernel/kernel.h"

namespace norvak::osmason::init::hostnetwork::dataplane {

// The programs in attachment order.
inline const std::vector<std::string> kPrograms = {"sock_release",  "sock_bind4",    "sock_bind6",
                                                   "sock_listen",   "sock_connect4", "sock_connect6",
                                                   "sock_sendmsg4", "sock_sendmsg6"};

struct Options {
  platform::ebpf::Loader* loader = nullptr;    // the process's by default
  platform::kernel::Kernel* kernel = nullptr;  // the process's by default
  // "host-network.o"; the embedded object by default.
  std::span<const uint8_t> object;
};

class Dataplane {
 public:
  static base::Result<std::unique_ptr<Dataplane>> New(const std::string& cgroupPath, uint64_t netnsCookie,
                                                      Options o = {});
  ~Dataplane();

  // The host's addresses: 4 bytes (or an IPv4-mapped 16) and 16 bytes.
  base::Error Enable(const std::vector<uint8_t>& hostV4, const std::vector<uint8_t>& hostV6);
  base::Error Disable();
  base::Error WatchTraceEvents(const base::Context& ctx);
  // Sends each bind and release on out (waiting for the receiver); returns once closed.
  base::Error WatchBindEvents(const base::Context& ctx, base::Channel<BindEvent>& out);
  // Detaches every program and closes programs, maps and readers; safe from any thread
  // while the watchers read, and more than once.
  void Close();

  base::Error attachTo(const std::string& cgroupPath);

 private:
  Dataplane() = default;
  base::Error watch(const base::Context& ctx, platform::ebpf::RingReader& r, const char* map,
                    const std::function<void(std::span<const uint8_t>)>& each);

  platform::ebpf::Loader* loader_ = nullptr;
  platform::kernel::Kernel* kernel_ = nullptr;
  bool little_ = true;
  std::map<std::string, std::unique_ptr<platform::ebpf::Program>> programs_;
  std::map<std::string, std::unique_ptr<platform::ebpf::Map>> maps_;
  std::map<std::string, std::unique_ptr<platform::ebpf::Link>> links_;
  std::unique_ptr<platform::ebpf::RingReader> trace_, bind_;
  std::mutex closeM_;
  bool closed_ = false;
};

// The cgroup's ID: the inode number of its folder.
base::Result<uint64_t> getCgroupID(const std::string& path);
// The IPv4 address (4 bytes, or an IPv4-mapped 16) as the number whose memory holds it in
// network order; a panic for anything else.
uint32_t htonlV4(const std::vector<uint8_t>& ip);

}  // namespace norvak::osmason::init::hostnetwork::dataplane
