/*
 * Keeps the list of extensions worth recommending. An update loads the configuration, evaluates it
 * and subscribes to engine events; events start a timer whose expiry evaluates again, and a
 * listing evaluates before it answers. All these paths meet in one refresh function, which applies
 * filters, then rules, and publishes when the result differs. Separate locks guard first use, the
 * lists, the subscriptions and the timer, so an arriving event need not wait for an evaluation.
 */
#include "common/pkg/extensions/suggestions/suggestions.h"

#include <atomic>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/loop.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/client/events.h"
#include "platform/filepath.h"

namespace norvak::extensions::suggestions {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("extensions");
  return l;
}

namespace events = ::norvak::engineclient::api::types::events;

// The test stage's configuration: one featured extension and one that applies while a
// container of an image runs.
constexpr std::string_view kCISuggestions = R"([
  {"extension":"norvaktest/featured-extension","placements":[{"page":"marketplace","content":""},
   {"page":"global-search","content":"A featured test extension"}],"rules":[{"name":"always","with":{}}],
   "isFeatured":true},
  {"extension":"norvaktest/nginx-extension","placements":[{"page":"marketplace","content":"For nginx"}],
   "rules":[{"name":"container-running","with":{"image":"nginx"}}],"isFeatured":false}
])";

class noSuggestions final : public Engine {
 public:
  std::vector<Suggestion> ListApplicableSuggestions(const base::Context&) override { return {}; }
  void Update(const base::Context&) override {}
};

// Must be owned by a shared pointer, as New arranges: timers and event callbacks reach it through
// weak_from_this and do nothing if that is empty.
class engine final : public Engine, public std::enable_shared_from_this<engine> {
 public:
  explicit engine(Options o) : o_(std::move(o)) {
    // Matchers are found by name, so of two with the same name the later one replaces the earlier.
    for (const auto& m : o_.matchers) matchers_[m->Name()] = m;
  }

  std::vector<Suggestion> ListApplicableSuggestions(const base::Context& ctx) override {
    // Concurrent first listings queue here, so one of them performs the update and the others find
    // it done.
    std::lock_guard init(initLock_);
    if (!initialized_.load()) Update(ctx);
    refresh(ctx);
    // Refresh has released this lock, so the copy may already come from a newer evaluation by
    // another thread.
    std::lock_guard lock(mu_);
    return applicable_;
  }

  // A failed fetch leaves the previous configuration in place, and the steps after it still run.
  void Update(const base::Context& ctx) override {
    auto config = fetchConfig(ctx);
    if (!config.ok()) {
      log().Infof("failed to fetch suggestions config: %v", config.error());
    } else {
      const size_t n = config->size();
      {
        // The scope ends before refresh, which takes the same non-recursive mutex and would
        // otherwise deadlock.
        std::lock_guard lock(mu_);
        config_ = std::move(*config);
      }
      log().Infof("loaded suggestions config for %d extensions.", n);
    }
    refresh(ctx);
    if (auto err = registerEngineEvents()) log().Infof("unable to register norvak engine events: %v", err);
    // Set even after a failed step, so later listings do not download again; that takes another
    // call to Update.
    initialized_.store(true);
  }

 private:
  // The built-in configuration wins, then a readable local file, then the download. A local file
  // that does not parse returns its error and does not fall back to the download.
  base::Result<std::vector<Suggestion>> fetchConfig(const base::Context& ctx) {
    if (o_.testStage) return ParseConfig(kCISuggestions);
    if (!o_.extensionsRoot.empty()) {
      const std::string local = platform::Join(o_.extensionsRoot, "test-suggested-extensions.json");
      if (auto data = base::ReadFile(local); data.ok()) {
        log().Infof("Loaded suggestion test file %q\n", local);
        return ParseConfig(*data);
      }
    }
    auto body = o_.downloader->DownloadFile(ctx, o_.baseURL + "/sponsored-extensions.json");
    if (!body.ok()) return body.error();
    return ParseConfig(*body);
  }

  bool suggestible(const base::Context& ctx, const Suggestion& s) {
    if (!s.Rules) return false;
    for (const auto& rule : *s.Rules) {
      auto m = matchers_.find(rule.Name);
      // One matching rule is enough. A rule whose name has no registered matcher counts as not
      // matching.
      if (m != matchers_.end() && m->second->Match(ctx, rule, s)) return true;
    }
    return false;
  }

