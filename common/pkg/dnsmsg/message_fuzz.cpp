// DNS messages from processes in the VM and from the host: parsed, written back and
// truncated.
#include <cstdint>

#include "common/pkg/dnsmsg/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::dnsmsg;
  auto m = Unpack({data, size});
  if (!m.ok()) return 0;
  for (bool compress : {false, true}) {
    m->compress = compress;
    auto packed = Pack(*m);
    if (!packed.ok()) continue;
    auto again = Unpack({reinterpret_cast<const uint8_t*>(packed->data()), packed->size()});
    if (!again.ok()) __builtin_trap();
    again->compress = compress;
    if (!(*again == *m)) __builtin_trap();
  }
  (void)String(*m);
  (void)NameErrorReply(*m);
  Truncate(*m, 512);
  if (Len(*m) > 512 && !m->question.empty() && m->answer.empty() && m->ns.empty() && m->extra.size() <= 1) return 0;
  return 0;
}
