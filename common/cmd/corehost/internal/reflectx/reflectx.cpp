#include "base/json_any.h"
#include "common/cmd/corehost/internal/reflectx/reflectx.h"

namespace norvak::corehost::reflectx {

const errordef::Helper& Errs() {
  static const errordef::Helper helper = errordef::NewHelper("reflectx", {});
  return helper;
}

namespace detail {

bool JsonDeepEqual(const base::json::Any& a, const base::json::Any& b) {
  using V = base::json::Any::value_t;
  auto kind = [](V t) { return t == V::number_unsigned ? V::number_integer : t; };
  if (kind(a.type()) != kind(b.type())) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !JsonDeepEqual(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!JsonDeepEqual(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

base::Error CaughtFailure() {
  base::Panic p = base::CurrentExceptionAsPanic();
  return base::WrapErrors(p.Message() + ": " + p.stack(), {p.error()});
}

base::Error ErrProcessingField(const base::Error& err, std::string_view field) {
  if (!err || err == ErrPrivateField) return err;
  return Errs().Wrapf(err, "processing %s", field);
}

std::string ApplyTransformers(const Transformers& chain, std::string key, base::StructTag tag, const FieldValue& v) {
  for (const Transformer* t : chain) key = t->Transform(std::move(key), tag, v);
  return key;
}

}  // namespace detail

std::string CaseTransformer::LowercaseFirstRuneAndAddSeparator(std::string_view name, char separator) {
  std::string out;
  out.reserve(name.size() + 4);
  size_t i = 0;
  while (i < name.size()) {
    base::DecodedRune r = base::DecodeRune(name.substr(i));
    char32_t lower = base::ToLowerRune(r.rune);
    if (lower != r.rune) {
      if (!out.empty()) out.push_back(separator);
      base::AppendRune(out, lower);
    } else {
      out.append(name.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string CaseTransformer::Transform(std::string key, base::StructTag tag, const FieldValue&) const {
  if (key.empty()) return key;
  std::string_view c = tag.Get("case");
  if (c == "Pascal") return key;
  if (c == "Snake") return LowercaseFirstRuneAndAddSeparator(key, '_');
  if (c == "LowercaseSpace") return LowercaseFirstRuneAndAddSeparator(key, ' ');
  base::DecodedRune r = base::DecodeRune(key);
  std::string out;
  base::AppendRune(out, base::ToLowerRune(r.rune));
  out.append(key.substr(r.size));
  return out;
}

std::string JsonTransformer::Transform(std::string key, base::StructTag tag, const FieldValue&) const {
  if (key.empty()) return key;
  auto json = tag.Lookup("json");
  if (!json) return key;
  return std::string(json->substr(0, json->find(',')));
}

std::string NameTransformer::Transform(std::string key, base::StructTag tag, const FieldValue&) const {
  auto name = tag.Lookup("name");
  return name ? std::string(*name) : key;
}

std::string OmitEmptyTransformer::Transform(std::string key, base::StructTag tag, const FieldValue& value) const {
  if (key.empty() || tag.Get("serialize") == "Always") return key;
  return value.empty ? std::string() : key;
}

std::string SerializeTransformer::Transform(std::string key, base::StructTag tag, const FieldValue& value) const {
  if (key.empty() || tag.Get("serialize") != "SkipDefault") return key;
  return value.empty ? std::string() : key;
}

}  // namespace norvak::corehost::reflectx
