/*
 * Loads the host-network eBPF object, hooks its programs into the kernel and turns its ring-buffer
 * records into log lines and bind events. New writes the cgroup ID and namespace cookie into the
 * object, loads it, opens the readers and attaches the programs last. Enable and Disable then only
 * change the host_address map, while the two Watch calls each block in a shared read loop. Close
 * ends those loops by closing the readers, and the destructor calls it too, so the watchers must
 * have returned before the object is destroyed.
 */
#include "osmason/pkg/init/hostnetwork/dataplane/dataplane.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>

#include "base/format.h"
#include "base/panic.h"
#include "common/pkg/logger/logger.h"
#include "osmason/pkg/init/ebpf/objects.h"

namespace norvak::osmason::init::hostnetwork::dataplane {
namespace {

namespace pe = platform::ebpf;

const logger::ComponentLogger& Log() {
  static const auto* l = new logger::ComponentLogger(logger::Component("dataplane"));
  return *l;
}

constexpr const char* kObject = "host-network.o";
// BPF_PROG_TYPE_*
constexpr uint32_t kCgroupSock = 9, kCgroupSockAddr = 18, kTracing = 26;

std::string typeName(uint32_t t) {
  switch (t) {
    case kCgroupSock: return "CGroupSock";
    case kCgroupSockAddr: return "CGroupSockAddr";
    case kTracing: return "Tracing";
    default: return base::Sprintf("ProgType(%d)", t);
  }
}

}  // namespace

base::Result<uint64_t> getCgroupID(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::PathErrno("stat", path, errno);
  return static_cast<uint64_t>(st.st_ino);
}

uint32_t htonlV4(const std::vector<uint8_t>& ip) {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const uint8_t* b = nullptr;
  if (ip.size() == 4) b = ip.data();
  if (ip.size() == 16 && std::memcmp(ip.data(), mapped, 12) == 0) b = ip.data() + 12;
  if (!b) base::ThrowPanic(base::Error::New("htonlV4: not an IPv4 address"));
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

base::Result<std::unique_ptr<Dataplane>> Dataplane::New(const std::string& cgroupPath, uint64_t netnsCookie,
                                                        Options o) {
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_MEMLOCK, &unlimited) != 0) {
    // Kernels from 5.11 on charge eBPF memory to the memory cgroup, not to this limit, and a
    // process without CAP_SYS_RESOURCE (the local VM's init) may not raise it: the load
    // itself says whether the memory is there.
    Log().Warnf("raising the locked-memory limit: %v", base::Errno(errno));
  }
  std::unique_ptr<Dataplane> d(new Dataplane());
  d->loader_ = o.loader ? o.loader : &pe::Libbpf();
  d->kernel_ = o.kernel ? o.kernel : &platform::kernel::Get();
  auto object = o.object.empty() ? ebpf::kHostNetworkObject : o.object;
  auto spec = d->loader_->LoadSpec(kObject, object);
  if (!spec.ok()) return base::Errorf("could not load collection spec from %s: %w", kObject, spec.error());
  auto id = getCgroupID(cgroupPath);
  if (!id.ok()) return base::Errorf("could not get the cgroupv2 ID for %s: %v", cgroupPath, id.error());
  // Has to come before NewCollection, which loads the programs from this spec with the constants
  // already in it.
  if (auto err = (*spec)->RewriteConstants({{"norvakd_cgid", *id}, {"norvakd_netns_cookie", netnsCookie}})) {
    return base::Errorf("could not rewrite constants: %v", err);
  }
  d->little_ = (*spec)->LittleEndian();
  auto c = d->loader_->NewCollection(**spec);
  if (!c.ok()) return base::Errorf("could not load BPF objects from collection spec: %w", c.error());
  d->programs_ = std::move(c->Programs);
  d->maps_ = std::move(c->Maps);
  // From here on the destructor closes what was made.
  for (const auto& name : kPrograms) {
    // Checked for every name here, so that attachTo can look the programs up with at() and not
    // throw.
    if (!d->programs_.count(name)) return base::Errorf("prog %s failed to pass eBPF verifier: %s", name, "not in the object");
  }
  for (auto [name, into] : {std::pair{"trace_events", &d->trace_}, std::pair{"bind_events", &d->bind_}}) {
    auto m = d->maps_.find(name);
    if (m == d->maps_.end()) return base::Errorf("could not open %s reader: %w", name, base::Error::New("no such map"));
    // Readers are opened before anything is attached, so a missing map or a failed reader ends the
    // start with no hook in place.
    auto r = d->loader_->NewRingReader(*m->second);
    if (!r.ok()) return base::Errorf("could not open %s reader: %w", name, r.error());
    *into = std::move(*r);
  }
  if (auto err = d->attachTo(cgroupPath)) return base::Errorf("could not attach the dataplane to %s: %v", cgroupPath, err);
  return d;
}

Dataplane::~Dataplane() { Close(); }

