#include "registry/api/v2/v2.h"

#include "base/format.h"
#include "base/no_destructor.h"

namespace norvak::registry::api::v2 {
namespace {

const std::string kHostLabel = R"((?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]))";
const std::string kPathComponent = R"([a-z0-9]+(?:(?:[._]|__|[-]+)[a-z0-9]+)*)";

std::string buildNamePattern() {
  std::string host_name = kHostLabel + R"((?:\.)" + kHostLabel + ")*";
  std::string host = "(?:" + host_name + R"(|\[(?:[a-fA-F0-9:]+)\]))" + "(?::[0-9]+)?";
  std::string remote = kPathComponent + "(?:/" + kPathComponent + ")*";
  return "(?:" + host + "/)?" + remote;
}

errcode::ErrorCode reg(const char* value, const char* message, const char* description, int status) {
  errcode::ErrorDescriptor d;
  d.Value = value;
  d.Message = message;
  d.Description = description;
  d.HTTPStatusCode = status;
  return errcode::Register("registry.api.v2", std::move(d));
}

// Splits "{name:pattern}" variables out of a template; a pattern may hold braces of its own
// (counted repetitions), so the closing brace is the one that balances the opening one.
Router::Route parseTemplate(std::string name, std::string tmpl) {
  Router::Route r;
  r.Name = std::move(name);
  r.Template = tmpl;
  std::string literal;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] != '{') {
      literal.push_back(tmpl[i++]);
      continue;
    }
    int depth = 0;
    size_t j = i;
    for (; j < tmpl.size(); j++) {
      if (tmpl[j] == '{') depth++;
      if (tmpl[j] == '}' && --depth == 0) break;
    }
    std::string var = tmpl.substr(i + 1, j - i - 1);
    auto colon = var.find(':');
    r.Literals.push_back(std::move(literal));
    literal.clear();
    r.Vars.push_back(var.substr(0, colon));
    // Anchored as one group: an alternative of the pattern must match the whole value, so a
    // value cannot add path segments beside one alternative.
    std::string anchored = "^(?:" + var.substr(colon + 1) + ")$";
    r.Checks.push_back(base::Regexp::MustCompile(anchored));
    r.Anchored.push_back(std::move(anchored));
    i = j + 1;
  }
  r.Literals.push_back(std::move(literal));
  return r;
}

std::string manifestReference(const Named& ref) {
  if (!ref.Tag.empty()) return ref.Tag;
  return ref.Digest;
}

}  // namespace

const std::string& NamePattern() {
  static const base::NoDestructor<std::string> p(buildNamePattern());
  return *p;
}
const std::string& TagPattern() {
  static const base::NoDestructor<std::string> p(R"([\w][\w.-]{0,127})");
  return *p;
}
const std::string& DigestPattern() {
  static const base::NoDestructor<std::string> p(R"([a-z0-9]+(?:[.+_-][a-z0-9]+)*:[a-zA-Z0-9=_-]+)");
  return *p;
}

const std::vector<RouteDescriptor>& RouteDescriptors() {
  static const base::NoDestructor<std::vector<RouteDescriptor>> table([] {
    std::string name = "{name:" + NamePattern() + "}";
    return std::vector<RouteDescriptor>{
        {std::string(RouteNameBase), "/v2/", "Base", "Base V2 API route: checks the API version and authentication.",
         {{"GET", "Check that the endpoint implements the registry API V2."}}},
        {std::string(RouteNameTags), "/v2/" + name + "/tags/list", "Tags", "Retrieve the tags of a repository.",
         {{"GET", "Fetch the tags under the repository identified by name."}}},
        {std::string(RouteNameManifest),
         "/v2/" + name + "/manifests/{reference:" + TagPattern() + "|" + DigestPattern() + "}", "Manifest",
         "Create, update, delete and retrieve manifests.",
         {{"GET", "Fetch the manifest identified by name and reference."},
          {"PUT", "Put the manifest identified by name and reference."},
          {"DELETE", "Delete the manifest or tag identified by name and reference."}}},
        {std::string(RouteNameBlob), "/v2/" + name + "/blobs/{digest:" + DigestPattern() + "}", "Blob",
         "Operations on blobs identified by name and digest.",
         {{"GET", "Retrieve the blob, or a range of it."}, {"DELETE", "Delete the blob."}}},
        {std::string(RouteNameBlobUpload), "/v2/" + name + "/blobs/uploads/", "Initiate Blob Upload",
         "Initiate a blob upload, monolithic, resumable or by mount.",
         {{"POST", "Initiate a resumable or monolithic upload, or mount a blob from another repository."}}},
        {std::string(RouteNameBlobUploadChunk),
         "/v2/" + name + "/blobs/uploads/{uuid:" + std::string(UUIDPattern) + "}", "Blob Upload",
         "Interact with the blob upload identified by uuid.",
         {{"GET", "Retrieve the progress of the upload."},
          {"PATCH", "Upload a chunk of data, or stream the rest of it."},
          {"PUT", "Complete the upload, with an optional last chunk."},
          {"DELETE", "Cancel the upload."}}},
        {std::string(RouteNameCatalog), "/v2/_catalog", "Catalog", "List the repositories of the registry.",
         {{"GET", "Retrieve a sorted list of repositories."}}},
    };
  }());
  return *table;
}

