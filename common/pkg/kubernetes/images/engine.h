// The image operations of a pull on an engine's API.
#pragma once

#include <memory>

#include "common/pkg/kubernetes/images/images.h"
#include "engineclient/client/client.h"

namespace norvak::kubernetes::images {

std::unique_ptr<ImageClient> NewEngineImageClient(engineclient::client::ClientPtr client);

}  // namespace norvak::kubernetes::images
