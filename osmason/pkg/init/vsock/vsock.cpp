/*
 * Loads an eBPF program for the socket_connect LSM hook, enters one process id in its map,
 * attaches it and then logs the events it reports. The map entry comes before the attachment, so
 * the hook doesn't start out without it. Scope guards release everything when Run returns, which
 * ends the attachment as well.
 */
#include "osmason/pkg/init/vsock/vsock.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <utility>

#include "base/format.h"
#include "common/pkg/logger/logger.h"
#include "osmason/pkg/init/ebpf/events.h"
#include "osmason/pkg/init/ebpf/objects.h"
#include "osmason/pkg/init/ebpf/ring.h"

namespace norvak::osmason::init::vsock {
namespace {

namespace pe = platform::ebpf;

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("vsock");
  return l;
}

void handle(const std::vector<uint8_t>& record) {
  auto e = ebpf::DecodeConnectEvent(record);
  // A record that can't be decoded is logged and dropped, and reading goes on.
  if (!e.ok()) {
    log().Infoln("error parsing ringbuf:", e.error());
    return;
  }
  log().Infoln(e->pass ? "allowed" : "denied", e->pid);
}

}  // namespace

base::Error Run(const base::Context& ctx, const std::function<void()>& ready, Env env) {
  if (!env.loader) env.loader = &pe::Libbpf();
  if (!env.kernel) env.kernel = &platform::kernel::Get();
  // Zero stands for this process itself.
  if (env.allowedPid == 0) env.allowedPid = static_cast<uint32_t>(::getpid());

  ebpf::lsm_socket_connectObjects objs;
  if (auto err = ebpf::loadLsm_socket_connectObjects(*env.loader, objs)) {
    return base::Errorf("loading objects: %w", err);
  }
  struct CloseObjects {
    ebpf::lsm_socket_connectObjects& o;
    ~CloseObjects() { o.Close().IgnoreError(); }
  } closeObjects{objs};

  uint8_t key[4];
  std::memcpy(key, &env.allowedPid, sizeof(key));  // the kernel's byte order
  const uint8_t yes[1] = {1};
  if (auto err = objs.AllowedPids->Update(key, yes)) return base::Errorf("setting allowed pid: %w", err);

  std::unique_ptr<pe::Link> link;
  auto err = env.kernel->AttachBPF("lsm/socket_connect", [&]() -> base::Error {
    auto l = env.loader->AttachLSM(*objs.SocketConnect);
    if (!l.ok()) return l.error();
    link = std::move(*l);
    return {};
  });
  // A refusal is logged and counts as success; other attach errors are passed on.
  if (err && base::Is(err, platform::kernel::ErrRefused)) {
    log().Infof("AF_VSOCK LSM not attached: %v", err);
    return {};
  }
  if (err) return base::Errorf("attaching LSM: %w", err);
  // Declared after closeObjects and so run before it: the link is closed while the program's
  // objects are still open. Both error returns are behind us, so link is set.
  struct CloseLink {
    std::unique_ptr<pe::Link>& l;
    ~CloseLink() { l->Close().IgnoreError(); }
  } closeLink{link};

  ready();
  log().Info("AF_VSOCK LSM started");

  auto reader = env.loader->NewRingReader(*objs.Events);
  if (!reader.ok()) return base::Errorf("opening ringbuf reader: %w", reader.error());
  // Run stays in this call while events are consumed, which keeps the guards from detaching the
  // program.
  ebpf::ConsumeRing(ctx, **reader, log(), handle);
  return {};
}

}  // namespace norvak::osmason::init::vsock
