// init's own eBPF objects, carried in the program: the out-of-memory tracer and the vsock
// connect guard, and the typed records their programs and maps are bound into.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "platform/ebpf/ebpf.h"

namespace norvak::osmason::init::ebpf {

namespace pe = platform::ebpf;

// The embedded object files.
extern const std::span<const uint8_t> kOomTracerObject;
extern const std::span<const uint8_t> kLsmSocketConnectObject;
// The VM's network programs, shipped by the names init opens them by: "bpf.o" and its
// fallback "bpf-legacy.o" (the registry allow-list), "host-network.o" and "udpv6csum.o".
extern const std::span<const uint8_t> kAllowlistObject;
extern const std::span<const uint8_t> kAllowlistLegacyObject;
extern const std::span<const uint8_t> kHostNetworkObject;
extern const std::span<const uint8_t> kUdpv6CsumObject;

struct oom_tracerPrograms {
  std::unique_ptr<pe::Program> KprobeOomKillProcess;  // "kprobe__oom_kill_process"
  base::Error Close();
};
struct oom_tracerMaps {
  std::unique_ptr<pe::Map> Events;  // "events"
  base::Error Close();
};
// Close closes the programs, then the maps, and returns the first error.
struct oom_tracerObjects : oom_tracerPrograms, oom_tracerMaps {
  base::Error Close();
};

struct lsm_socket_connectPrograms {
  std::unique_ptr<pe::Program> SocketConnect;  // "socket_connect"
  base::Error Close();
};
struct lsm_socket_connectMaps {
  std::unique_ptr<pe::Map> AllowedPids;  // "allowed_pids"
  std::unique_ptr<pe::Map> Events;       // "events"
  base::Error Close();
};
struct lsm_socket_connectObjects : lsm_socket_connectPrograms, lsm_socket_connectMaps {
  base::Error Close();
};

// Parse the embedded objects.
base::Result<std::unique_ptr<pe::CollectionSpec>> loadOom_tracer(pe::Loader& loader);
base::Result<std::unique_ptr<pe::CollectionSpec>> loadLsm_socket_connect(pe::Loader& loader);
// Parse and load into the kernel, binding every program and map into obj; on failure
// nothing stays loaded.
base::Error loadOom_tracerObjects(pe::Loader& loader, oom_tracerObjects& obj);
base::Error loadLsm_socket_connectObjects(pe::Loader& loader, lsm_socket_connectObjects& obj);

}  // namespace norvak::osmason::init::ebpf