base::Error Dataplane::attachTo(const std::string& cgroupPath) {
  std::vector<std::string> made;
  base::Error err;
  for (const auto& name : kPrograms) {
    auto& p = *programs_.at(name);
    std::string hook;
    std::function<base::Result<std::unique_ptr<pe::Link>>()> attach;
    if (p.Type() == kCgroupSock || p.Type() == kCgroupSockAddr) {
      hook = "cgroup:" + cgroupPath;
      attach = [&] { return loader_->AttachCgroup(p, cgroupPath); };
    } else if (p.Type() == kTracing) {
      hook = "fexit/" + name;
      attach = [&] { return loader_->AttachTracing(p); };
    } else {
      err = base::Errorf("unsupported program type %s", typeName(p.Type()));
      break;
    }
    std::unique_ptr<pe::Link> link;
    // The kernel layer is given the hook's name and runs the attachment through this callback; the
    // link comes back through the captured variable, as the callback itself can return only an
    // error.
    auto aerr = kernel_->AttachBPF(hook, [&]() -> base::Error {
      auto l = attach();
      if (!l.ok()) return l.error();
      link = std::move(*l);
      return {};
    });
    if (aerr) {
      err = base::Errorf("failed to attach prog %s to %s: %w", name, hook, aerr);
      break;
    }
    links_[name] = std::move(link);
    made.push_back(name);
  }
  if (err) {
    // A partial dataplane reports binds it cannot translate, or the reverse: none of it stays.
    for (const auto& name : made) {
      // Only what this call attached is undone: if sock_listen fails, sock_release, sock_bind4 and
      // sock_bind6 are detached. The programs and maps stay open until Close.
      links_[name]->Detach().IgnoreError();
      links_.erase(name);
    }
  }
  return err;
}

base::Error Dataplane::Enable(const std::vector<uint8_t>& hostV4, const std::vector<uint8_t>& hostV6) {
  auto& m = *maps_.at("host_address");
  uint32_t v4 = htonlV4(hostV4);
  std::vector<uint8_t> value(16);
  std::memcpy(value.data(), &v4, 4);
  uint32_t key = 0;
  // Reads key by reference at each call, so the assignment of 1 below moves the next update to the
  // IPv6 entry. Both entries are 16 bytes; the IPv4 one holds its address in the first four and
  // zeros after.
  auto k = [&] { return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&key), 4); };
  if (auto err = m.Update(k(), value)) return base::Errorf("could not set the hostV4Addr key in the %s map: %w", m.Name(), err);
  key = 1;
  if (hostV6.size() != 16) return base::Errorf("could not set the hostV6Addr key in the %s map: %w", m.Name(), base::Error::New("not an IPv6 address"));
  if (auto err = m.Update(k(), hostV6)) return base::Errorf("could not set the hostV6Addr key in the %s map: %w", m.Name(), err);
  return {};
}

base::Error Dataplane::Disable() {
  auto& m = *maps_.at("host_address");
  for (uint32_t key : {0u, 1u}) {
    auto err = m.Delete(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&key), 4));
    // A key that is not there counts as removed, so this may be called before Enable or twice in a
    // row.
    if (err && !base::Is(err, pe::ErrKeyNotExist)) {
      return base::Errorf(key == 0 ? "failed to remove hostV4Addr key from the host_address map: %w"
                                   : "failed to remove hostV6Addr key from the host_address map: %w",
                          err);
    }
  }
  return {};
}

// The context is looked at only between reads; a Read that is waiting ends when Close closes the
// reader, which counts as a normal end. The record lives for one round of the loop, so each has to
// take what it needs before it returns.
base::Error Dataplane::watch(const base::Context& ctx, pe::RingReader& r, const char* map,
                             const std::function<void(std::span<const uint8_t>)>& each) {
  while (!ctx.IsDone()) {
    auto rec = r.Read();
    if (!rec.ok()) {
      if (base::Is(rec.error(), pe::ErrClosed)) return {};
      Log().WithField("error", rec.error().Message()).Errorf("error reading from %s reader", map);
      continue;
    }
    each(*rec);
  }
  return {};
}

base::Error Dataplane::WatchTraceEvents(const base::Context& ctx) {
  return watch(ctx, *trace_, "trace_events", [&](std::span<const uint8_t> raw) {
    auto t = decodeTraceEvent(raw, little_);
    if (!t) {
      Log().WithField("error", "record too short").Error("could not parse trace_evt");
      return;
    }
    Log().Infof("trace event received: %s", t->String());
  });
}

base::Error Dataplane::WatchBindEvents(const base::Context& ctx, base::Channel<BindEvent>& out) {
  return watch(ctx, *bind_, "bind_events", [&](std::span<const uint8_t> raw) {
    auto e = decodeBindEvent(raw, little_);
    if (!e) {
      Log().WithField("error", "record too short").Error("could not parse bind_evt");
      return;
    }
    if (e->Type != kBind && e->Type != kRelease) {
      Log().WithField("bindEvt", e->String()).WithField("evtType", std::to_string(e->Type)).WithField("error", "unknown type").Error("unknown event type");
      return;
    }
    // While the receiver is not ready, no further record is read. The result can be ignored
    // because watch tests the same context before its next read.
    out.Send(*e, ctx).IgnoreError();
  });
}

// The order matters: detaching first stops the programs from producing events, closing the readers
// then releases the watchers, and programs and maps go last. The readers are closed but not reset,
// so a watcher still inside Read keeps a live object. After a failed start either reader may be
// null.
void Dataplane::Close() {
  std::lock_guard lock(closeM_);
  if (closed_) return;
  closed_ = true;
  for (auto& [name, l] : links_) l->Detach().IgnoreError();
  for (auto* r : {trace_.get(), bind_.get()}) {
    if (r) r->Close().IgnoreError();
  }
  for (auto& [name, p] : programs_) p->Close().IgnoreError();
  for (auto& [name, m] : maps_) m->Close().IgnoreError();
}

}  // namespace norvak::osmason::init::hostnetwork::dataplane
