/*
 * Turns the engine's container events into run counts and reports on base images, on the process's
 * event loop. Start registers a first subscription and a watch on the context; from then on each
 * message goes to handle, a failed stream is followed again after a pause, and Finish ends the run
 * once. handle derives a short reference, gets its repositories through baseRepos and, for an
 * exit, passes them to the tracker function. baseRepos keeps a list and a map that must change
 * together. Initialize has to succeed before Run or Start, because both refuse to work without the
 * engine client.
 */
#include "common/cmd/corehost/internal/imagetracker/imagetracker.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/loop.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/client/events.h"
#include "engineclient/reference/reference.h"

namespace norvak::corehost::imagetracker {

namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("ImageTracker");
  return l;
}

namespace events = engineclient::api::types::events;

// Set by the build. The constructor adds the path only to a non-empty value, so an empty one
// leaves the endpoint empty and not a bare "/v1/graphql".
constexpr std::string_view kDefaultEndpoint = NORVAK_IMAGE_ANALYSIS_URL;

// Go's default text of the map the log line names, keys in order.
std::string eventText(const events::Message& m) {
  // One attribute x=1 under the action "mark" gives map[norvakEvent:map[action:mark
  // attributes:map[x:1]]].
  std::vector<std::string> attrs;
  for (const auto& [k, v] : m.Actor.Attributes) attrs.push_back(k + ":" + v);
  return "map[norvakEvent:map[action:" + std::string(m.Action) + " attributes:map[" + base::Join(attrs, " ") + "]]]";
}

// The base repositories of every image of every match.
std::vector<baseRepo> flatten(const analytics::data::lookward::BaseImagesByDiffIdsQuery& answer) {
  std::vector<baseRepo> out;
  for (const auto& match : answer.imagesByDiffIds) {
    for (const auto& image : match.images) {
      // An image without a repository adds nothing, so an answer with matches can still flatten to
      // an empty list, which handle reports as "unknown".
      if (!image.repository) continue;
      const auto& r = *image.repository;
      out.push_back({r.badge, r.hostName, r.repoName, r.supportedTags, r.preferredTags});
    }
  }
  return out;
}

}  // namespace

base::Result<std::vector<baseRepo>> decodeImagesByDiffIds(std::string_view body) {
  auto answer = analytics::data::lookward::decodeAnswer(body);
  if (!answer.ok()) return answer.error();
  return flatten(*answer);
}

// Fails for names the parser refuses, such as a bare 64-digit hex id, and for paths of one part. A
// digest is dropped: "alpine@sha256:..." becomes "alpine:latest".
base::Result<std::string> imageReference(std::string_view image) {
  auto ref = engineclient::reference::ParseNormalizedNamed(image);
  if (!ref.ok()) return base::Errorf("parsing image: %w", ref.error());
  auto slash = ref->Path.find('/');
  if (slash == std::string::npos) return base::Errorf("could not split image path: %s", image);
  // Only the first slash splits: "org/team/app" gives "org" and "team/app", and the result is
  // "org/team/app:latest".
  std::string first = ref->Path.substr(0, slash), second = ref->Path.substr(slash + 1);
  // "nginx" is normalised to the path "library/nginx"; without its prefix it becomes
  // "nginx:latest" again.
  std::string out = first == "library" ? std::string() : first + "/";
  return out + second + ":" + (ref->Tag.empty() ? std::string("latest") : ref->Tag);
}

// Members are initialised in the order the class declares them. analysisClient_ comes before
// options_ there, so it reads options.endpoint before options is moved from; swapping the
// declarations would break that.
ImageTracker::ImageTracker(TrackFunc tracker, std::shared_ptr<features::Query> featureQuery, Options options)
    : tracker_(std::move(tracker)),
      analysisClient_(
          "runtime-trusted-image-tracking",
          options.endpoint.empty() && !kDefaultEndpoint.empty() ? std::string(kDefaultEndpoint) + "/v1/graphql"
                                                                : options.endpoint),
      featureQuery_(std::move(featureQuery)),
      options_(std::move(options)) {}

base::Error ImageTracker::Initialize() {
  if (!options_.newEngineClient) return base::Error::New("no engine client");
  auto c = options_.newEngineClient();
  if (!c.ok()) return c.error();
  norvakClient_ = std::move(*c);
  return {};
}

void ImageTracker::CollectHeartbeatData(const base::Context&, analytics::data::DailyHeartbeat& heartbeat) {
  // Reading and zeroing are one atomic step, so a start counted at the same moment falls into this
  // heartbeat or the next and is not lost.
  heartbeat.TotalContainerRuns = totalContainerRuns_.exchange(0);
}

