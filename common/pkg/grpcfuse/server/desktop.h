// The desktop's path controller as the file server's: request names become Windows paths
// and only the shared folders may be touched.
#pragma once

#include <memory>

#include "common/pkg/grpcfuse/server/server.h"
#include "common/pkg/pathcontroller/pathcontroller.h"

namespace norvak::grpcfuse::server {

std::shared_ptr<PathController> FromDesktop(std::shared_ptr<pathcontroller::DesktopPathController> pc);

}  // namespace norvak::grpcfuse::server
