/*
 * Loads an eBPF object, picks one program out of it and hooks that to an interface's TCX ingress,
 * then parks link and collection in one process-wide holder so that the hook outlasts the call.
 * Run does its loading and attaching on locals and takes the holder's lock just to publish or
 * discard them. Detach empties the holder, after which a later Run can attach again.
 */
#include "osmason/pkg/init/udpv6csum/udpv6csum.h"

#include <net/if.h>

#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/no_destructor.h"
#include "common/pkg/logger/logger.h"
#include "osmason/pkg/init/ebpf/objects.h"

namespace norvak::osmason::init::udpv6csum {
namespace {

namespace pe = platform::ebpf;

constexpr const char* kObject = "udpv6csum.o";
constexpr const char* kProgram = "compute_udpv6_csum";

// The attachment and the collection it came from, kept for the life of init.
struct Holder {
  std::mutex m;
  pe::Collection c;
  std::unique_ptr<pe::Link> link;
};
// Built on first use and not destroyed at exit, so static destruction doesn't tear the attachment
// down.
Holder& holder() {
  static base::NoDestructor<Holder> h;
  return *h;
}

}  // namespace

base::Error Run(const Options& o) {
  pe::Loader& loader = o.loader ? *o.loader : pe::Libbpf();
  platform::kernel::Kernel& kernel = o.kernel ? *o.kernel : platform::kernel::Get();
  unsigned ifindex = ::if_nametoindex(o.interface.c_str());
  if (ifindex == 0) {
    return base::Errorf("could not look up interface %s: %w", o.interface, base::Errorf("route ip+net: no such network interface"));
  }
  auto spec = loader.LoadSpec(kObject, o.object.empty() ? ebpf::kUdpv6CsumObject : o.object);
  if (!spec.ok()) return base::Errorf("could not load collection spec from %s: %w", kObject, spec.error());
  auto c = loader.NewCollection(**spec);
  if (!c.ok()) return base::Errorf("could not load BPF objects from collection spec: %w", c.error());
  // From here on each early return closes the collection itself.
  auto p = c->Programs.find(kProgram);
  if (p == c->Programs.end()) {
    c->Close().IgnoreError();
    return base::Errorf("prog %s failed to pass eBPF verifier: %s", kProgram, "not in the object");
  }
  std::unique_ptr<pe::Link> link;
  // The callback sets link only when AttachTCX succeeds; its error otherwise comes back through
  // err.
  auto err = kernel.AttachBPF("tcx:" + o.interface, [&]() -> base::Error {
    auto l = loader.AttachTCX(*p->second, static_cast<int>(ifindex), true);
    if (!l.ok()) return l.error();
    link = std::move(*l);
    return {};
  });
  if (err) {
    c->Close().IgnoreError();
    return base::Errorf("failed to attach prog %s to TCX ingress: %w", kProgram, err);
  }
  Holder& h = holder();
  {
    std::lock_guard lock(h.m);
    if (h.link) {
      // Attached already: the new attachment would run the program twice.
      link->Detach().IgnoreError();
      c->Close().IgnoreError();
      return {};
    }
    h.c = std::move(*c);
    h.link = std::move(link);
  }
  logger::Component("udpv6csum").Info("service started");
  return {};
}

void Detach() {
  Holder& h = holder();
  std::lock_guard lock(h.m);
  // The link goes before the collection its program came from. Resetting it is what lets the next
  // Run get past its check of h.link.
  if (h.link) h.link->Detach().IgnoreError();
  h.link.reset();
  h.c.Close().IgnoreError();
  h.c = {};
}

}  // namespace norvak::osmason::init::udpv6csum
