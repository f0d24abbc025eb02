// worktable's client of corehost's backend: usage events, the backend's state and settings.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json_any.h"
#include "base/result.h"
#include "worktable/client/norvakbackend/client.h"

namespace norvak::worktable::client::desktopapi {

class NorvakDesktopNorvakBackendClient {
 public:
  virtual ~NorvakDesktopNorvakBackendClient() = default;
  virtual base::Result<std::map<std::string, base::json::Any>> GetSettings(const base::Context& ctx) = 0;
  // None for an empty answer.
  virtual base::Result<std::optional<norvakbackend::BackendStateResponse>> GetState(const base::Context& ctx) = 0;
  // The event with its properties (none: no "body" key).
  [[nodiscard]] virtual base::Error Track(const base::Context& ctx, const std::string& event,
                                          const std::optional<std::map<std::string, base::json::Any>>& body) = 0;
  virtual const std::shared_ptr<norvakbackend::Configuration>& GetConfig() const = 0;
};

class NorvakDesktopNorvakBackendClientImpl : public NorvakDesktopNorvakBackendClient {
 public:
  explicit NorvakDesktopNorvakBackendClientImpl(std::shared_ptr<norvakbackend::Configuration> cfg)
      : client_(std::make_unique<norvakbackend::APIClient>(std::move(cfg))) {}
  base::Result<std::map<std::string, base::json::Any>> GetSettings(const base::Context& ctx) override;
  base::Result<std::optional<norvakbackend::BackendStateResponse>> GetState(const base::Context& ctx) override;
  base::Error Track(const base::Context& ctx, const std::string& event,
                    const std::optional<std::map<std::string, base::json::Any>>& body) override;
  const std::shared_ptr<norvakbackend::Configuration>& GetConfig() const override { return client_->GetConfig(); }

 private:
  std::unique_ptr<norvakbackend::APIClient> client_;
};

// Over the backend pipe at pipePath (the backend's own when empty). Never fails.
std::unique_ptr<NorvakDesktopNorvakBackendClient> NewNorvakDesktopNorvakBackendClient(const std::string& pipePath);

}  // namespace norvak::worktable::client::desktopapi
