#include "worktable/pkg/storeevents/storeevents.h"

#include "common/pkg/logger/logger.h"

namespace norvak::worktable::storeevents {

namespace {

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("storeevents");
  return l;
}

class service : public Service {
 public:
  service(events::Broker& broker, store::Store& s) : events_(broker), store_(s) {}

  base::Error UpdateEnvStatus(const devenvs::ID& id, const std::string& status, const std::string& reason) override {
    auto env = store_.GetByID(id);
    if (!env) return env.error();
    auto entry =
        log().WithFields({{"env", id.value}, {"env_name", env->Name}, {"status", status}, {"reason", reason}});
    if (status == kStatusLogging) {
      entry.Error("LOGGING is a virtual status - ignored");
      return {};
    }
    // Read, change and write in one step under the store's lock: what another writer set
    // between a separate read and write would be lost.
    std::string name = env->Name;
    base::Error err = store_.UpdateFunc(id, [&](devenvs::DevEnv& stored) {
      stored.State = {status, reason};
      name = stored.Name;
      return base::Error{};
    });
    if (err) return err;
    entry.Info("Updated status, dispatching event");
    const std::string normal = id.String();
    events_.Publish({normal, status, reason, name});
    if (!reason.empty() && status != kStatusError) events_.Publish({normal, kStatusLogging, reason, name});
    return {};
  }

 private:
  events::Broker& events_;
  store::Store& store_;
};

}  // namespace

std::unique_ptr<Service> NewService(events::Broker& broker, store::Store& s) {
  return std::make_unique<service>(broker, s);
}

}  // namespace norvak::worktable::storeevents
