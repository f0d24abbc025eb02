/*
 * Indexes images into one cache from two sides and answers file listings out of it. Engine events
 * go through a bounded queue to a background worker, while a request puts its id on a bounded
 * stack, signals a second worker and waits. When an image has been handled or a request dropped, a
 * broadcaster wakes the waiting callers, and they look in the cache again. Teardown cancels before
 * it joins, because the tasks use their owner's members.
 */
#include "osmason/pkg/common/container-filesystem/worker/worker.h"

#include <algorithm>

#include "common/pkg/logger/logger.h"
#include "engineclient/client/events.h"

NORVAK_JSON_INSTANTIATE(norvak::osmason::common::containerfs::worker::RequestResult);

namespace norvak::osmason::common::containerfs::worker {
namespace {

namespace api = engineclient::api;

// Built on first use and never deleted, so a task that still logs while the process exits finds it
// intact.
const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("container-filesystem"));
  return *log;
}

class imageClientImpl : public ImageClient {
 public:
  explicit imageClientImpl(engineclient::client::ClientPtr client) : client_(std::move(client)) {}

  base::Error Events(const base::Context& ctx, const std::function<void(const ImageEvent&)>& on) override {
    api::types::events::ListOptions opts;
    opts.Filters.Add("type", "image");
    // Of these five actions, listen() drops the id from the cache on delete and prune, and queues
    // it for indexing on import, load and pull.
    for (const char* e : {"delete", "import", "load", "pull", "prune"}) opts.Filters.Add("event", e);
    auto q = engineclient::client::Events(*client_, ctx, opts);
    for (;;) {
      std::optional<api::types::events::Message> msg;
      std::optional<base::Error> err;
      // A closed channel delivers an empty optional, which looks the same as a case that did not
      // fire. These flags tell the two apart, and being declared inside the loop they start false
      // in each round.
      bool msgClosed = false, errClosed = false;
      int fired = base::Select(ctx, {base::SelectCase::Recv<base::Error>(*q.errors,
                                                                         [&](std::optional<base::Error> e) {
                                                                           errClosed = !e;
                                                                           err = std::move(e);
                                                                         }),
                                     base::SelectCase::Recv<api::types::events::Message>(
                                         *q.messages, [&](std::optional<api::types::events::Message> m) {
                                           msgClosed = !m;
                                           msg = std::move(m);
                                         })});
      // Negative means that ctx ended first. The checks below put an error before a message, and
      // on runs only here, after Select has returned.
      if (fired < 0) return ctx.Err();
      if (err) return *err;
      if (errClosed) return base::Errorf("end of the event stream");
      // A closed message channel counts as a plain end without error: the listener logs no
      // warning, but still waits its retry time before it listens again.
      if (msgClosed) return {};
      if (msg) on(ImageEvent{msg->Action, msg->Actor.ID});
    }
  }

  // No image is unpacked here: each image is one empty layer, so every listing is empty.
  base::Result<std::shared_ptr<const Image>> Get(const std::string&) override {
    std::vector<datastructures::Layer> layers(1);
    return datastructures::NewImage(std::move(layers), {});
  }

  base::Result<std::vector<std::string>> List(const base::Context& ctx) override {
    auto images = client_->ImageList(ctx, {});
    if (!images.ok()) return images.error();
    std::vector<std::string> ids;
    for (const auto& i : *images) ids.push_back(i.ID);
    return ids;
  }

 private:
  engineclient::client::ClientPtr client_;
};

}  // namespace

std::shared_ptr<ImageClient> NewImageClient(engineclient::client::ClientPtr client) {
  return std::make_shared<imageClientImpl>(std::move(client));
}

