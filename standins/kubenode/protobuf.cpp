/*
 * Converts a Kubernetes binary object to JSON by walking its protobuf bytes against a table of
 * field numbers. ProtobufToJSON strips the prefix, has message read the envelope, picks a schema
 * from the kind found there, then runs message again over the raw bytes inside. message takes one
 * tag at a time from a Reader, calls itself for nested messages and entry for map entries, and
 * collects the values in a JSON object. After a tag, its payload must be read or skipped before
 * the next tag, or payload bytes would be taken for a tag. An error at any depth ends the whole
 * conversion.
 */
#include "standins/kubenode/protobuf.h"

#include <cstdint>
#include <map>
#include <utility>

#include "base/format.h"
#include "base/json_any.h"
#include "base/json_path.h"
#include "common/pkg/protosupport/wire.h"

namespace norvak::standins::kubenode {

namespace {

using base::json::Any;

// How a field is read: a scalar, a nested message of a named schema, or a map of texts.
enum class Type { kString, kInt, kBool, kMessage, kStringMap, kIntOrString };
// The name is the JSON key, and repeated makes the values an array. A kMessage field must set
// message to a key of schemas(), since it becomes the std::string used for the lookup.
struct Field {
  const char* name;
  Type type;
  bool repeated = false;
  const char* message = nullptr;
};
using Schema = std::map<uint32_t, Field>;

const std::map<std::string, Schema>& schemas() {
  // Built once on first use and constant afterwards, so references into it stay valid between
  // calls.
  static const std::map<std::string, Schema> s = {
      {"TypeMeta", {{1, {"apiVersion", Type::kString}}, {2, {"kind", Type::kString}}}},
      {"ObjectMeta",
       {{1, {"name", Type::kString}},
        {2, {"generateName", Type::kString}},
        {3, {"namespace", Type::kString}},
        {11, {"labels", Type::kStringMap}},
        {12, {"annotations", Type::kStringMap}}}},
      {"LabelSelector", {{1, {"matchLabels", Type::kStringMap}}}},
      {"Deployment", {{1, {"metadata", Type::kMessage, false, "ObjectMeta"}}, {2, {"spec", Type::kMessage, false, "DeploymentSpec"}}}},
      {"DeploymentSpec",
       {{1, {"replicas", Type::kInt}},
        {2, {"selector", Type::kMessage, false, "LabelSelector"}},
        {3, {"template", Type::kMessage, false, "PodTemplateSpec"}}}},
      {"PodTemplateSpec", {{1, {"metadata", Type::kMessage, false, "ObjectMeta"}}, {2, {"spec", Type::kMessage, false, "PodSpec"}}}},
      {"PodSpec", {{2, {"containers", Type::kMessage, true, "Container"}}, {3, {"restartPolicy", Type::kString}}}},
      {"Container",
       {{1, {"name", Type::kString}},
        {2, {"image", Type::kString}},
        {3, {"command", Type::kString, true}},
        {4, {"args", Type::kString, true}},
        {5, {"workingDir", Type::kString}},
        {6, {"ports", Type::kMessage, true, "ContainerPort"}},
        {7, {"env", Type::kMessage, true, "EnvVar"}},
        {14, {"imagePullPolicy", Type::kString}}}},
      {"ContainerPort", {{1, {"name", Type::kString}}, {3, {"containerPort", Type::kInt}}, {4, {"protocol", Type::kString}}}},
      {"EnvVar", {{1, {"name", Type::kString}}, {2, {"value", Type::kString}}}},
      {"Service", {{1, {"metadata", Type::kMessage, false, "ObjectMeta"}}, {2, {"spec", Type::kMessage, false, "ServiceSpec"}}}},
      {"ServiceSpec",
       {{1, {"ports", Type::kMessage, true, "ServicePort"}},
        {2, {"selector", Type::kStringMap}},
        {4, {"type", Type::kString}}}},
      {"ServicePort",
       {{1, {"name", Type::kString}},
        {2, {"protocol", Type::kString}},
        {3, {"port", Type::kInt}},
        {4, {"targetPort", Type::kIntOrString}},
        {5, {"nodePort", Type::kInt}}}},
      {"IntOrString", {{1, {"type", Type::kInt}}, {2, {"intVal", Type::kInt}}, {3, {"strVal", Type::kString}}}},
      {"Unknown", {{1, {"typeMeta", Type::kMessage, false, "TypeMeta"}}, {2, {"raw", Type::kString}}}},
  };
  return s;
}

// Nesting deeper than any object above is refused rather than followed.
constexpr int kMaxDepth = 16;

// The wire form's own routines, one field at a time.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool done() const { return at_ >= data_.size(); }

  base::Result<uint64_t> varint() {
    uint64_t v = 0;
    if (auto err = protosupport::ReadVarint(data_, at_, v)) return err;
    return v;
  }

  // The view points into the input without copying, so callers copy what they keep. On return at_
  // stands on the next tag.
  base::Result<std::string_view> bytes() {
    size_t end = 0;
    if (auto err = protosupport::ReadLength(data_, at_, end)) return err;
    std::string_view out = data_.substr(at_, end - at_);
    at_ = end;
    return out;
  }

  // Steps over the field whose key was just read.
  base::Error skip(uint32_t wire) {
    switch (wire) {
      case protosupport::kVarint:
        return varint().error();
      case protosupport::kFixed64:
      case protosupport::kFixed32: {
        const size_t n = wire == protosupport::kFixed64 ? 8 : 4;
        // Comparing with what remains, rather than adding n to at_, cannot overflow, because at_
        // does not pass the end.
        if (n > data_.size() - at_) return base::ErrUnexpectedEOF;
        at_ += n;
        return {};
      }
      case protosupport::kBytes:
        return bytes().error();
      default:
        return base::Errorf("wire type %d is not read here", wire);
    }
  }

