// What the "host network" task's dataplane asks of the host's backend and of the engine, in a
// file of its own: the engine client's headers stay out of the task table.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "osmason/pkg/init/hostnetwork/dataplane_task.h"

namespace norvak::backend {
class Client;
}

namespace norvak::osmason::init {

hostnetwork::LoadDeps hostNetworkLoadDeps(std::shared_ptr<backend::Client> client,
                                          std::function<base::Result<std::string>(const base::Context&)> tunnelryCIDR);

}  // namespace norvak::osmason::init
