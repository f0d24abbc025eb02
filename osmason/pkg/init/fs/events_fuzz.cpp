// Change events come from the host: whatever a message holds, the VM path it would touch
// stays below the host mount, and the injection message carries that path whole.
#include <cstdint>
#include <cstdlib>

#include "osmason/pkg/init/fs/events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::osmason::init::fs;
  ::pb::EventMessage msg;
  if (!msg.ParseFromArray(data, static_cast<int>(size))) return 0;
  GRPCFuseRewriter rw;
  auto path = VMPath(rw, {msg.path().begin(), msg.path().end()});
  if (!path.ok()) return 0;
  const std::string& p = *path;
  if (p != "/host_mnt" && p.rfind("/host_mnt/", 0) != 0) std::abort();
  if (p.find("/../") != std::string::npos || p.ends_with("/..")) std::abort();
  std::string m = InjectionMessage(KernelEvent::kModify, msg.size(), p);
  if (m.size() != 8 + p.size() || m.substr(8) != p) std::abort();
  return 0;
}
