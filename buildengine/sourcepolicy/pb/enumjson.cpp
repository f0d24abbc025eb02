/*
 * Converts the three source-policy enumerations to and from JSON by pairing each one with its
 * generated descriptor and leaving the text work to protosupport. Writing calls protosupport
 * directly, while reading goes through one template that casts the parsed number back to the
 * enumeration.
 */
#include "buildengine/sourcepolicy/pb/enumjson.h"

#include "common/pkg/protosupport/enumjson.h"

namespace norvak::buildengine::sourcepolicy::pb {

namespace {

template <typename E>
base::Error Read(E& v, std::string_view data, const google::protobuf::EnumDescriptor* d) {
  // v is passed in for the error text, which names the value it holds: "deny" read over CONVERT
  // gives "unrecognized enum CONVERT value".
  base::Result<int32_t> n = protosupport::UnmarshalJSONEnumValue(d, data, v);
  // Leaving before the assignment keeps the caller's value on failure.
  if (!n.ok()) return n.error();
  v = static_cast<E>(*n);
  return {};
}

}  // namespace

std::string MarshalJSON(PolicyAction v) {
  return protosupport::MarshalJSONEnum(tavro::craftmill::v1::sourcepolicy::PolicyAction_descriptor(), v);
}
std::string MarshalJSON(AttrMatch v) {
  return protosupport::MarshalJSONEnum(tavro::craftmill::v1::sourcepolicy::AttrMatch_descriptor(), v);
}
std::string MarshalJSON(MatchType v) {
  return protosupport::MarshalJSONEnum(tavro::craftmill::v1::sourcepolicy::MatchType_descriptor(), v);
}

base::Error UnmarshalJSON(PolicyAction& v, std::string_view data) {
  return Read(v, data, tavro::craftmill::v1::sourcepolicy::PolicyAction_descriptor());
}
base::Error UnmarshalJSON(AttrMatch& v, std::string_view data) {
  return Read(v, data, tavro::craftmill::v1::sourcepolicy::AttrMatch_descriptor());
}
base::Error UnmarshalJSON(MatchType& v, std::string_view data) {
  return Read(v, data, tavro::craftmill::v1::sourcepolicy::MatchType_descriptor());
}

}  // namespace norvak::buildengine::sourcepolicy::pb
