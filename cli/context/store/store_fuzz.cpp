// meta.json files written by any command-line program of the user.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/context/store/store.h"

namespace {
struct Endpoint {
  std::string Host;
  bool SkipTLSVerify = false;
};
BOOST_DESCRIBE_STRUCT(Endpoint, (), (Host, SkipTLSVerify))
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::cli::context::store;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const Config config = NewConfig(nullptr, {{"norvak", [] { return std::make_shared<Typed<Endpoint>>(); }}});
  auto meta = ParseMetadata(in, "meta.json", config);
  if (!meta.ok()) return 0;
  // What reads is written in a form that reads back the same.
  auto text = MarshalMetadata(*meta);
  if (!text.ok()) return 0;
  auto again = ParseMetadata(*text, "meta.json", config);
  if (!again.ok()) std::abort();
  auto twice = MarshalMetadata(*again);
  if (!twice.ok() || *twice != *text) std::abort();
  (void)NaturalLess(in.substr(0, size / 2), in.substr(size / 2));
  return 0;
}
