/*
 * Connects typed settings views and named publishers to one settings loader. An update goes to the
 * loader, whose callback starts a pass that refreshes the registered subscribers from shared,
 * numbered readings. Publishers are created on first use by either side and carry one event type
 * each. The factory lock guards the publishers, while subscribers and readings have locks of their
 * own, so a pass never needs the factory lock.
 */
#include "common/cmd/corehost/internal/component/factory.h"

#include <chrono>

#include "base/panic.h"
#include "base/strings.h"
#include "base/time.h"
#include "common/pkg/obfuscate/obfuscate.h"

namespace norvak::corehost::component {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("component");
  return log;
}

const errordef::Helper& Errs() {
  static const errordef::Helper helper = errordef::NewHelper("component", {});
  return helper;
}

// Keys are indexed in lower case, so a field named wslengineenabled finds its key however the
// schema spells it; the schema's spelling is kept for messages.
factory::factory(std::shared_ptr<settingsloader::SettingsLoader> loader) : loader_(std::move(loader)) {
  for (auto& [key, type] : loader_->GetAllowedSettingsMap()) {
    allowedSettings_[base::ToLower(key)] = {key, type};
  }
}

// The loader is shared and may outlive the factory, so the callback with its raw pointer has to be
// removed here.
factory::~factory() { loader_->RegisterUpdateCallback(nullptr); }

std::shared_ptr<Factory> NewFactory(std::shared_ptr<settingsloader::SettingsLoader> loader) {
  auto f = std::make_shared<factory>(std::move(loader));
  // The callback holds a raw pointer because a shared one would form a cycle through the loader,
  // and the destructor that clears it would never run.
  f->settingsLoader().RegisterUpdateCallback([raw = f.get()] { raw->notifySettingsSubscribers(); });
  return f;
}

void factory::getSettings(settingsloader::RecordRef& record) { loader_->Get(record); }

uint64_t factory::getNumberedSettings(settingsloader::RecordRef& record) {
  // Read and numbered together, so that the numbers follow the order of what was read.
  std::lock_guard g(readMu_);
  // With the number taken outside the lock, a pass that read 3000 could be overtaken by one that
  // read 4000 and still get the higher number, making the old value look newer.
  loader_->Get(record);
  return ++readings_;
}

void factory::notifySettingsSubscribers() {
  std::vector<std::shared_ptr<const Registration>> subs;
  {
    // Only the copying is locked. The refreshes run unlocked, so a callback may register
    // subscribers or start another update, and the copied pointers keep each registration alive
    // meanwhile.
    std::lock_guard g(subscribersMu_);
    subs.reserve(settingsSubscribers_.size());
    for (auto& [_, r] : settingsSubscribers_) subs.push_back(r);
  }
  Log().Infof("notifying settings changes to subscribers(%d subscribers)", subs.size());
  auto start = std::chrono::steady_clock::now();
  int notified = 0;
  SettingsPass read(*this);
  for (const auto& r : subs) {
    if (r->refresh(read)) ++notified;
  }
  Log().Infof("%d/%d subscribers notified in %s", notified, subs.size(),
              base::FormatDuration(std::chrono::steady_clock::now() - start));
}

// Takes the factory lock, so the caller must not hold it already. Registering the same key again
// replaces its refresh function.
void factory::registerSettings(std::shared_ptr<const void> key, std::string_view type_name,
                               std::function<bool(SettingsPass&)> refresh) {
  std::lock_guard g(m);
  Log().Infof("registering new settings subscriber: %#v", std::string(type_name));
  auto reg = std::make_shared<const Registration>(Registration{key, std::move(refresh)});
  std::lock_guard t(subscribersMu_);
  settingsSubscribers_[key.get()] = std::move(reg);
}

// Does not take the factory lock, since an updater may already hold it and the mutex is not
// re-entrant.
base::Error factory::updateSettings(const settingsloader::Values& values, std::string_view source) {
  Log().Infof("new settings received from %s: %s", source, obfuscate::JsonString(detail::ToAny(values)));
  if (base::Error err = loader_->Update(values, source)) {
    Log().Warnf("updating settings: %v", err);
    return err;
  }
  Log().Info("updated settings and notified subscribers");
  return {};
}

base::Error factory::validateSettings(const RecordInfo& record) {
  // Errors are collected in field order rather than stopping at the first, so one run names every
  // bad field.
  std::vector<base::Error> errs;
  for (const LeafField& f : record.fields) {
    auto it = allowedSettings_.find(base::ToLower(f.name));
    if (it == allowedSettings_.end()) {
      errs.push_back(Errs().Errorf("unknown setting key %q", f.name));
      continue;
    }
    const auto& [key, type] = it->second;
    // A lockable field passes here with any schema type. A plain string field for a bool key is
    // reported with both type names.
    if (!f.lockable && !f.matches(type)) {
      errs.push_back(Errs().Errorf("setting %q has type %q, expected %q", key, f.type_name,
                                   std::string(settingsloader::TypeName(type))));
    }
  }
  return Errs().Join(std::move(errs));
}

// The caller must hold the factory lock, as the map is searched and changed here.
std::shared_ptr<publisherBase> factory::getOrCreatePublisher(const Source& name, const PublisherKind& kind) {
  auto it = publishers_.find(name);
  if (it == publishers_.end()) {
    auto p = kind.make(name);
    Log().Info("registring publisher:", name);
    it = publishers_.emplace(name, std::move(p)).first;
  }
  // Events travel as untyped pointers, so a publisher and a subscriber that disagree on the type
  // must be stopped here, before a handler reads the event as the wrong type.
  if (it->second->eventType() != kind.eventType) {
    base::ThrowPanic(Errs().Errorf("publisher %s carries events of another type", name.Name));
  }
  return it->second;
}

std::function<void(const void*)> factory::registerPublisher(const Source& name, const PublisherKind& kind) {
  std::lock_guard g(m);
  auto p = getOrCreatePublisher(name, kind);
  // The returned function owns a share of the publisher, so publishing needs neither the factory
  // lock nor another lookup.
  return [p](const void* event) { p->publish(event); };
}

void factory::subscribeToPublisher(const Source& name, const PublisherKind& kind,
                                   std::function<void(const void*)> handler) {
  std::lock_guard g(m);
  getOrCreatePublisher(name, kind)->subscribe(std::move(handler));
}

}  // namespace norvak::corehost::component