const Router::Route* Router::Get(std::string_view name) const {
  for (const auto& r : Routes) {
    if (r.Name == name) return &r;
  }
  return nullptr;
}

base::Result<std::string> Router::Build(std::string_view name, const std::map<std::string, std::string>& vars) const {
  const Route* r = Get(name);
  if (!r) return base::Errorf("no route named %q", name);
  std::string out = Prefix + r->Literals[0];
  for (size_t i = 0; i < r->Vars.size(); i++) {
    auto it = vars.find(r->Vars[i]);
    std::string value = it == vars.end() ? "" : it->second;
    if (!r->Checks[i].MatchString(value)) {
      return base::Errorf("variable %q doesn't match, expected %q", value, r->Anchored[i]);
    }
    out += value + r->Literals[i + 1];
  }
  return out;
}

Router RouterWithPrefix(std::string_view prefix) {
  Router router;
  router.Prefix = std::string(prefix);
  for (const auto& d : RouteDescriptors()) router.Routes.push_back(parseTemplate(d.Name, d.Path));
  return router;
}

const Router& DefaultRouter() {
  static const base::NoDestructor<Router> r(RouterWithPrefix(""));
  return *r;
}

URLBuilder::URLBuilder(base::URL root, bool relative)
    : root_(std::move(root)), router_(&DefaultRouter()), relative_(relative) {}

URLBuilder NewURLBuilder(base::URL root, bool relative) { return URLBuilder(std::move(root), relative); }

base::Result<URLBuilder> NewURLBuilderFromString(std::string_view root, bool relative) {
  auto u = base::ParseURL(root);
  if (!u.ok()) return u.error();
  return NewURLBuilder(*u, relative);
}

base::Result<base::URL> URLBuilder::build(std::string_view route, const std::map<std::string, std::string>& vars) const {
  auto path = router_->Build(route, vars);
  if (!path.ok()) return path.error();
  auto u = base::ParseURL(*path);
  if (!u.ok()) return u.error();
  if (relative_) return *u;
  if (u->Scheme.empty() && !u->User && u->Host.empty()) {
    base::URL ref = *u;
    if (!ref.Path.empty() && ref.Path[0] == '/') ref.Path = ref.Path.substr(1);
    ref.RawPath.clear();
    base::URL out = root_.ResolveReference(ref);
    out.Scheme = root_.Scheme;
    return out;
  }
  return *u;
}

base::Result<std::string> URLBuilder::BuildBaseURL() const {
  auto u = build(RouteNameBase, {});
  if (!u.ok()) return u.error();
  return u->String();
}

base::Result<std::string> URLBuilder::BuildCatalogURL(const std::vector<base::Values>& values) const {
  auto u = build(RouteNameCatalog, {});
  if (!u.ok()) return u.error();
  return AppendValuesURL(*u, values).String();
}

base::Result<std::string> URLBuilder::BuildTagsURL(const Named& name) const {
  auto u = build(RouteNameTags, {{"name", name.Name()}});
  if (!u.ok()) return u.error();
  return u->String();
}