// One follow of the stream at a time; the next after a pause once one has failed. The run ends
// with its context, or once the engine ends the stream.
struct ImageTracker::Following : std::enable_shared_from_this<ImageTracker::Following> {
  // Not owned; the tracker has to outlive the run.
  ImageTracker* t = nullptr;
  base::Context ctx;
  std::function<void(base::Error)> finish;
  events::ListOptions opts;

  // Guards over, cut, follow, next and done, which the callbacks and Finish may touch from
  // different threads.
  std::mutex m;
  bool over = false;
  // Does nothing until the first Connect, so Connect and Finish can call it without a check.
  base::CancelFunc cut = [] {};
  engineclient::client::EventsFollow follow;
  base::LoopRegistration next, done;

  // Subscribes; the waits for the engine are registrations from here on.
  void Connect() {
    // Each subscription gets a child context, so that it can be cancelled alone while the run's
    // context goes on.
    auto [conn, cancel] = base::WithCancel(ctx);
    auto f = engineclient::client::FollowEvents(
        *t->norvakClient_, conn, opts,
        {.on_start = [] {},
         .on_message = [this](events::Message msg) { t->handle(ctx, msg); },
         .on_end = [this](base::Error err) { Ended(std::move(err)); }});
    // Declared outside the locked block: the replaced subscription is cancelled by oldCut and then
    // destroyed, both after m is released.
    engineclient::client::EventsFollow old;
    base::CancelFunc oldCut;
    bool kept = false;
    {
      std::lock_guard lock(m);
      if (!over) {
        old = std::exchange(follow, std::move(f));
        oldCut = std::exchange(cut, cancel);
        kept = true;
      }
    }
    if (!kept) {  // the run ended meanwhile
      cancel();
      return f.Reset();
    }
    oldCut();
  }

  // Three outcomes: a finished context is left to the done registration, an end of file finishes
  // the run without error, and any other error schedules a new Connect after options_.retry.
  void Ended(base::Error err) {
    if (ctx.IsDone()) return;  // the run's own end follows
    if (base::Is(err, base::ErrEOF) || base::Contains(err.Message(), "unexpected EOF")) return Finish({});
    Log().Warnf("error while listening for events: %v", err);
    // Declared before the lock, so it is destroyed after the unlock and the old registration is
    // not released while m is held.
    base::LoopRegistration replaced;
    std::lock_guard lock(m);
    // Finish has already taken next; a retry stored now would reconnect a run that is over.
    if (over) return;
    replaced = std::exchange(next, base::EventLoop::Process().After("image tracker retry", t->options_.retry,
                                                                    [this] { Connect(); }));
  }

  void Finish(base::Error err) {
    auto keep = shared_from_this();  // its last owner may be a registration released here
    engineclient::client::EventsFollow f;
    base::LoopRegistration n, d;
    base::CancelFunc c;
    {
      std::lock_guard lock(m);
      // The engine's end and the context's end can both arrive here; the first one wins, so finish
      // is called once.
      if (over) return;
      over = true;
      f = std::move(follow);
      n = std::move(next);
      d = std::move(done);
      c = std::move(cut);
    }
    // Cancel first, then release, and call finish last: its receiver may drop the tracker as soon
    // as it is told.
    c();
    f.Reset();
    n.Reset();
    d.Reset();
    finish(std::move(err));
  }
};

base::Error ImageTracker::Run(const base::Context& ctx) {
  // Room for one result lets finish run before Recv waits, as it does when Start refuses at once.
  auto over = std::make_shared<base::Channel<base::Error>>(1);
  Start(ctx, [over](base::Error err) { (void)over->TrySend(std::move(err)); });
  return over->Recv().value_or(base::Error());
}

void ImageTracker::Start(const base::Context& ctx, std::function<void(base::Error)> finish) {
  if (!norvakClient_) return finish(base::Error::New("image tracker not initialised"));
  auto run = std::make_shared<Following>();
  run->t = this;
  run->ctx = ctx;
  run->finish = std::move(finish);
  run->opts.Filters.Add("type", "container");
  run->opts.Filters.Add("event", "start");
  run->opts.Filters.Add("event", "die");
  // Held until both registrations are stored, so a Finish that fires at once waits here and finds
  // them to release.
  std::lock_guard lock(run->m);
  // A plain pointer, since a shared one kept in the run's own next would make the run own itself.
  run->next = base::EventLoop::Process().Post("image tracker", [r = run.get()] { r->Connect(); });
  // This callback owns the run. The run holds the registration in turn, a cycle that Finish breaks
  // by moving done out.
  run->done = base::EventLoop::Process().WhenDone("image tracker", ctx, [run] { run->Finish({}); });
}

