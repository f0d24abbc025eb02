// Typed settings views and updaters over a component's settings record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/panic.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/pkg/obfuscate/obfuscate.h"

namespace norvak::corehost::component {

template <typename T>
using ChangeCallback = std::function<void(const T& old_value, const T& new_value)>;

// A component's read-only, self-refreshing view of its settings record.
template <typename T>
class Settings {
 public:
  virtual ~Settings() = default;
  // Closes and forgets the change channel.
  virtual void EndNotify() = 0;
  virtual T Get() = 0;
  // The schema's defaults for the record's fields. Takes the factory lock: never call it from a
  // change callback.
  virtual T GetDefaults() = 0;
  // A one-slot channel that starts with the current record and then holds the newest one.
  virtual std::shared_ptr<base::Channel<T>> Notify() = 0;
  // The one change callback (empty: none). It runs in the updating thread with the factory lock
  // held: it must not make views, updaters, subscribers or publishers, call GetDefaults or update
  // settings.
  virtual void OnChanges(ChangeCallback<T> callback) = 0;
};

// A component's way to change its settings.
template <typename T>
class SettingsUpdater {
 public:
  virtual ~SettingsUpdater() = default;
  // Calls edit with a private copy of the record and stores the fields it changed; a failed
  // store changes nothing and is the answer.
  virtual base::Error Store(const std::function<void(T*)>& edit) = 0;
  // Store, for a change whose failure the store's own log line reports well enough.
  void Update(const std::function<void(T*)>& edit) { Store(edit).IgnoreError(); }
};

// The fields of old and new whose plain values differ, by field name, with their new values.
template <typename T>
settingsloader::Values settingsDiff(const T& old_value, const T& new_value) {
  settingsloader::Values diff;
  const auto* a = reinterpret_cast<const char*>(&old_value);
  const auto* b = reinterpret_cast<const char*>(&new_value);
  for (const LeafField& f : DescribeRecord<T>().fields) {
    if (!f.value_equal(a + f.offset, b + f.offset)) diff[f.name] = f.to_any(b + f.offset);
  }
  return diff;
}

// What views and updaters share.
template <typename T>
class settingsCommon {
 public:
  explicit settingsCommon(Factory* f) : f(f) {}

  // Validates the record type, reads it and registers refresh under key.
  static void attach(Factory* f, std::shared_ptr<const void> key, T& current, std::string_view kind,
                     std::function<bool(SettingsPass&)> refresh) {
    const RecordInfo& info = DescribeRecord<T>();
    if (base::Error err = f->validateSettings(info)) base::ThrowPanic(err);
    read(f, current);
    f->registerSettings(std::move(key), std::string(kind) + "[" + info.type_name + "]", std::move(refresh));
  }
  static void read(Factory* f, T& out) {
    RecordFiller filler(DescribeRecord<T>(), &out);
    f->getSettings(filler);
  }

  std::mutex m;
  Factory* f;  // absent for a detached view; the factory outlives its views
  T current{};
  uint64_t reading = 0;  // the number of the pass reading that current came from
};

template <typename T>
class componentSettings final : public Settings<T>, public settingsCommon<T> {
 public:
  explicit componentSettings(Factory* f) : settingsCommon<T>(f) {}

  void EndNotify() override {
    std::lock_guard g(this->m);
    if (ch) ch->Close();
    ch.reset();
  }
  T Get() override {
    std::lock_guard g(this->m);
    return this->current;
  }
  T GetDefaults() override {
    T out{};
    if (!this->f) return out;
    auto* own = dynamic_cast<factory*>(this->f);
    if (!own) base::ThrowPanic(Errs().New("settings defaults need the component factory"));
    own->lock();
    RecordFiller filler(DescribeRecord<T>(), &out);
    own->settingsLoader().GetDefaults(filler);
    own->unlock();
    return out;
  }
  std::shared_ptr<base::Channel<T>> Notify() override {
    std::lock_guard g(this->m);
    if (!ch) {
      ch = std::make_shared<base::Channel<T>>(1);
      ch->TrySend(this->current);
    }
    return ch;
  }
  void OnChanges(ChangeCallback<T> cb) override {
    std::lock_guard g(this->m);
    callback = std::move(cb);
  }

  // The refresh the factory runs after each settings update: true when the record changed.
  bool handleNewSettings(SettingsPass& pass) {
    auto start = std::chrono::steady_clock::now();
    const auto [fresh, number] = pass.Fresh<T>();
    T old;
    ChangeCallback<T> cb;
    {
      std::lock_guard g(this->m);
      // A pass that read later settings has already come by.
      if (number <= this->reading) return false;
      this->reading = number;
      if (reflectx::DeepEqual(fresh, this->current)) return false;
      old = this->current;
      cb = callback;
    }
    const std::string& name = DescribeRecord<T>().type_name;
    // The texts are put together directly: a hundred views make two hundred of these lines
    // per change, and the printer costs more than the rest of making them.
    Log().Info("notify " + name);
    if (cb) cb(old, fresh);
    {
      std::lock_guard g(this->m);
      // Unless a pass with later settings came by during the callback: it keeps its record.
      if (number == this->reading) {
        if (ch) {
          // The slot keeps only the newest record.
          ch->TryRecv();
          ch->TrySend(fresh);
        }
        this->current = fresh;
      }
    }
    Log().Info("notifying " + name + " took " + base::FormatDuration(std::chrono::steady_clock::now() - start));
    return true;
  }

