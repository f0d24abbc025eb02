// The approver's view of the engine, served by the engine API client.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "common/pkg/sealcell/mount-approver/approver.h"
#include "engineclient/client/client.h"

namespace norvak::sealcell::mount_approver {

// An engine client for host (the VM's engine socket) that announces the VM as its agent.
base::Result<engineclient::client::ClientPtr> newNorvakClient(const std::string& host);

std::shared_ptr<Engine> NewEngine(engineclient::client::ClientPtr cli);

}  // namespace norvak::sealcell::mount_approver