  // Evaluations never overlap: the matchers ask the engine and run programs under the lock.
  void refresh(const base::Context& ctx) {
    std::lock_guard lock(mu_);
    std::vector<Suggestion> out;
    for (const auto& s : config_) {
      bool pass = true;
      for (const auto& f : o_.filters) {
        // The first refusal settles it, and filters bind featured suggestions too.
        if (!f->IsApplicable(ctx, s)) {
          pass = false;
          break;
        }
      }
      // A featured suggestion skips its rules, which saves the engine requests they may cost.
      if (pass && (s.IsFeatured || suggestible(ctx, s))) out.push_back(s);
    }
    // The comparison covers order and all fields, so a changed placement text is announced as
    // well. An empty first result equals the initial list and is not.
    if (out == applicable_) return;
    applicable_ = std::move(out);
    if (!o_.publish) return;
    // Called with mu_ held, so the callback must not list or update on the same thread.
    if (auto err = o_.publish(EventSuggestionsChanged)) log().Infof("failed publishing suggestions changed event: %v", err);
  }

  // A burst of events yields one evaluation, one interval after its last event.
  void debounce() {
    std::weak_ptr<engine> self = weak_from_this();
    auto timer = base::EventLoop::Process().After("suggestions debounce", o_.debounce, [self] {
      if (auto e = self.lock()) e->refresh(base::Context::Background());
    });
    std::lock_guard lock(timerMu_);
    // Replacing the registration drops the timer of the preceding event, which is how a burst ends
    // in one evaluation.
    timer_ = std::move(timer);
  }

  base::Error registerEngineEvents() {
    if (!o_.norvakClient) return base::Error::New("no engine client");
    auto cli = o_.norvakClient();
    // Returning here leaves the existing subscriptions and their client untouched.
    if (!cli.ok()) return cli.error();
    // The subscription outlives the request or run that made it: it ends when the next one
    // replaces it, or with the engine. The old one ends outside the lock, as its callbacks may
    // be waiting for a refresh.
    std::vector<engineclient::client::EventsFollow> old;
    std::unique_lock lock(subMu_);
    if (!follows_.empty()) {
      log().Infof("Closing Norvak events registration");
      old = std::move(follows_);
      follows_.clear();
    }
    // Held until the function returns, so the former client outlives the subscriptions made on it,
    // which are cleared before that.
    engineclient::client::ClientPtr previous = std::move(client_);
    client_ = *cli;
    struct sub {
      const char* type;
      std::vector<std::string> events;
    };
    std::weak_ptr<engine> self = weak_from_this();
    // An empty event list adds no event filter, so the image subscription is narrowed by type
    // alone, while the container one asks for start and die.
    for (const sub& s : {sub{"image", {}}, sub{"container", {"start", "die"}}, sub{"volume", {"mount", "unmount"}}}) {
      events::ListOptions options;
      options.Filters.Add("type", s.type);
      for (const auto& e : s.events) options.Filters.Add("event", e);
      engineclient::client::EventCallbacks callbacks;
      callbacks.on_start = [] {};
      // A strong pointer would form a cycle, since the engine owns the subscriptions that own
      // these callbacks.
      callbacks.on_message = [self](events::Message) {
        if (auto e = self.lock()) e->debounce();
      };
      callbacks.on_end = [](base::Error err) { log().Infof("Exiting listening to Norvak events: %v", err); };
      follows_.push_back(engineclient::client::FollowEvents(*client_, base::Context::Background(), options,
                                                            std::move(callbacks)));
    }
    lock.unlock();
    old.clear();
    return {};
  }

  const Options o_;
  std::map<std::string, std::shared_ptr<Matcher>> matchers_;
  std::mutex initLock_;
  std::atomic<bool> initialized_{false};
  std::mutex mu_;
  std::vector<Suggestion> config_;
  std::vector<Suggestion> applicable_;
  std::mutex subMu_;
  // Declared before the subscriptions, so it is destroyed after them.
  engineclient::client::ClientPtr client_;
  std::vector<engineclient::client::EventsFollow> follows_;
  std::mutex timerMu_;
  base::LoopRegistration timer_;
};

}  // namespace

base::Result<std::vector<Suggestion>> ParseConfig(std::string_view data) {
  std::vector<Suggestion> out;
  if (auto err = base::json::Unmarshal(data, out)) return err;
  return out;
}

std::shared_ptr<Engine> New(Options o) {
  // Overrides whatever interval the caller set.
  if (o.testStage) o.debounce = std::chrono::milliseconds(10);
  return std::make_shared<engine>(std::move(o));
}

std::shared_ptr<Engine> NoSuggestions() { return std::make_shared<noSuggestions>(); }

}  // namespace norvak::extensions::suggestions
