// The component factory: the one object through which backend components reach the settings
// (typed views and updaters) and each other (named publishers).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/error.h"
#include "common/cmd/corehost/internal/component/record.h"
#include "common/cmd/corehost/internal/settingsloader/loader.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::component {

// The framework's logger and error helper (component "component").
const logger::ComponentLogger& Log();
const errordef::Helper& Errs();

// The name of a publisher; printed as a record ("{kubernetes}").
struct Source {
  std::string Name;
  friend auto operator<=>(const Source&, const Source&) = default;
};
BOOST_DESCRIBE_STRUCT(Source, (), (Name))

// A publisher seen without its event type.
class publisherBase {
 public:
  virtual ~publisherBase() = default;
  virtual std::type_index eventType() const = 0;
  // event points to a value of eventType().
  virtual void publish(const void* event) = 0;
  virtual void subscribe(std::function<void(const void*)> handler) = 0;
};

// How to make a publisher of one event type.
struct PublisherKind {
  std::type_index eventType;
  std::function<std::shared_ptr<publisherBase>(const Source&)> make;
};

class Factory;

// The settings records read for one notification pass, one per record type: the views of a
// type share one reading of the settings instead of each reading and decoding its own.
class SettingsPass {
 public:
  // A record and the number of its reading: a reading with a higher number saw the same
  // settings or newer ones.
  template <typename T>
  struct Reading {
    const T& record;
    uint64_t number;
  };

  explicit SettingsPass(Factory& f) : f_(f) {}
  SettingsPass(const SettingsPass&) = delete;
  SettingsPass& operator=(const SettingsPass&) = delete;

  // The current T, read at its first use in this pass.
  template <typename T>
  Reading<T> Fresh();

 private:
  struct record {
    std::shared_ptr<const void> value;
    uint64_t number;
  };
  Factory& f_;
  std::map<const RecordInfo*, record> records_;
};

class Factory {
 public:
  virtual ~Factory() = default;
  virtual void getSettings(settingsloader::RecordRef& record) = 0;
  // getSettings, numbered in the order of the readings.
  virtual uint64_t getNumberedSettings(settingsloader::RecordRef& record) = 0;
  virtual void lock() = 0;
  virtual void notifySettingsSubscribers() = 0;
  virtual std::function<void(const void*)> registerPublisher(const Source& name, const PublisherKind& kind) = 0;
  // key is the view or updater itself; the factory keeps it for its whole life.
  virtual void registerSettings(std::shared_ptr<const void> key, std::string_view type_name,
                                std::function<bool(SettingsPass&)> refresh) = 0;
  virtual void subscribeToPublisher(const Source& name, const PublisherKind& kind,
                                    std::function<void(const void*)> handler) = 0;
  virtual void unlock() = 0;
  // The store's failure leaves the settings as they were.
  virtual base::Error updateSettings(const settingsloader::Values& values, std::string_view source) = 0;
  virtual base::Error validateSettings(const RecordInfo& record) = 0;
};

class factory final : public Factory {
 public:
  explicit factory(std::shared_ptr<settingsloader::SettingsLoader> loader);
  ~factory() override;

  void getSettings(settingsloader::RecordRef& record) override;
  uint64_t getNumberedSettings(settingsloader::RecordRef& record) override;
  void lock() override { m.lock(); }
  void notifySettingsSubscribers() override;
  std::function<void(const void*)> registerPublisher(const Source& name, const PublisherKind& kind) override;
  void registerSettings(std::shared_ptr<const void> key, std::string_view type_name,
                        std::function<bool(SettingsPass&)> refresh) override;
  void subscribeToPublisher(const Source& name, const PublisherKind& kind,
                            std::function<void(const void*)> handler) override;
  void unlock() override { m.unlock(); }
  base::Error updateSettings(const settingsloader::Values& values, std::string_view source) override;
  base::Error validateSettings(const RecordInfo& record) override;

  settingsloader::SettingsLoader& settingsLoader() { return *loader_; }

 private:
  struct Registration {
    std::shared_ptr<const void> key;
    std::function<bool(SettingsPass&)> refresh;
  };
  std::shared_ptr<publisherBase> getOrCreatePublisher(const Source& name, const PublisherKind& kind);

  std::mutex m;  // the factory lock; not re-entrant
  std::shared_ptr<settingsloader::SettingsLoader> loader_;
  // Folded key -> (key as the schema spells it, type).
  std::map<std::string, std::pair<std::string, ValueType>> allowedSettings_;
  std::map<Source, std::shared_ptr<publisherBase>> publishers_;
  // Guards settingsSubscribers_ alone, so that a notification pass can copy it while an
  // updater holds the factory lock.
  std::mutex subscribersMu_;
  // Passes may run at once (an update made while another pass runs notifies on its own
  // thread); the numbers of their readings keep a view from going back to older settings.
  std::mutex readMu_;
  uint64_t readings_ = 0;  // with readMu_ held
  std::map<const void*, std::shared_ptr<const Registration>> settingsSubscribers_;
};

std::shared_ptr<Factory> NewFactory(std::shared_ptr<settingsloader::SettingsLoader> loader);

template <typename T>
SettingsPass::Reading<T> SettingsPass::Fresh() {
  const RecordInfo* info = &DescribeRecord<T>();
  auto it = records_.find(info);
  if (it == records_.end()) {
    auto value = std::make_shared<T>();
    RecordFiller filler(*info, value.get());
    const uint64_t number = f_.getNumberedSettings(filler);
    it = records_.emplace(info, record{std::move(value), number}).first;
  }
  return {*static_cast<const T*>(it->second.value.get()), it->second.number};
}

}  // namespace norvak::corehost::component
