// The WebGPU runtime server. The platform has no WebGPU runtime to offer: the server accepts
// nothing and its pipe closes as soon as it is opened.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "platform/conn.h"

namespace norvak::corehost::webgpu {

base::Error RunWithListener(const base::Context& ctx, netconn::SocketListener& listener);

}  // namespace norvak::corehost::webgpu
