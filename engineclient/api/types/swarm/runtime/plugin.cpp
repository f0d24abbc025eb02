#include "engineclient/api/types/swarm/runtime/plugin.h"

#include "engineclient/api/types/swarm/runtime/plugin.pb.h"
#include "engineclient/protowire/codec.h"

namespace norvak::engineclient::api::types::swarm::runtime {

const google::protobuf::Descriptor* PluginPrivilege::Descriptor() { return ::PluginPrivilege::descriptor(); }
const google::protobuf::Descriptor* PluginSpec::Descriptor() { return ::PluginSpec::descriptor(); }

template <typename T>
size_t WireRecord<T>::Size() const {
  return protowire::SizeOf(static_cast<const T&>(*this));
}
template <typename T>
std::string WireRecord<T>::Marshal() const {
  return protowire::Marshal(static_cast<const T&>(*this));
}
template <typename T>
size_t WireRecord<T>::MarshalTo(std::span<char> buf) const {
  return protowire::MarshalTo(static_cast<const T&>(*this), buf);
}
template <typename T>
size_t WireRecord<T>::MarshalToSizedBuffer(std::span<char> buf) const {
  return protowire::MarshalToSizedBuffer(protowire::TableOf<T>(), static_cast<const T*>(this), buf);
}
template <typename T>
base::Error WireRecord<T>::Unmarshal(std::string_view data) {
  return protowire::Unmarshal(protowire::TableOf<T>(), static_cast<T*>(this), data);
}
template <typename T>
std::string WireRecord<T>::String() const {
  return protowire::ShortText(T::Descriptor(), Marshal());
}

template struct WireRecord<PluginPrivilege>;
template struct WireRecord<PluginSpec>;

}  // namespace norvak::engineclient::api::types::swarm::runtime
