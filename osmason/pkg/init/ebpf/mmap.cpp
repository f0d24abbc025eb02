/*
 * Loads an eBPF object and hooks its programs onto one kernel function, once the run configuration
 * is there and the settings ask for it. The task function checks those two conditions, then
 * loadBPF opens, loads and attaches. New links gather in a local list and move to the process-wide
 * one only when every attach succeeded. The collection is closed on success and on failure alike,
 * so afterwards the links alone hold the programs.
 */
#include "osmason/pkg/init/ebpf/mmap.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/no_destructor.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::ebpf {
namespace {

namespace pe = platform::ebpf;

constexpr const char* kSymbol = "sys_mmap";

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("bpf mmap");
  return l;
}

// The links of the attached probes: they keep the programs attached after the task ends.
struct Attached {
  std::mutex mu;
  std::vector<std::unique_ptr<pe::Link>> links;
};
Attached& attached() {
  static base::NoDestructor<Attached> a;
  return *a;
}

}  // namespace

base::Error loadBPF(pe::Loader& loader, platform::kernel::Kernel& kernel, const std::string& object) {
  auto spec = loader.LoadSpecFromFile(object);
  if (!spec.ok()) return spec.error();
  auto c = loader.NewCollection(**spec);
  if (!c.ok()) return c.error();
  std::vector<std::unique_ptr<pe::Link>> links;
  base::Error failed;
  for (auto& [name, program] : c->Programs) {
    // AttachBPF hands back only an error, so the callback passes the link out through this
    // variable.
    std::unique_ptr<pe::Link> link;
    failed = kernel.AttachBPF(std::string("kprobe/") + kSymbol, [&]() -> base::Error {
      auto l = loader.Kprobe(kSymbol, *program);
      if (!l.ok()) return l.error();
      link = std::move(*l);
      return {};
    });
    // The link is still null here and is never pushed, so the cleanup below can call Close on each
    // entry unchecked.
    if (failed) break;
    links.push_back(std::move(link));
  }
  if (failed) {
    for (auto& l : links) l->Close().IgnoreError();
    c->Close().IgnoreError();
    return failed;
  }
  {
    std::lock_guard lock(attached().mu);
    for (auto& l : links) attached().links.push_back(std::move(l));
  }
  // The attached programs stay loaded through their links.
  return c->Close();
}

base::Error RunBPFmmap(const base::Context& ctx, const BPFmmap& task) {
  if (!task.metadataReady(ctx)) return {};
  auto rosetta = task.useRosetta(ctx);
  if (!rosetta.ok()) return base::Errorf("getting settings: %w", rosetta.error());
  if (!*rosetta) return {};
  auto err = loadBPF(*task.loader, *task.kernel, task.object);
  // Only a refusal ends the task quietly; a missing object or a failed attach still reaches the
  // caller.
  if (err && base::Is(err, platform::kernel::ErrRefused)) {
    log().Infof("memory-mapping probes not attached: %v", err);
    return {};
  }
  return err;
}

}  // namespace norvak::osmason::init::ebpf
