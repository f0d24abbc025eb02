// Random numbers for names and ids that only have to differ (not secrets).
#pragma once

#include <cstdint>

namespace norvak::base {

// A non-negative random 63-bit number, as Go's rand.Int63, from a generator of the calling
// thread's own seeded once from the system.
int64_t RandomInt63();

}  // namespace norvak::base
