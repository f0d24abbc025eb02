// The consumer loop of a ring-buffer reader shared by init's eBPF tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/ebpf/ebpf.h"

namespace norvak::osmason::init::ebpf {

// What handle does with one read: true to read on, false to end the loop.
using RecordHandler = std::function<bool(base::Result<std::vector<uint8_t>> record)>;

// Reads records on a task of its own and hands each (or its read error) to handle on the
// calling task until ctx ends or handle says stop. On the way out it closes the reader, which
// wakes a read still waiting, and joins the reading task; a record read after the loop ended
// is dropped.
void ConsumeRing(const base::Context& ctx, platform::ebpf::RingReader& reader, const RecordHandler& handle);

}  // namespace norvak::osmason::init::ebpf
