/*
 * Builds one heartbeat record by running the registered collectors as parallel tasks and merging
 * what each of them filled in. Event tells the preparers, starts a task per collector, waits until
 * the tasks have reported or the context ends, and copies the record out. Event and its tasks
 * share one assembly with its own mutex, kept alive by shared ownership, so a task may finish
 * after Event has returned.
 */
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"

#include <condition_variable>

#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/reflectx/reflectx.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/version/version.h"

namespace norvak::corehost::analytics::heartbeat {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("heartbeat");
  return l;
}

// What the collector tasks of one Event share. Once `closed` is set the record has been handed
// out: a collector that answers later merges nothing.
struct assembly {
  std::mutex mu;
  std::condition_variable cv;
  DailyHeartbeat record;
  size_t remaining = 0;
  bool closed = false;
};

}  // namespace

void heartbeat::RegisterCollector(const std::string& name, std::shared_ptr<Collector> collector) {
  std::lock_guard lock(m_);
  collectors_[name] = std::move(collector);
}

void heartbeat::RegisterPreparer(const std::string& name, std::shared_ptr<Preparer> preparer) {
  std::lock_guard lock(m_);
  preparers_[name] = std::move(preparer);
}

std::optional<DailyHeartbeat> heartbeat::Event(const base::Context& ctx) {
  // Held until Event returns, so registrations and other Event calls wait. Preparers run under it
  // and must not call back into this assembler: the mutex is not recursive.
  std::lock_guard lock(m_);
  std::vector<Preparer*> prepared;
  // The destructor runs on every way out from here, the early return included, and before m_ is
  // released. It tells only preparers whose BeforeHeartbeat returned, last one first.
  struct after {
    std::vector<Preparer*>& list;
    const base::Context& ctx;
    ~after() {
      for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)->AfterHeartbeat(ctx);
    }
  } tell_after{prepared, ctx};
  for (auto& [name, p] : preparers_) {
    p->BeforeHeartbeat(ctx);
    prepared.push_back(p.get());
  }
  if (ctx.IsDone()) return std::nullopt;

  auto shared = std::make_shared<assembly>();
  shared->record.Timestamp = base::Now();
  shared->record.AppVersionName = std::string(version::kAppVersion);
  // Set before any task starts, so no early finisher can bring the count to zero too soon.
  shared->remaining = collectors_.size();
  for (auto& [name, collector] : collectors_) {
    // Owned by the process: a collector may outlive this call.
    base::ProcessTasks().Go("heartbeat collector " + name, [shared, name = name, collector = collector,
                                                           ctx](const base::Context&) {
      // Filled without holding the lock, so slow collectors do not block each other.
      DailyHeartbeat mine;
      collector->CollectHeartbeatData(ctx, mine);
      std::unique_lock lock(shared->mu);
      // Checking ctx as well leaves out a collector that finishes after the deadline but before
      // Event has closed the record.
      if (ctx.IsDone() || shared->closed) {
        log().Warnf("%s data collect timedout", name);
      } else {
        auto [changed, err] = reflectx::Merge(&shared->record, mine, DailyHeartbeat{});
        if (err) {
          log().Errorf("merging heartbeat: %v", err);
          base::ThrowPanic(err);
        }
        log().Infof("%s data added: %s", name, changed.empty() ? std::string("<none>") : base::Join(changed, ", "));
      }
      // Late collectors count down too; the last one wakes Event.
      if (--shared->remaining == 0) shared->cv.notify_all();
    });
  }
  auto stop = base::AfterFunc(ctx, [shared] {
    std::lock_guard lock(shared->mu);
    // Notifying under the mutex keeps the wake-up from falling between the waiter's check of ctx
    // and its going to sleep, where it would be lost.
    shared->cv.notify_all();
  });
  std::unique_lock wait(shared->mu);
  shared->cv.wait(wait, [&] { return shared->remaining == 0 || ctx.IsDone(); });
  shared->closed = true;
  DailyHeartbeat out = shared->record;
  wait.unlock();
  stop();
  return out;
}

Heartbeat& Instance() {
  static base::NoDestructor<heartbeat> instance;
  return instance.get();
}

}  // namespace norvak::corehost::analytics::heartbeat
