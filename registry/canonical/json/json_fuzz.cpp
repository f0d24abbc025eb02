// Signed metadata as a server sends it: read into generic values and into records, then
// written in both modes. Where the canonical form reads back (raw control bytes in strings are
// its own and do not), it reads back to the same form.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_any.h"
#include "registry/canonical/json/json.h"

namespace {

namespace cj = norvak::registry::canonical::json;

struct Key {
  std::string keytype;
  std::map<std::string, std::string> keyval;
  std::optional<std::vector<cj::Number>> sizes;
  cj::RawMessage custom;
};
BOOST_DESCRIBE_STRUCT(Key, (), (keytype, keyval, sizes, custom))

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  cj::Any doc;
  if (!cj::Unmarshal(in, doc)) {
    cj::Marshal(doc).IgnoreError();
    norvak::base::Result<std::string> canonical = cj::MarshalCanonical(doc);
    if (canonical.ok()) {
      cj::Any again;
      if (!cj::Unmarshal(*canonical, again)) {
        norvak::base::Result<std::string> twice = cj::MarshalCanonical(again);
        if (!twice.ok() || *twice != *canonical) std::abort();
      }
    }
  }
  Key key;
  if (!cj::Unmarshal(in, key)) {
    cj::Marshal(key).IgnoreError();
    cj::MarshalCanonical(key).IgnoreError();
  }
  return 0;
}
