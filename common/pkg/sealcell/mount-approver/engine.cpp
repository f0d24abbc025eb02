/*
 * Adapts the engine API client to the Engine interface the approver works against. newNorvakClient
 * makes the client, NewEngine wraps it, and the wrapper copies API answers into the plain structs
 * of approver.h, handing client errors on unchanged. Tag and digest lists the API leaves out
 * become empty vectors, so callers need not tell the two apart. WatchPulls is the long-running
 * call and holds its caller until the stream or the context ends.
 */
#include "common/pkg/sealcell/mount-approver/engine.h"

#include "base/channel.h"
#include "engineclient/client/events.h"

namespace norvak::sealcell::mount_approver {
namespace {

namespace types = engineclient::api::types;

class clientEngine : public Engine {
 public:
  explicit clientEngine(engineclient::client::ClientPtr cli) : cli_(std::move(cli)) {}

  base::Result<std::vector<LocalImage>> ListImages(const base::Context& ctx) override {
    auto list = cli_->ImageList(ctx, types::image::ListOptions{});
    if (!list.ok()) return list.error();
    std::vector<LocalImage> out;
    for (const auto& s : *list) out.push_back({s.RepoTags.value_or(std::vector<std::string>{}), s.RepoDigests.value_or(std::vector<std::string>{})});
    return out;
  }

  base::Result<InspectedImage> InspectImage(const base::Context& ctx, const std::string& ref) override {
    auto info = cli_->ImageInspect(ctx, ref);
    if (!info.ok()) return info.error();
    return InspectedImage{info->RepoDigests.value_or(std::vector<std::string>{}), info->RootFS.Layers};
  }

  base::Error WatchPulls(const base::Context& ctx, const std::function<void(const std::string&)>& onPull) override {
    types::events::ListOptions opts;
    opts.Filters.Add("type", "image");
    opts.Filters.Add("event", "pull");
    auto q = engineclient::client::Events(*cli_, ctx, opts);
    base::Error ended;
    bool done = false;
    while (!done) {
      // Waits on both channels at once, so an error is noticed even while no pulls arrive. onPull
      // runs in this loop, and a slow one delays the next event.
      int chosen = base::Select(
          ctx, {base::SelectCase::Recv<types::events::Message>(
                    *q.messages, [&](std::optional<types::events::Message> m) { if (m) onPull(m->Actor.ID); }),
                base::SelectCase::Recv<base::Error>(*q.errors, [&](std::optional<base::Error> e) {
                  if (e) ended = *e;
                  done = true;
                })});
      // The context ended, which is a normal stop and not reported as an error.
      if (chosen < 0) return {};
    }
    return ended;
  }

 private:
  engineclient::client::ClientPtr cli_;
};

}  // namespace

base::Result<engineclient::client::ClientPtr> newNorvakClient(const std::string& host) {
  return engineclient::client::NewClientWithOpts(
      {engineclient::client::WithHost(host), engineclient::client::WithHTTPHeaders({{"User-Agent", "Norvak-Desktop-VM"}})});
}

std::shared_ptr<Engine> NewEngine(engineclient::client::ClientPtr cli) {
  return std::make_shared<clientEngine>(std::move(cli));
}

}  // namespace norvak::sealcell::mount_approver
