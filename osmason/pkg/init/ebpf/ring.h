// The consumer loop of a ring-buffer reader shared by init's eBPF tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/logger/logger.h"
#include "platform/ebpf/ebpf.h"

namespace norvak::osmason::init::ebpf {

using RecordHandler = std::function<void(const std::vector<uint8_t>& record)>;

// Reads records on a task of its own and hands each to handle on the calling task until ctx
// ends or the reader is closed; other read errors are logged to log and reading goes on. On
// the way out it closes the reader, which wakes a read still waiting, and joins the reading
// task; a record read after the loop ended is dropped.
void ConsumeRing(const base::Context& ctx, platform::ebpf::RingReader& reader, const logger::ComponentLogger& log,
                 const RecordHandler& handle);

}  // namespace norvak::osmason::init::ebpf