base::Result<std::string> URLBuilder::BuildManifestURL(const Named& ref) const {
  std::string reference = manifestReference(ref);
  if (reference.empty()) return base::Error::New("reference must have a tag or digest");
  auto u = build(RouteNameManifest, {{"name", ref.Name()}, {"reference", reference}});
  if (!u.ok()) return u.error();
  return u->String();
}

base::Result<std::string> URLBuilder::BuildBlobURL(const Named& ref) const {
  auto u = build(RouteNameBlob, {{"name", ref.Name()}, {"digest", ref.Digest}});
  if (!u.ok()) return u.error();
  return u->String();
}

base::Result<std::string> URLBuilder::BuildBlobUploadURL(const Named& name,
                                                         const std::vector<base::Values>& values) const {
  auto u = build(RouteNameBlobUpload, {{"name", name.Name()}});
  if (!u.ok()) return u.error();
  return AppendValuesURL(*u, values).String();
}

base::Result<std::string> URLBuilder::BuildBlobUploadChunkURL(const Named& name, std::string_view uuid,
                                                              const std::vector<base::Values>& values) const {
  auto u = build(RouteNameBlobUploadChunk, {{"name", name.Name()}, {"uuid", std::string(uuid)}});
  if (!u.ok()) return u.error();
  return AppendValuesURL(*u, values).String();
}

base::URL AppendValuesURL(base::URL u, const std::vector<base::Values>& values) {
  base::Values merged = u.Query();
  for (const auto& v : values) {
    for (const auto& [k, list] : v) {
      auto& dst = merged[k];
      dst.insert(dst.end(), list.begin(), list.end());
    }
  }
  u.RawQuery = base::EncodeValues(merged);
  return u;
}

// Filed while the process starts, after the general codes (which the table files first).
const errcode::ErrorCode ErrorCodeDigestInvalid =
    reg("DIGEST_INVALID", "provided digest did not match uploaded content",
        "When a blob is uploaded, the registry checks that the content matches the digest provided by the client; "
        "also returned when a manifest includes an invalid layer digest.",
        400);
const errcode::ErrorCode ErrorCodeSizeInvalid = reg("SIZE_INVALID", "provided length did not match content length",
                                                    "The uploaded size does not match the size given.", 400);
const errcode::ErrorCode ErrorCodeNameInvalid =
    reg("NAME_INVALID", "invalid repository name", "Invalid repository name encountered.", 400);
const errcode::ErrorCode ErrorCodeTagInvalid = reg("TAG_INVALID", "manifest tag did not match URI",
                                                   "The tag in the manifest does not match the tag of the URL.", 400);
const errcode::ErrorCode ErrorCodeNameUnknown = reg("NAME_UNKNOWN", "repository name not known to registry",
                                                    "The repository name is not known to the registry.", 404);
const errcode::ErrorCode ErrorCodeManifestUnknown =
    reg("MANIFEST_UNKNOWN", "manifest unknown", "The manifest of this name and tag is unknown.", 404);
const errcode::ErrorCode ErrorCodeManifestInvalid =
    reg("MANIFEST_INVALID", "manifest invalid", "The manifest failed a validation step; the detail says which.", 400);
const errcode::ErrorCode ErrorCodeManifestUnverified = reg(
    "MANIFEST_UNVERIFIED", "manifest failed signature verification", "The manifest's signature did not verify.", 400);
const errcode::ErrorCode ErrorCodeManifestBlobUnknown =
    reg("MANIFEST_BLOB_UNKNOWN", "blob unknown to registry", "A blob that the manifest names is unknown.", 400);
const errcode::ErrorCode ErrorCodeBlobUnknown =
    reg("BLOB_UNKNOWN", "blob unknown to registry", "The blob is unknown to the repository.", 404);
const errcode::ErrorCode ErrorCodeBlobUploadUnknown = reg(
    "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry", "The upload was cancelled or never started.", 404);
const errcode::ErrorCode ErrorCodeBlobUploadInvalid =
    reg("BLOB_UPLOAD_INVALID", "blob upload invalid", "The upload failed and cannot go on.", 404);
const errcode::ErrorCode ErrorCodePaginationNumberInvalid =
    reg("PAGINATION_NUMBER_INVALID", "invalid number of results requested",
        "The \"n\" parameter is not an integer, is negative or is above the maximum.", 400);

}  // namespace norvak::registry::api::v2