 private:
  std::string_view data_;
  size_t at_ = 0;
};

base::Result<Any> message(std::string_view data, const std::string& schema, int depth);

// A map arrives as one small message per pair, with the key as field 1 and the value as field 2. A
// half that is absent stays an empty text, and a repeated one replaces the earlier.
base::Result<std::pair<std::string, std::string>> entry(std::string_view data) {
  Reader r(data);
  std::pair<std::string, std::string> kv;
  while (!r.done()) {
    auto tag = r.varint();
    if (!tag.ok()) return tag.error();
    // The low three bits are the wire type and the rest is the field number: a tag of 26 gives
    // field 3 with wire type 2, a length-delimited payload.
    const auto field = static_cast<uint32_t>(*tag >> 3), wire = static_cast<uint32_t>(*tag & 7);
    if ((field == 1 || field == 2) && wire == 2) {
      auto b = r.bytes();
      if (!b.ok()) return b.error();
      (field == 1 ? kv.first : kv.second) = std::string(*b);
    } else if (auto err = r.skip(wire)) {
      return err;
    }
  }
  return kv;
}

base::Result<Any> message(std::string_view data, const std::string& schema, int depth) {
  // The outermost message has depth 0. The longest chain in the table, from a Deployment down to a
  // container's port, reaches 5, so the limit leaves room for new schemas.
  if (depth > kMaxDepth) return base::Error::New("the object nests too deeply");
  const Schema& fields = schemas().at(schema);
  Reader r(data);
  Any out = Any::object();
  while (!r.done()) {
    auto tag = r.varint();
    if (!tag.ok()) return tag.error();
    const auto number = static_cast<uint32_t>(*tag >> 3), wire = static_cast<uint32_t>(*tag & 7);
    auto f = fields.find(number);
    const bool scalar = f != fields.end() && (f->second.type == Type::kInt || f->second.type == Type::kBool);
    // A known number with the wrong wire type is treated like an unknown field: replicas sent as
    // bytes is stepped over and leaves no key in the result.
    if (f == fields.end() || (scalar ? wire != 0 : wire != 2)) {
      if (auto err = r.skip(wire)) return err;
      continue;
    }
    const Field& field = f->second;
    Any value;
    if (scalar) {
      auto v = r.varint();
      if (!v.ok()) return v.error();
      // Negative numbers arrive sign-extended to 64 bits. Keeping the low 32 bits and widening
      // them as signed turns a varint of all ones back into -1.
      value = field.type == Type::kBool ? Any(*v != 0) : Any(static_cast<int64_t>(static_cast<int32_t>(*v)));
    } else {
      auto b = r.bytes();
      if (!b.ok()) return b.error();
      if (field.type == Type::kString) {
        value = std::string(*b);
      } else if (field.type == Type::kStringMap) {
        auto kv = entry(*b);
        if (!kv.ok()) return kv.error();
        // The object is made at the first pair, so a map without pairs has no key at all. The
        // continue below bypasses the storing step, which would replace the pairs gathered so far.
        if (!out.contains(field.name)) out[field.name] = Any::object();
        out[field.name][kv->first] = kv->second;
        continue;
      } else if (field.type == Type::kIntOrString) {
        auto ios = message(*b, "IntOrString", depth + 1);
        if (!ios.ok()) return ios.error();
        // Collapses the small message into a bare JSON value: type 1 gives the text, anything else
        // the number. With type 0 and intVal 8080 the result is 8080, and a missing type counts as
        // 0.
        value = ios->value("type", 0) == 1 ? Any(ios->value("strVal", "")) : Any(ios->value("intVal", 0));
      } else {
        auto m = message(*b, field.message, depth + 1);
        if (!m.ok()) return m.error();
        value = std::move(*m);
      }
    }
    if (field.repeated) {
      if (!out.contains(field.name)) out[field.name] = Any::array();
      out[field.name].push_back(std::move(value));
    } else {
      // A later occurrence of a single field replaces the earlier one.
      out[field.name] = std::move(value);
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> ProtobufToJSON(std::string_view body) {
  // The length is given because the prefix ends in a zero byte, which a view made from the literal
  // alone would leave out.
  static constexpr std::string_view kMagic("k8s\0", 4);
  if (!body.starts_with(kMagic)) return base::Error::New("the binary object lacks its envelope's prefix");
  auto unknown = message(body.substr(kMagic.size()), "Unknown", 0);
  if (!unknown.ok()) return unknown.error();
  const std::string kind = base::json::TextAt(*unknown, {"typeMeta", "kind"});
  // The kind comes from the input and becomes a schema name, so it is checked first: at() throws
  // for a name outside the table, and an inner schema such as PodSpec must not pass as a whole
  // object.
  if (kind != "Deployment" && kind != "Service") return base::Errorf("the stand-in reads no binary %q objects", kind);
  // An envelope without raw gives empty data, which reads as an object with no fields.
  auto object = message(unknown->value("raw", ""), kind, 0);
  if (!object.ok()) return object.error();
  (*object)["kind"] = kind;
  (*object)["apiVersion"] = base::json::TextAt(*unknown, {"typeMeta", "apiVersion"});
  // Texts are bytes on the wire; what is not UTF-8 is replaced rather than refused.
  return object->dump(-1, ' ', false, Any::error_handler_t::replace);
}

}  // namespace norvak::standins::kubenode
