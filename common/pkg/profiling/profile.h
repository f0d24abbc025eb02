// The pprof profile format: a gzip-compressed protocol buffer of the profile message.
// Only the messages and fields that a CPU profile needs are written.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace norvak::profiling {

// One sampled call stack, innermost frame first. Every frame but the first is a return
// address.
struct StackSample {
  std::vector<uintptr_t> pcs;
  int64_t count = 0;
};

// The CPU profile of the samples, symbolised in this process, gzip-compressed.
base::Result<std::string> EncodeCPUProfile(const std::vector<StackSample>& samples, base::Time start,
                                           base::Duration duration, base::Duration period);

// A profile of process-wide figures, one value per sample type, without stacks; no values: a
// profile without samples.
base::Result<std::string> EncodeValueProfile(const std::vector<std::pair<std::string, std::string>>& sampleTypes,
                                             const std::vector<int64_t>& values, base::Time start);

}  // namespace norvak::profiling
