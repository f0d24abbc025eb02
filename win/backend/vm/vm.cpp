/*
 * Runs the VM in one blocking call: announce, create, start, wait. Each step runs only if the one
 * before it succeeded, and the first error is kept for the end.
 */
#include "win/backend/vm/vm.h"

#include "base/time.h"
#include "common/pkg/logger/logger.h"
#include "win/backend/hcslib/hcslib.h"

namespace norvak::win::backend::vm {

base::Error StartWith(const base::Context& ctx, norvak::backend::Client& backend, const std::string& root,
                      int64_t memoryMiB, int64_t cpus, int64_t diskSizeMiB) {
  norvak::backend::events::Event ev;
  ev.Source = "vm";
  ev.Norvak = "starting";
  ev.Content = "starting VM";
  ev.Timestamp = base::UnixNano(base::Now());
  // The announcement comes first, so an unreachable backend stops the run before any compute
  // system is created.
  if (auto err = backend.PushEvent(ctx, ev)) return err;

  auto document =
      hcslib::NewDefaultConfig(root, static_cast<uint64_t>(memoryMiB), static_cast<int32_t>(cpus), true, false);
  base::Error err;
  auto machine = hcslib::Create(ctx, static_cast<uint64_t>(diskSizeMiB), document);
  if (!machine.ok()) err = machine.error();
  if (!err) err = (*machine)->Start(ctx);
  if (!err) err = (*machine)->Wait(ctx);
  // Cancellation counts as a normal end at whichever step it strikes, including creation and
  // start.
  if (!err || base::Is(err, base::ErrCanceled)) {
    logger::Component("vz").Info("VM terminated");
    return {};
  }
  return base::Errorf("starting VM: %w", err);
}

base::Error Start(const base::Context& ctx, const std::string& root, const std::string&, int64_t memoryMiB,
                  int64_t cpus, int64_t diskSizeMiB) {
  auto backend = norvak::backend::NewClient("vm");
  return StartWith(ctx, *backend, root, memoryMiB, cpus, diskSizeMiB);
}

}  // namespace norvak::win::backend::vm
