// Registers the published ports of containers and services with the port manager under an
// annotation naming the exposer's namespace and the resource, withdraws them by resource, and
// checks before a container starts that the host ports it will occupy are free.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/backend/ports/ports.h"
#include "common/pkg/ports/forwards.h"

namespace norvak::exposer {

using Record = backend::ports::PortForward;

// The port manager's operations the exposer needs.
class PortManager {
 public:
  virtual ~PortManager() = default;
  virtual base::Error Expose(const base::Context& ctx, const Record& f) = 0;
  virtual base::Result<std::vector<Record>> ListExposed(const base::Context& ctx) = 0;
  virtual base::Error Unexpose(const base::Context& ctx, const Record& f) = 0;
};

using Approver = ports::Approver;

inline constexpr std::string_view kApproverNamespace = "norvak-proxy-port-approver";

class Exposer : public Approver {
 public:
  Exposer(std::shared_ptr<PortManager> manager, std::string ns) : manager_(std::move(manager)), ns_(std::move(ns)) {}

  base::Error Add(const base::Context& ctx, base::Time t, const std::string& id, const std::string& name,
                  const std::vector<ports::PortForward>& forwards);
  base::Result<std::vector<std::string>> List(const base::Context& ctx);
  base::Error Remove(const base::Context& ctx, base::Time t, const std::string& id);
  base::Error Approve(const std::vector<ports::Address>& addresses) override;

 private:
  std::shared_ptr<PortManager> manager_;
  const std::string ns_;
  std::mutex m_;
  std::set<std::string> id_with_no_ports_;
};

std::shared_ptr<Exposer> NewExposer(std::shared_ptr<PortManager> manager, std::string ns);
std::shared_ptr<Exposer> NewApprover(std::shared_ptr<PortManager> manager);

// The forward record of a forward, annotated with namespace/id.
Record ToRecord(const ports::PortForward& f, const std::string& annotation);

}  // namespace norvak::exposer