EventIndexer::EventIndexer(std::shared_ptr<ImageClient> client, std::shared_ptr<Cache> cache, size_t queueRoom,
                           base::Duration engineRetryTimeout)
    : client_(std::move(client)), cache_(std::move(cache)), queue_(queueRoom), engineRetryTimeout_(engineRetryTimeout) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // Each round listens under a context of its own, which stop() cancels before the wait, so that
  // work begun for one stream is told to end before the next is opened. The wait, 120 seconds by
  // default, is cut short when the indexer is destroyed.
  listener_ = base::Task("image event listener", [this] {
    while (!ctx_.IsDone()) {
      auto [c, stop] = base::WithCancel(ctx_);
      if (base::Error err = listen(c); err && !ctx_.IsDone()) {
        Log().Warnf("image events: %v; listening again in %s", err, base::FormatDuration(engineRetryTimeout_));
      }
      stop();
      if (ctx_.WaitFor(engineRetryTimeout_)) break;
    }
  });
  // Images come a few at a time: no thread waits for them.
  worker_ = base::Follow<std::string>("image event worker", queue_, ctx_, [this](std::optional<std::string> id) {
    if (!id) return;
    // listen() made the same check before queueing, but the cache may have filled while the id
    // waited in the queue.
    if (cache_->IsFull()) {
      Log().Infof("Reached cache limit, skipping %s", *id);
      return;
    }
    processItem(*id);
  });
}

// The cancel has to come before the joins, since the listener leaves its stream and its loop only
// when ctx_ ends. Both tasks hold this, so they must be over before the members go.
EventIndexer::~EventIndexer() {
  cancel_();
  listener_.Join();
  worker_.Join();
}

// Runs on the listener's thread, so it does no indexing itself. Deletes take effect at once, while
// new images are handed to the worker.
base::Error EventIndexer::listen(const base::Context& ctx) {
  return client_->Events(ctx, [this](const ImageEvent& e) {
    if (e.action == "delete" || e.action == "prune") {
      cache_->Delete(e.id);
      return;
    }
    if (cache_->IsFull()) {
      Log().Infof("Reached cache limit, skipping %s", e.id);
    } else if (!queue_.TrySend(e.id)) {
      Log().Infof("Event queue is full, skipping %s", e.id);
    }
  });
}

void EventIndexer::processItem(const std::string& id) {
  // The image may have been indexed by a request, or queued twice. Any entry counts here, even one
  // that holds an error; only a request tries such an image again.
  if (cache_->GetData(id).second) return;
  auto img = client_->Get(id);
  if (!img.ok()) {
    Log().Errorf("indexing image %s: %v", id, img.error());
  } else {
    cache_->SetImage(id, *img);
  }
  Log().Infof("processed image %s", id);
}

RequestProcessor::RequestProcessor(std::shared_ptr<ImageClient> client, std::shared_ptr<Cache> cache, size_t stackSize)
    : client_(std::move(client)), cache_(std::move(cache)), stack_(stackSize) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // Requests come a few a run: no thread waits for them.
  worker_ = base::ChannelWatch("image request worker", ctx_, {&notifyWorker_}, [this] { return work(); });
  broadcaster_ = base::Task("image request broadcaster", [this] { broadcast(); });
}

RequestProcessor::~RequestProcessor() {
  cancel_();
  worker_.Join();
  broadcaster_.Join();
}

// Waits until the image is in the cache, its entry carries an error, or ctx ends. In the last case
// the answer is empty, with neither image nor error.
RequestProcessor::Answer RequestProcessor::RequestImage(const base::Context& ctx, const std::string& id) {
  auto wake = std::make_shared<base::Channel<int>>(1);
  // Subscribing comes before the look in the cache. The other way round, an image stored and
  // published between the two steps would wake nobody here, and the caller would wait on.
  if (subscribe_.Send(wake, ctx)) return {};
  struct unsubscribeOnExit {
    RequestProcessor* p;
    Wake w;
    // The broadcaster takes it unless the processor is going away, when nothing waits on it.
    ~unsubscribeOnExit() { p->unsubscribe_.Send(w, p->ctx_).IgnoreError(); }
  } leave{this, wake};
  // Only an image found at this first look is a cache hit. An entry with an error does not answer
  // the request but has the image asked for again.
  auto [data, found] = cache_->GetData(id);
  if (found && !data->Err) return {data->image, true, {}};
  requestItem(id);
  for (;;) {
    if (!wake->Recv(ctx)) return {};
    // A wake does not say which image it is for, so the cache is asked again, and the loop goes on
    // waiting while this id has no entry.
    auto [now, there] = cache_->GetData(id);
    if (there) return {now->image, false, now->Err};
  }
}

