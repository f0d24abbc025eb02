// Progress messages as the engine streams them (pulls, pushes, builds), decoded one after
// another and shown as a terminal and a plain writer show them.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "engineclient/jsonmessage/jsonmessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::engineclient::jsonmessage;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  norvak::base::json::Decoder dec(in);
  for (int i = 0; i < 256; ++i) {
    JSONMessage m;
    if (dec.Decode(m)) break;
    if (m.Progress) {
      m.Progress->winSize = (i % 2 == 0) ? 120 : 40;
      m.Progress->nowFunc = [] { return norvak::base::FromUnixNano(1700000000000000000); };
    }
    std::ostringstream out;
    m.Display(out, i % 2 == 0).IgnoreError();
    m.Display(out, false).IgnoreError();
  }
  return 0;
}