 private:
  ChangeCallback<T> callback;
  std::shared_ptr<base::Channel<T>> ch;
};

// A view of T; without a factory it keeps the zero record. A record that does not match the
// settings schema is a programming error: a panic carrying the validation errors.
template <typename T>
std::shared_ptr<Settings<T>> NewSettings(const std::shared_ptr<Factory>& f) {
  auto view = std::make_shared<componentSettings<T>>(f.get());
  if (f) {
    componentSettings<T>* raw = view.get();
    settingsCommon<T>::attach(f.get(), view, raw->current, "componentSettings",
                              [raw](SettingsPass& pass) { return raw->handleNewSettings(pass); });
  }
  return view;
}

template <typename T>
class settingsUpdater final : public SettingsUpdater<T>, public settingsCommon<T> {
 public:
  settingsUpdater(std::string name, Factory* f) : settingsCommon<T>(f), name(std::move(name)) {}

  base::Error Store(const std::function<void(T*)>& edit) override {
    if (!this->f) base::ThrowPanic(Errs().Errorf("settings updater %q has no factory", name));
    this->f->lock();
    struct Unlock {
      Factory* f;
      ~Unlock() { f->unlock(); }
    } unlock{this->f};
    T copy;
    {
      std::lock_guard g(this->m);
      // A value copy: lists and maps of the copy are its own, so in-place edits show in the diff.
      copy = this->current;
    }
    edit(&copy);
    settingsloader::Values diff;
    {
      std::lock_guard g(this->m);
      diff = settingsDiff(this->current, copy);
      Log().Infof("[%s] settings diff: %v", name, obfuscate::JsonString(detail::ToAny(diff)));
    }
    if (diff.empty()) return {};
    return this->f->updateSettings(diff, name);
  }

  // The refresh the factory runs after each settings update; an updater never counts as notified.
  bool updateInternalSettings(SettingsPass& pass) {
    const auto [fresh, number] = pass.Fresh<T>();
    std::lock_guard g(this->m);
    if (number > this->reading) {
      this->reading = number;
      this->current = fresh;
    }
    return false;
  }

 private:
  std::string name;
};

// An updater of T that sends its changes under name.
template <typename T>
std::shared_ptr<SettingsUpdater<T>> NewSettingsUpdater(std::string name, const std::shared_ptr<Factory>& f) {
  auto u = std::make_shared<settingsUpdater<T>>(std::move(name), f.get());
  if (f) {
    settingsUpdater<T>* raw = u.get();
    settingsCommon<T>::attach(f.get(), u, raw->current, "settingsUpdater",
                              [raw](SettingsPass& pass) { return raw->updateInternalSettings(pass); });
  }
  return u;
}

}  // namespace norvak::corehost::component

// A record's view, updater, field table and diff compiled once: the record's package declares
// them extern with NORVAK_COMPONENT_SETTINGS_EXTERN(ns::Record); in a header its users include,
// and compiles them in one .cpp with NORVAK_COMPONENT_SETTINGS_INSTANTIATE(ns::Record); so that
// every file that makes a view of a large record, or compares two, calls that copy instead of
// compiling its own. Both are written at file scope, outside any namespace.
#define NORVAK_COMPONENT_SETTINGS_TEMPLATES(prefix, T)                                                       \
  prefix template const ::norvak::corehost::component::RecordInfo&                                           \
  norvak::corehost::component::DescribeRecord<T>();                                                          \
  prefix template ::norvak::corehost::settingsloader::Values norvak::corehost::component::settingsDiff<T>(   \
      const T&, const T&);                                                                                   \
  prefix template class ::norvak::corehost::component::settingsCommon<T>;                                    \
  prefix template class ::norvak::corehost::component::componentSettings<T>;                                 \
  prefix template class ::norvak::corehost::component::settingsUpdater<T>;                                   \
  prefix template std::shared_ptr<::norvak::corehost::component::Settings<T>>                                \
  norvak::corehost::component::NewSettings<T>(const std::shared_ptr<::norvak::corehost::component::Factory>&); \
  prefix template std::shared_ptr<::norvak::corehost::component::SettingsUpdater<T>>                         \
  norvak::corehost::component::NewSettingsUpdater<T>(std::string,                                            \
                                                     const std::shared_ptr<::norvak::corehost::component::Factory>&)
#define NORVAK_COMPONENT_SETTINGS_EXTERN(T) NORVAK_COMPONENT_SETTINGS_TEMPLATES(extern, T)
#define NORVAK_COMPONENT_SETTINGS_INSTANTIATE(T) NORVAK_COMPONENT_SETTINGS_TEMPLATES(, T)
