#include "engineclient/api/types/strslice/strslice.h"

namespace norvak::base::json {

Error Codec<engineclient::api::types::strslice::StrSlice>::Decode(std::string_view data,
                                                                   engineclient::api::types::strslice::StrSlice& s) {
  std::vector<std::string> list;
  if (!Unmarshal(data, list)) {
    s.assign(list.begin(), list.end());
    return {};
  }
  std::string one;
  NORVAK_RETURN_IF_ERROR(Unmarshal(data, one));
  s.assign(1, std::move(one));
  return {};
}

}  // namespace norvak::base::json
