// The "filters" argument as a client sends it (the current map form and the legacy list form).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engineclient/api/types/filters/filters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::engineclient::api::types::filters;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Args args;
  if (args.UnmarshalJSON(in)) return 0;
  args.Validate({{"label", true}, {"name", true}, {"dangling", true}}).IgnoreError();
  for (const std::string& key : args.Keys()) {
    (void)args.Match(key, "some-name_1");
    (void)args.FuzzyMatch(key, "some");
    (void)args.MatchKVList(key, {{"com.example", "x"}, {"a", ""}});
    args.GetBoolOrDefault(key, false).IgnoreError();  // only a crash counts here
  }
  if (auto text = ToJSON(args); text.ok()) {
    Args back;
    back.UnmarshalJSON(*text).IgnoreError();
  }
  ToParamWithVersion("1.21", args).IgnoreError();
  return 0;
}