void ImageTracker::handle(const base::Context& ctx, const events::Message& m) {
  // Counted before the image and flag checks, so starts count even with the flag off.
  if (m.Type == "container" && m.Action == "start") totalContainerRuns_++;
  auto image = m.Actor.Attributes.find("image");
  if (image == m.Actor.Attributes.end()) {
    Log().Warnf("ImageTracker: could not extract image from norvak event: %v", eventText(m));
    return;
  }
  if (!featureQuery_ || !featureQuery_->IsEnabled(ctx, features::FeatureName("TrackTrustedImages"))) return;
  auto ref = imageReference(image->second);
  if (!ref.ok()) {
    Log().Warnf("ImageTracker: %v", ref.error());
    return;
  }
  // A start gets this far too and fills the cache for the later exit. If its lookup fails, nothing
  // is cached and the exit asks again.
  auto repos = baseRepos(ctx, *ref);
  if (!repos.ok()) {
    Log().Warnf("ImageTracker: %v", repos.error());
    return;
  }
  if (m.Action != "die") return;
  analytics::data::EventTrustedImage ev;
  ev.Action = "die";
  if (auto d = m.Actor.Attributes.find("execDuration"); d != m.Actor.Attributes.end()) ev.ExecDuration = d->second;
  // Repos and Types run in parallel: the badge at an index belongs to the repository at the same
  // index.
  for (const auto& r : *repos) {
    ev.Repos.push_back(r.Repo);
    ev.Types.push_back(r.Badge);
  }
  // No known repository still makes an event, with one "unknown" in each list.
  if (ev.Repos.empty()) ev.Repos = ev.Types = {"unknown"};
  if (tracker_) tracker_(ev);
}

base::Result<std::vector<baseRepo>> ImageTracker::baseRepos(const base::Context& ctx, const std::string& ref) {
  // Taken before the requests, so an entry's age includes the time they took.
  const base::Time now = options_.now();
  if (auto it = index_.find(ref); it != index_.end()) {
    // The bound is exclusive: an entry of exactly 8 hours is dropped and asked for again.
    if (now - it->second->second.Age < kEntryLife) {
      // splice moves the node to the recently used end without invalidating the iterator that
      // index_ holds.
      imageCache_.splice(imageCache_.end(), imageCache_, it->second);
      return it->second->second.baseRepos;
    }
    // The list node goes first, because its iterator is read from the map entry erased next.
    imageCache_.erase(it->second);
    index_.erase(it);
  }
  engineclient::api::types::image::ListOptions opts;
  opts.Filters.Add("reference", ref);
  auto list = norvakClient_->ImageList(ctx, opts);
  if (!list.ok()) return list.error();
  // No image or several under one reference is an error, and like the other failures here it
  // leaves the cache unchanged.
  if (list->size() != 1) return base::Errorf("image list should return a summary: %s", ref);
  auto inspect = norvakClient_->ImageInspect(ctx, (*list)[0].ID);
  if (!inspect.ok()) return inspect.error();
  auto answer = analysisClient_.ImagesByDiffIds(ctx, inspect->RootFS.Layers);
  if (!answer.ok()) return answer.error();
  auto repos = flatten(*answer);
  // Empty results are cached as well, so an image without known bases is not asked about again
  // while its entry lives.
  imageCache_.emplace_back(ref, imageCacheEntry{repos, now});
  index_[ref] = std::prev(imageCache_.end());
  // The 257th entry pushes out the front one. Its key is read from the node, so the index entry
  // has to go before pop_front; the new entry sits at the back and stays.
  if (imageCache_.size() > kCacheSize) {
    index_.erase(imageCache_.front().first);
    imageCache_.pop_front();
  }
  return repos;
}

// Only builds and registers; the caller still has to call Initialize and then Run or Start.
std::shared_ptr<ImageTracker> NewImageTracker(TrackFunc tracker, std::shared_ptr<features::Query> featureQuery,
                                              analytics::heartbeat::Heartbeat& heartbeat, Options options) {
  auto t = std::make_shared<ImageTracker>(std::move(tracker), std::move(featureQuery), std::move(options));
  heartbeat.RegisterCollector("ImageTracker", t);
  return t;
}

}  // namespace norvak::corehost::imagetracker
