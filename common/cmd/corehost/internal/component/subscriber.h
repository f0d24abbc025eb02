// Named publishers of events and typed subscribers that follow them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <vector>

#include "base/channel.h"
#include "base/panic.h"
#include "base/partial.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/reflectx/reflectx.h"

namespace norvak::corehost::component {

// Delivers each event to its subscribers in the publishing thread, in subscription order, under
// its lock: a handler must not publish on or subscribe to the same publisher.
template <typename E>
class publisher final : public publisherBase {
 public:
  explicit publisher(Source name) : name(std::move(name)) {}

  std::type_index eventType() const override { return typeid(E); }
  void publish(const void* event) override {
    std::lock_guard g(m);
    lastPublishedEvent = *static_cast<const E*>(event);
    for (const auto& h : subscribers) h(&lastPublishedEvent);
  }
  void subscribe(std::function<void(const void*)> handler) override {
    std::lock_guard g(m);
    subscribers.push_back(std::move(handler));
    subscribers.back()(&lastPublishedEvent);
  }

 private:
  std::mutex m;
  Source name;
  E lastPublishedEvent{};
  std::vector<std::function<void(const void*)>> subscribers;
};

template <typename E>
PublisherKind PublisherKindOf() {
  return PublisherKind{typeid(E), [](const Source& name) { return std::make_shared<publisher<E>>(name); }};
}

// The publish function of the publisher named name (created on first use).
template <typename E>
std::function<void(const E&)> RegisterPublisher(const std::shared_ptr<Factory>& f, const Source& name) {
  auto publish = f->registerPublisher(name, PublisherKindOf<E>());
  return [publish](const E& event) { publish(&event); };
}

template <typename T>
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void EndNotify() = 0;
  virtual T Get() = 0;
  // A one-slot channel that starts with the current value; while a value waits unread, newer
  // changes do not enter it.
  virtual std::shared_ptr<base::Channel<T>> Notify() = 0;
  // The callback runs in the publishing thread with the subscriber lock held: it must not call
  // this subscriber's OnChanges, Notify or EndNotify, nor publish on its publisher.
  virtual void OnChanges(ChangeCallback<T> callback) = 0;
};

// The value of T that event gives: its one field of type T, else its fields copied by name.
template <typename T, typename E>
base::Partial<T> extract(const E& event, const T& current) {
  T out = current;
  base::Error byType = reflectx::GetFieldFromType(&out, event);
  if (!byType) return {out, {}};
  auto [_, byName] = reflectx::CopyFields(&out, event);
  if (!byName) return {out, {}};
  return {out, Errs().Join({byType, byName})};
}

template <typename T, typename E>
class subscriber final : public Subscriber<T> {
 public:

  void EndNotify() override {
    std::lock_guard g(m);
    if (ch) ch->Close();
    ch.reset();
  }
  // Never waits for the subscriber lock, so a change callback may call it (and sees the old value).
  T Get() override {
    std::lock_guard g(currentMu);
    return current;
  }
  std::shared_ptr<base::Channel<T>> Notify() override {
    std::lock_guard g(m);
    if (!ch) {
      ch = std::make_shared<base::Channel<T>>(1);
      ch->TrySend(Get());
    }
    return ch;
  }
  void OnChanges(ChangeCallback<T> cb) override {
    std::lock_guard g(m);
    callback = std::move(cb);
  }

  void handleEvent(const E& event) {
    std::lock_guard g(m);
    T old = Get();
    // Whether E can give a T at all was settled when the subscriber was made; an event that
    // gives nothing leaves the value as it was.
    auto [value, _] = extract(event, old);
    if (reflectx::DeepEqual(value, old)) return;
    if (callback) callback(old, value);
    if (ch) ch->TrySend(value);  // an unread older value stays
    std::lock_guard c(currentMu);
    current = std::move(value);
  }

 private:
  std::mutex m;
  std::mutex currentMu;  // guards current alone; never held across a callback
  T current{};
  ChangeCallback<T> callback;
  std::shared_ptr<base::Channel<T>> ch;
};

// A subscriber that follows the publisher named name, taking a T from each event of type E. A
// type T that events cannot give is a programming error (a panic).
template <typename T, typename E>
std::shared_ptr<Subscriber<T>> NewSubscriber(const std::shared_ptr<Factory>& f, const Source& name) {
  auto s = std::make_shared<subscriber<T, E>>();
  if (auto [_, err] = extract(E{}, T{}); err) base::ThrowPanic(err);
  // The publisher holds the subscriber for its whole life.
  f->subscribeToPublisher(name, PublisherKindOf<E>(),
                          [s](const void* event) { s->handleEvent(*static_cast<const E*>(event)); });
  return s;
}

}  // namespace norvak::corehost::component
