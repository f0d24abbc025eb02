// Every request a client sends to the synchronization service, decoded as the server decodes
// it and checked by the rules the server applies before anything reaches the session manager,
// and the listing a client checks: the first byte picks the message, the rest is its encoding.
#include <cstddef>
#include <cstdint>

#include "sync/pkg/service/synchronization/synchronization.h"

using namespace norvak::sync::service::synchronization;

template <typename M>
void Check(const uint8_t* data, size_t size) {
  M m;
  if (!m.ParseFromArray(data, static_cast<int>(size))) return;
  ensureValid(&m).IgnoreError();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t kind = data[0] % 8;
  ++data, --size;
  switch (kind) {
    case 0: Check<CreateRequest>(data, size); break;
    case 1: Check<ListRequest>(data, size); break;
    case 2: Check<FlushRequest>(data, size); break;
    case 3: Check<PauseRequest>(data, size); break;
    case 4: Check<ResumeRequest>(data, size); break;
    case 5: Check<ResetRequest>(data, size); break;
    case 6: Check<TerminateRequest>(data, size); break;
    default: {
      ListResponse r;
      if (r.ParseFromArray(data, static_cast<int>(size))) EnsureValid(&r).IgnoreError();
    }
  }
  return 0;
}
