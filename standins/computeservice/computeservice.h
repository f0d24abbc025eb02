// The stand-in of the Host Compute Service: it keeps compute systems as records of their
// documents and states, answers creation and start "pending" and completes them through the
// registered callback from a thread of its own, and records every call it gets (one JSON line
// per call in $NORVAK_STANDIN_RECORDS/computeservice.jsonl). Tests steer the outcomes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/task.h"
#include "win/backend/computesystem/service.h"

namespace norvak::standins::computeservice {

using win::backend::computesystem::HcsCallback;
using win::backend::computesystem::HcsSystem;
using win::backend::computesystem::HRESULT;
using win::backend::computesystem::NotificationCallback;

struct Behaviour {
  // Status of the create and start completions; nullopt: the completion never comes.
  std::optional<HRESULT> createStatus = 0;
  std::optional<HRESULT> startStatus = 0;
  // The system exits (with this status) instead of completing its start.
  std::optional<HRESULT> exitOnStart;
  // Answer of the grant: none, or a failure.
  HRESULT grantStatus = 0;
};

class Service : public win::backend::computesystem::ComputeService {
 public:
  Service();
  ~Service() override;

  HRESULT HcsCreateComputeSystem(const std::string& id, const std::string& document, uintptr_t identity,
                                 HcsSystem* system, std::string* result) override;
  HRESULT HcsStartComputeSystem(HcsSystem system, const std::string& options, std::string* result) override;
  HRESULT HcsTerminateComputeSystem(HcsSystem system, const std::string& options, std::string* result) override;
  HRESULT HcsGetComputeSystemProperties(HcsSystem system, const std::string& query, std::string* properties,
                                        std::string* result) override;
  HRESULT HcsRegisterComputeSystemCallback(HcsSystem system, NotificationCallback callback, uintptr_t context,
                                           HcsCallback* handle) override;
  HRESULT HcsUnregisterComputeSystemCallback(HcsCallback handle) override;
  HRESULT HcsCloseComputeSystem(HcsSystem system) override;
  HRESULT HcsGrantVmAccess(const std::string& vmID, const std::string& path) override;

  void SetBehaviour(Behaviour b);
  // The system ends on its own, as a powered-off VM does.
  void ExitSystem(const std::string& id, HRESULT status = 0);
  // "created", "running", "stopped", or "" when the service holds no such system.
  std::string State(const std::string& id);
  // The document a system was created with.
  std::string Document(const std::string& id);
  // Operations in order ("create <id>", "start <id>", "grant <id> <path>", ...).
  std::vector<std::string> Calls();

 private:
  struct system {
    std::string id, document, state;
    bool terminateOnClose = false;
    NotificationCallback callback = nullptr;
    uintptr_t context = 0;
    HcsCallback registration = 0;
    bool createPending = false;
  };
  void notify(const system& s, uint32_t type, HRESULT status);
  void record(const std::string& call);

  std::mutex m_;
  Behaviour b_;
  std::map<HcsSystem, system> systems_;
  HcsSystem next_ = 0x100;
  std::vector<std::string> calls_;
  // Notifications go out from here, as the service's own threads deliver them.
  std::shared_ptr<base::Channel<std::function<void()>>> queue_;
  base::Task deliverer_;
};

}  // namespace norvak::standins::computeservice
