#include "common/cmd/corehost/internal/webgpu/webgpu.h"

namespace norvak::corehost::webgpu {

base::Error RunWithListener(const base::Context&, netconn::SocketListener&) { return {}; }

}  // namespace norvak::corehost::webgpu
