/*
 * Converts an image manifest to and from its JSON file form and answers questions about it from
 * whichever parsed manifest it holds. Writing assembles the object by hand so that the embedded
 * manifest's own JSON can be placed inside. Reading goes through fileForm first, then parses the
 * reference and the embedded manifests, and last checks an older file's digest. Where both parsed
 * forms are set, the schema 2 one answers.
 */
#include "cli/manifest/types/types.h"

#include "base/json.h"
#include "base/json_any.h"
#include "base/strings.h"

namespace norvak::cli::manifest::types {
namespace {

// The file's top-level keys before interpretation. The reference and the manifests stay raw text,
// so that their own parsers see the original bytes and a digest can be computed over exactly those
// bytes.
struct fileForm {
  std::optional<base::json::RawMessage> Ref;
  OCIDescriptor Descriptor;
  std::vector<uint8_t> Raw;
  std::optional<base::json::RawMessage> SchemaV2Manifest;
  std::optional<base::json::RawMessage> OCIManifest;
  std::string Digest;
  std::optional<norvak::registry::manifest::manifestlist::PlatformSpec> Platform;
};
// These names are the keys in the file: renaming a member changes the format, and a member left
// out here is not read.
BOOST_DESCRIBE_STRUCT(fileForm, (), (Ref, Descriptor, Raw, SchemaV2Manifest, OCIManifest, Digest, Platform))

bool present(const std::optional<base::json::RawMessage>& v) { return v && !v->bytes.empty() && v->bytes != "null"; }

// Takes the raw JSON text of a reference. A value of the wrong type and a syntax error end in the
// same catch, which quotes the raw text: 5 gives "invalid named reference bytes: 5: " and the
// reason.
base::Result<SerializableNamed> parseNamed(const std::string& raw) {
  std::string text;
  try {
    auto v = base::json::Any::parse(raw);
    if (!v.is_string()) throw std::runtime_error("json: cannot unmarshal into Go value of type string");
    text = v.get<std::string>();
  } catch (const std::exception& e) {
    return base::Errorf("invalid named reference bytes: %s: %s", raw, e.what());
  }
  auto ref = engineclient::reference::ParseNormalizedNamed(text);
  if (!ref.ok()) return ref.error();
  // Only text that normalisation leaves unchanged is accepted, so "app:v1" is refused while
  // "example.com/app:v1" passes.
  if (ref->String() != text) return base::Error::New("repository name must be canonical");
  return SerializableNamed{*ref};
}

}  // namespace

base::Result<norvak::registry::ManifestPayload> ImageManifest::Payload() const {
  if (SchemaV2Manifest) return SchemaV2Manifest->Payload();
  if (OCIManifest) return OCIManifest->Payload();
  return base::Errorf("%s has no payload", Ref ? Ref->String() : std::string("<nil>"));
}

std::vector<norvak::registry::Descriptor> ImageManifest::References() const {
  if (SchemaV2Manifest) return SchemaV2Manifest->References();
  if (OCIManifest) return OCIManifest->References();
  return {};
}

// Keeps the order of References, and a digest that occurs twice is listed twice.
std::vector<std::string> ImageManifest::Blobs() const {
  std::vector<std::string> out;
  for (const auto& d : References()) out.push_back(d.Digest);
  return out;
}

// Leaves out "Raw" and the manifests when they are not set, but writes an unset reference as null.
// The older "Digest" and "Platform" keys are never written.
base::Result<std::string> ImageManifest::MarshalJSON() const {
  std::string out = "{\"Ref\":";
  base::json::Writer w(out);
  if (Ref) {
    w.String(Ref->String());
  } else {
    out += "null";
  }
  out += ",\"Descriptor\":";
  auto d = base::json::Marshal(Descriptor);
  if (!d.ok()) return d.error();
  out += *d;
  if (!Raw.empty()) {
    out += ",\"Raw\":\"";
    base::json::detail::AppendBase64(out, Raw);
    out += "\"";
  }
  // Looks at the marshalling result before adding the key. The manifest is rewritten compact, with
  // <, > and & escaped, so its bytes in the file, and with them its digest, can differ from its
  // own text.
  auto embed = [&](const char* key, base::Result<std::string> bytes) -> base::Error {
    if (!bytes.ok()) return bytes.error();
    out += std::string(",\"") + key + "\":";
    return base::json::detail::AppendMarshalerOutput(out, *bytes, true, key);
  };
  if (SchemaV2Manifest) {
    if (auto err = embed("SchemaV2Manifest", SchemaV2Manifest->MarshalJSON())) return err;
  }
  if (OCIManifest) {
    if (auto err = embed("OCIManifest", OCIManifest->MarshalJSON())) return err;
  }
  out += "}";
  return out;
}

// Everything is built in a local manifest and moved into this one at the end, so an error leaves
// the object unchanged. The file name serves only the digest mismatch message.
base::Error ImageManifest::UnmarshalJSON(std::string_view data, const std::string& file) {
  fileForm f;
  if (auto err = base::json::Unmarshal(data, f)) return err;
  ImageManifest m;
  // An absent key and a null both leave the reference unset.
  if (present(f.Ref)) {
    auto ref = parseNamed(f.Ref->bytes);
    if (!ref.ok()) return ref.error();
    m.Ref = *ref;
  }
  m.Descriptor = f.Descriptor;
  m.Raw.assign(f.Raw.begin(), f.Raw.end());
  if (present(f.SchemaV2Manifest)) {
    m.SchemaV2Manifest = std::make_shared<norvak::registry::manifest::schema2::DeserializedManifest>();
    if (auto err = m.SchemaV2Manifest->UnmarshalJSON(f.SchemaV2Manifest->bytes)) return err;
  }
  if (present(f.OCIManifest)) {
    m.OCIManifest = std::make_shared<norvak::registry::manifest::ocischema::DeserializedManifest>();
    if (auto err = m.OCIManifest->UnmarshalJSON(f.OCIManifest->bytes)) return err;
  }
  // A non-empty digest marks the older form. It needs a payload whose hash equals it, and then
  // replaces the whole descriptor read above. Without it, a top-level platform is ignored.
  if (!f.Digest.empty()) {
    auto payload = m.Payload();
    if (!payload.ok()) return payload.error();
    std::string computed = norvak::registry::FromBytes(payload->Bytes);
    if (computed != f.Digest) {
      return base::Errorf("invalid manifest file %v: image manifest digest mismatch (%v != %v)", file, f.Digest,
                          computed);
    }
    OCIDescriptor d;
    d.MediaType = payload->MediaType;
    d.Digest = f.Digest;
    d.Size = static_cast<int64_t>(payload->Bytes.size());
    d.Platform = OCIPlatform(f.Platform);
    m.Descriptor = std::move(d);
  }
  *this = std::move(m);
  return {};
}

ImageManifest NewImageManifest(engineclient::reference::Reference ref, OCIDescriptor desc,
                               std::shared_ptr<norvak::registry::manifest::schema2::DeserializedManifest> m) {
  ImageManifest out;
  out.Ref = SerializableNamed{std::move(ref)};
  out.Descriptor = std::move(desc);
  // Must come before m is moved from, and m must not be null. If marshalling fails, Raw stays
  // empty and no error is reported.
  if (auto raw = m->MarshalJSON(); raw.ok()) out.Raw = *raw;
  out.SchemaV2Manifest = std::move(m);
  return out;
}

// Same steps as NewImageManifest, but with SchemaV2Manifest left null, so that Payload and
// References reach the OCI branch.
ImageManifest NewOCIImageManifest(engineclient::reference::Reference ref, OCIDescriptor desc,
                                  std::shared_ptr<norvak::registry::manifest::ocischema::DeserializedManifest> m) {
  ImageManifest out;
  out.Ref = SerializableNamed{std::move(ref)};
  out.Descriptor = std::move(desc);
  if (auto raw = m->MarshalJSON(); raw.ok()) out.Raw = *raw;
  out.OCIManifest = std::move(m);
  return out;
}

std::optional<OCIPlatform_t> OCIPlatform(const std::optional<norvak::registry::manifest::manifestlist::PlatformSpec>& p) {
  if (!p) return std::nullopt;
  // The values are passed by position, so their order must follow the members of the target type.
  // Other platform fields are dropped.
  return OCIPlatform_t{p->Architecture, p->OS, p->OSVersion, p->OSFeatures, p->Variant};
}

}  // namespace norvak::cli::manifest::types
