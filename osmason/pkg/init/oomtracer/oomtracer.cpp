#include "osmason/pkg/init/oomtracer/oomtracer.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include "base/format.h"
#include "common/pkg/logger/logger.h"
#include "osmason/pkg/common/backendclient/backendclient.h"
#include "osmason/pkg/init/ebpf/events.h"
#include "osmason/pkg/init/ebpf/objects.h"
#include "osmason/pkg/init/ebpf/ring.h"

namespace norvak::osmason::init::oomtracer {
namespace {

namespace pe = platform::ebpf;

constexpr const char* kSymbol = "__oom_kill_process";

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("oom-tracer");
  return l;
}

void handle(const base::Context& ctx, const Env& env, const std::vector<uint8_t>& record) {
  auto e = ebpf::DecodeOOMEvent(record);
  if (!e.ok()) {
    log().Infof("parsing ringbuf event: %s", e.error());
    return;
  }
  int64_t kb = int64_t{e->TotalVM} * (env.pageSize / 1024);
  log().Infof("OOM Killer: %d (%s) total-vm:%dkB", e->Pid, e->Name(), kb);
  if (auto n = env.increaseOOMKills(ctx); !n.ok()) log().Infof("tracking OOM event in backend: %v", n.error());
}

}  // namespace

base::Error Run(const base::Context& ctx, Env env) {
  if (!env.loader) env.loader = &pe::Libbpf();
  if (!env.kernel) env.kernel = &platform::kernel::Get();
  if (env.pageSize <= 0) env.pageSize = ::sysconf(_SC_PAGESIZE);

  ebpf::oom_tracerObjects objs;
  if (auto err = ebpf::loadOom_tracerObjects(*env.loader, objs)) return base::Errorf("loading objects: %w", err);
  struct CloseObjects {
    ebpf::oom_tracerObjects& o;
    ~CloseObjects() { o.Close().IgnoreError(); }
  } closeObjects{objs};

  std::unique_ptr<pe::Link> link;
  auto err = env.kernel->AttachBPF(std::string("kprobe/") + kSymbol, [&]() -> base::Error {
    auto l = env.loader->Kprobe(kSymbol, *objs.KprobeOomKillProcess);
    if (!l.ok()) return l.error();
    link = std::move(*l);
    return {};
  });
  if (err && base::Is(err, platform::kernel::ErrRefused)) {
    log().Infof("not tracing OOM kills: %v", err);
    return {};
  }
  if (err) return base::Errorf("opening tracepoint: %w", err);
  struct CloseLink {
    std::unique_ptr<pe::Link>& l;
    ~CloseLink() { l->Close().IgnoreError(); }
  } closeLink{link};

  auto reader = env.loader->NewRingReader(*objs.Events);
  if (!reader.ok()) return base::Errorf("opening ringbuf reader: %w", reader.error());

  if (!env.increaseOOMKills) {
    std::shared_ptr<backend::Client> client = common::backendclient::New("oom-tracer");
    env.increaseOOMKills = [client](const base::Context& c) { return client->IncreaseOOMKills(c); };
  }
  log().Info("oom-tracer started");
  // The reader closes on the way out of the loop, when ctx ends among others.
  ebpf::ConsumeRing(ctx, **reader, log(), [&](const std::vector<uint8_t>& r) { handle(ctx, env, r); });
  return {};
}

}  // namespace norvak::osmason::init::oomtracer
