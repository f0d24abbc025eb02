// The Host Compute Service's procedures as the compute-system wrapper calls them. Texts are
// UTF-8 here; a text holding a NUL fails the call before the service is reached. Each call
// answers a 32-bit result code (negative: failure) and, where it has one, a result document.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace norvak::win::backend::computesystem {

using HcsSystem = uintptr_t;
using HcsCallback = uintptr_t;
using HRESULT = int32_t;

// The service calls it on threads of its own: (notification type, callback context, status, data).
using NotificationCallback = uint32_t (*)(uint32_t type, uintptr_t context, HRESULT status, const char* data);

class ComputeService {
 public:
  virtual ~ComputeService() = default;
  virtual HRESULT HcsCreateComputeSystem(const std::string& id, const std::string& document, uintptr_t identity,
                                         HcsSystem* system, std::string* result) = 0;
  virtual HRESULT HcsStartComputeSystem(HcsSystem system, const std::string& options, std::string* result) = 0;
  virtual HRESULT HcsTerminateComputeSystem(HcsSystem system, const std::string& options, std::string* result) = 0;
  virtual HRESULT HcsGetComputeSystemProperties(HcsSystem system, const std::string& query, std::string* properties,
                                                std::string* result) = 0;
  virtual HRESULT HcsRegisterComputeSystemCallback(HcsSystem system, NotificationCallback callback, uintptr_t context,
                                                   HcsCallback* handle) = 0;
  virtual HRESULT HcsUnregisterComputeSystemCallback(HcsCallback handle) = 0;
  virtual HRESULT HcsCloseComputeSystem(HcsSystem system) = 0;
  virtual HRESULT HcsGrantVmAccess(const std::string& vmID, const std::string& path) = 0;
};

// The service the wrapper calls. Until one is installed, every procedure fails as a missing
// library does: with the loader's error and without anything being called.
void SetComputeService(std::shared_ptr<ComputeService> service);
std::shared_ptr<ComputeService> CurrentComputeService();

}  // namespace norvak::win::backend::computesystem