void RequestProcessor::requestItem(const std::string& id) {
  // With room for 10, an eleventh waiting id pushes out the one at the back, which is returned
  // here. Its askers learn of it through the error in the cache and the publish that follows.
  std::string dropped = stack_.SetToFront(id);
  if (!dropped.empty()) {
    cache_->TrySetImageError(dropped, base::Errorf("request limit reached"));
    publish_.Send(1, ctx_).IgnoreError();  // fails only once the processor stops
  }
  (void)notifyWorker_.TrySend(1);
}

void RequestProcessor::processItem(const std::string& id) {
  auto [data, found] = cache_->GetData(id);
  // A second request for the same id may find the work already done. The publish below happens
  // even so, for those still waiting.
  if (!found || data->Err) {
    auto img = client_->Get(id);
    if (!img.ok()) {
      Log().Errorf("indexing image %s: %v", id, img.error());
    } else {
      cache_->SetImage(id, *img);
    }
  }
  publish_.Send(1, ctx_).IgnoreError();  // fails only once the processor stops
}

base::ChannelWatch::Next RequestProcessor::work() {
  if (ctx_.IsDone()) return base::ChannelWatch::kEnd;
  // The signal is taken before the stack is emptied. A request that comes after the last Pop
  // leaves a new signal, which the next call finds. One slot is enough, since a single signal has
  // the whole stack worked off.
  if (!notifyWorker_.TryRecv()) return base::ChannelWatch::kWait;
  while (!ctx_.IsDone()) {
    auto id = stack_.Pop();
    if (!id) break;
    processItem(*id);
  }
  return base::ChannelWatch::kAgain;
}

// Sole owner of the subscriber list, which therefore needs no lock: joining, leaving and
// publishing all reach it as channel messages, one at a time.
void RequestProcessor::broadcast() {
  std::vector<Wake> subscribed;
  for (;;) {
    int fired = base::Select(
        ctx_, {base::SelectCase::Recv<int>(publish_,
                                           [&](std::optional<int>) {
                                             // Each wake channel has room for one. If it is full,
                                             // a wake is already pending and will do, so the
                                             // broadcaster never blocks on a slow caller.
                                             for (const auto& w : subscribed) (void)w->TrySend(1);
                                           }),
               base::SelectCase::Recv<Wake>(unsubscribe_,
                                            [&](std::optional<Wake> w) {
                                              if (w) std::erase(subscribed, *w);
                                            }),
               base::SelectCase::Recv<Wake>(subscribe_, [&](std::optional<Wake> w) {
                 if (w) subscribed.push_back(*w);
               })});
    if (fired < 0) return;
  }
}

// The cache is declared first in the class, so it exists before the two users that share it. The
// last argument of each is its room: 20 queued events, 10 stacked requests.
ImageStorage::ImageStorage(std::shared_ptr<ImageClient> client)
    : cache_(std::make_shared<Cache>(500000, 10)),
      eventIndexer_(client, cache_, 20),
      requestProcessor_(client, cache_, 10) {}

base::Result<RequestResult> ImageStorage::GetFiles(const base::Context& ctx, const std::string& id,
                                                   const std::vector<std::string>& paths) {
  auto a = requestProcessor_.RequestImage(ctx, id);
  if (a.err) return a.err;
  RequestResult r;
  r.CacheHit = a.cacheHit;
  // The asker went away before the image was indexed: nothing to list for it.
  if (!a.image) return r;
  for (const std::string& p : paths) {
    // Keyed by path, so an entry that two of the asked paths both list appears once.
    for (const auto& rec : a.image->ReadPath(p)) r.Files[rec.Path] = rec.info;
  }
  return r;
}

std::unique_ptr<ImageStorage> NewImageStorage(engineclient::client::ClientPtr client) {
  return std::make_unique<ImageStorage>(NewImageClient(std::move(client)));
}

}  // namespace norvak::osmason::common::containerfs::worker
