#include "worktable/pkg/events/events.h"

#include <set>

namespace norvak::worktable::events {

namespace {

class eventsBroker : public Broker {
 public:
  void Start() override {
    std::set<Subscriber> subscribers;  // the broker task's alone
    for (;;) {
      bool stop = false;
      base::Select(base::Context::Background(),
                   {base::SelectCase::Recv<bool>(stopCh_, [&](std::optional<bool>) { stop = true; }),
                    base::SelectCase::Recv<Event>(publishCh_,
                                                  [&](std::optional<Event> e) {
                                                    if (!e) return;
                                                    deliver(subscribers, *e);
                                                  }),
                    base::SelectCase::Recv<Subscriber>(subCh_,
                                                       [&](std::optional<Subscriber> s) {
                                                         if (s) subscribers.insert(*s);
                                                       }),
                    base::SelectCase::Recv<Subscriber>(unsubCh_, [&](std::optional<Subscriber> s) {
                      if (!s) return;
                      subscribers.erase(*s);
                      (*s)->Close();
                    })});
      if (stop) return;
    }
  }

  void Stop() override { stopCh_.Close(); }

  Subscriber Subscribe() override {
    auto s = std::make_shared<base::Channel<Event>>(kSubscriberSlots);
    subCh_.Send(s).IgnoreError();  // the queue is never closed
    return s;
  }

  void Unsubscribe(const Subscriber& s) override { unsubCh_.Send(s).IgnoreError(); }  // never closed

  void Publish(const Event& e) override { publishCh_.Send(e).IgnoreError(); }  // never closed

 private:
  // No delivery waits. A stream whose queue is full would miss the event without knowing, and
  // show a state the environment has left: it is let go instead, so its reader gets what its
  // queue holds, then the end of the stream, and reads the whole state again.
  static void deliver(std::set<Subscriber>& subscribers, const Event& e) {
    for (auto it = subscribers.begin(); it != subscribers.end();) {
      if ((*it)->TrySend(e)) {
        ++it;
        continue;
      }
      (*it)->Close();
      it = subscribers.erase(it);
    }
  }

  base::Channel<bool> stopCh_{0};
  base::Channel<Event> publishCh_{1};
  base::Channel<Subscriber> subCh_{1};
  base::Channel<Subscriber> unsubCh_{1};
};

}  // namespace

std::unique_ptr<Broker> NewBroker() { return std::make_unique<eventsBroker>(); }

}  // namespace norvak::worktable::events
