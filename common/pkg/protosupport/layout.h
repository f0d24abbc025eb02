// What the codecs need to know about a message type, worked out once per descriptor from the
// descriptor alone, so that one codec serves every generated message.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace norvak::protosupport {

struct FieldInfo {
  const google::protobuf::FieldDescriptor* fd = nullptr;
  // The field's name in Go style ("ignore_cache" -> "IgnoreCache"), which the error texts carry.
  std::string record_name;
  // The wire type of one value; a repeated number also accepts kBytes (a packed run).
  int wire_type = 0;
  bool map = false;
  bool packed = false;
  // Kubernetes-style records: written only when present (a pointer in their Go form); every
  // other singular field of such a record is written always.
  bool reference = false;
  // The field's JSON tag (json_name): its key, left out when empty, or its keys inline.
  std::string json_key;
  bool omitempty = false;
  bool json_inline = false;
};

struct Layout {
  const google::protobuf::Descriptor* descriptor = nullptr;
  std::vector<FieldInfo> fields;
  // The order of the encoded form: fields outside a oneof by ascending number, then the oneof
  // members, oneof by oneof.
  std::vector<const FieldInfo*> write_order;
  // The "illegal tag" error gives the whole tag as its second number rather than the wire type,
  // as the peers of the frontend gateway and source-policy schemas word it (the two agree
  // whenever the field number is 0).
  bool illegal_tag_gives_whole_tag = false;
  // google.protobuf.Timestamp: its own unknown fields are dropped when it is decoded, so they
  // are never written, copied or compared.
  bool drop_unknown = false;
  // google.rpc.Status: decoded by the protobuf library itself, which clears the status first (a
  // later occurrence replaces an earlier one whole) and refuses text that is not UTF-8.
  bool library_decoded = false;
  // The Kubernetes-style records of the remote-build service and the Kubernetes types they
  // embed: every singular field but references written always, unknown fields dropped, JSON by
  // each field's tag.
  bool kubernetes = false;
  // Kubernetes time: set while Seconds is present; written as Seconds and a zero Nanos, read
  // as a whole (a later occurrence replaces it), its nanoseconds ignored; JSON RFC 3339 or null.
  bool kube_time = false;
  // Kubernetes int-or-string: JSON a number or a string by its Type.
  bool int_or_string = false;
  const FieldInfo* Find(int number) const;

  std::vector<const FieldInfo*> dense;  // by field number, when the numbers are small
  std::unordered_map<int, const FieldInfo*> sparse;
};

const Layout& LayoutOf(const google::protobuf::Descriptor* descriptor);

// Whether a singular field is written in the binary form.
inline bool Written(const Layout& layout, const FieldInfo& f, const google::protobuf::Message& m,
                    const google::protobuf::Reflection& r) {
  if (layout.kube_time) return r.HasField(m, layout.fields[0].fd);
  if (layout.kubernetes && !f.reference) return true;
  return r.HasField(m, f.fd);
}

// Go's generated name of a field or oneof: "diff_ids" -> "DiffIds", "byID" -> "ByID".
std::string GoName(const std::string& name);

// The wire type of one value of a field of this type.
int WireTypeOf(const google::protobuf::FieldDescriptor& fd);

}  // namespace norvak::protosupport
