// The engine's container events that concern builders: millctl's engine containers starting or
// dying change the nodes' states, so the table is read again.
#include <condition_variable>

#include "base/time.h"
#include "cli/command/cli.h"
#include "engineclient/client/events.h"
#include "forgewatch/buildermanager/manager.h"
#include "forgewatch/logger/logger.h"

namespace norvak::forgewatch::buildermanager {

namespace events = engineclient::api::types::events;

void Manager::listenNorvakEvents(const base::Context& ctx) {
  std::optional<base::Time> lastEnd;
  while (!ctx.IsDone()) {
    const auto start = std::chrono::steady_clock::now();
    events::ListOptions opts;
    opts.Filters.Add("type", "container");
    opts.Filters.Add("event", "start");
    opts.Filters.Add("event", "die");
    // The stream that follows takes up what happened while there was none.
    if (lastEnd) opts.Since = base::FormatRFC3339Nano(*lastEnd - std::chrono::seconds(5));
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    base::Error end;
    auto cli = ref_->CLI();
    auto client = cli->Client();
    {
      engineclient::client::EventsFollow follow = engineclient::client::FollowEvents(
          *client, ctx, opts,
          {.on_start = [] {},
           .on_message =
               [this](events::Message m) {
                 auto name = m.Actor.Attributes.find("name");
                 if (name == m.Actor.Attributes.end() || !name->second.starts_with("millctl_craftmill_")) return;
                 logger::Log().Infof("norvak event: %s %s", m.Action, name->second);
                 ScheduleReload();
               },
           .on_end =
               [&](base::Error err) {
                 std::lock_guard l(mu);
                 ended = true;
                 end = std::move(err);
                 cv.notify_all();
               }});
      std::unique_lock l(mu);
      cv.wait(l, [&] { return ended; });
    }
    lastEnd = base::Now();
    if (ctx.IsDone()) return;
    if (end && !base::Is(end, base::ErrEOF)) logger::Log().Errorf("%v", end.Wrap("failed to listen to norvak events"));
    // An engine that ends every stream at once is asked again only after a pause.
    if (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      (void)ctx.WaitFor(std::chrono::seconds(60));
    }
  }
}

}  // namespace norvak::forgewatch::buildermanager
