// The registry HTTP API, version 2: its routes, a router that builds their URLs, the URL
// builder the repository client takes every URL from, and the API's own error codes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"
#include "base/result.h"
#include "base/url.h"
#include "registry/api/errcode/errcode.h"
#include "registry/registry.h"

namespace norvak::registry::api::v2 {

inline constexpr std::string_view RouteNameBase = "base";
inline constexpr std::string_view RouteNameTags = "tags";
inline constexpr std::string_view RouteNameManifest = "manifest";
inline constexpr std::string_view RouteNameBlob = "blob";
inline constexpr std::string_view RouteNameBlobUpload = "blob-upload";
inline constexpr std::string_view RouteNameBlobUploadChunk = "blob-upload-chunk";
inline constexpr std::string_view RouteNameCatalog = "catalog";

// The variable patterns of the path templates, unanchored.
const std::string& NamePattern();
const std::string& TagPattern();
const std::string& DigestPattern();
inline constexpr std::string_view UUIDPattern = "[a-zA-Z0-9-_.=]+";

// The descriptors document the API: what each request sends and what each answer may hold.
struct ParameterDescriptor {
  std::string Name;
  std::string Type;
  std::string Description;
  bool Required = false;
  std::string Format;
  std::optional<base::Regexp> Regexp;
  std::vector<std::string> Examples;
};

struct BodyDescriptor {
  std::string ContentType;
  std::string Format;
};

struct ResponseDescriptor {
  std::string Name;
  std::string Description;
  int StatusCode = 0;
  std::vector<ParameterDescriptor> Headers;
  std::vector<ParameterDescriptor> Fields;
  std::vector<errcode::ErrorCode> ErrorCodes;
  BodyDescriptor Body;
};

struct RequestDescriptor {
  std::string Name;
  std::string Description;
  std::vector<ParameterDescriptor> Headers;
  std::vector<ParameterDescriptor> PathParameters;
  std::vector<ParameterDescriptor> QueryParameters;
  BodyDescriptor Body;
  std::vector<ResponseDescriptor> Successes;
  std::vector<ResponseDescriptor> Failures;
};

struct MethodDescriptor {
  std::string Method;
  std::string Description;
  std::vector<RequestDescriptor> Requests;
};

struct RouteDescriptor {
  std::string Name;
  std::string Path;
  std::string Entity;
  std::string Description;
  std::vector<MethodDescriptor> Methods;
};

// The route table, in the API's order.
const std::vector<RouteDescriptor>& RouteDescriptors();

// Named routes with patterned path variables, matched and built.
class Router {
 public:
  struct Route {
    std::string Name;
    std::string Template;
    // Literal texts and variables, alternating, starting with a literal.
    std::vector<std::string> Literals;
    std::vector<std::string> Vars;
    std::vector<base::Regexp> Checks;  // each variable's pattern, anchored as a whole
    std::vector<std::string> Anchored;
  };
  // The route's path with the variables filled in, each checked against its pattern.
  base::Result<std::string> Build(std::string_view name, const std::map<std::string, std::string>& vars) const;
  const Route* Get(std::string_view name) const;

  std::string Prefix;
  std::vector<Route> Routes;
};

Router RouterWithPrefix(std::string_view prefix);
const Router& DefaultRouter();

class URLBuilder {
 public:
  URLBuilder(base::URL root, bool relative);

  base::Result<std::string> BuildBaseURL() const;
  base::Result<std::string> BuildCatalogURL(const std::vector<base::Values>& values = {}) const;
  base::Result<std::string> BuildTagsURL(const Named& name) const;
  base::Result<std::string> BuildManifestURL(const Named& ref) const;
  base::Result<std::string> BuildBlobURL(const Named& ref) const;
  base::Result<std::string> BuildBlobUploadURL(const Named& name, const std::vector<base::Values>& values = {}) const;
  base::Result<std::string> BuildBlobUploadChunkURL(const Named& name, std::string_view uuid,
                                                    const std::vector<base::Values>& values = {}) const;

 private:
  base::Result<base::URL> build(std::string_view route, const std::map<std::string, std::string>& vars) const;

  base::URL root_;
  const Router* router_;
  bool relative_;
};

URLBuilder NewURLBuilder(base::URL root, bool relative);
base::Result<URLBuilder> NewURLBuilderFromString(std::string_view root, bool relative);

// The query of `u` with every value of the maps appended, keys re-encoded in sorted order.
base::URL AppendValuesURL(base::URL u, const std::vector<base::Values>& values);

// The codes of the group "registry.api.v2".
extern const errcode::ErrorCode ErrorCodeDigestInvalid;
extern const errcode::ErrorCode ErrorCodeSizeInvalid;
extern const errcode::ErrorCode ErrorCodeNameInvalid;
extern const errcode::ErrorCode ErrorCodeTagInvalid;
extern const errcode::ErrorCode ErrorCodeNameUnknown;
extern const errcode::ErrorCode ErrorCodeManifestUnknown;
extern const errcode::ErrorCode ErrorCodeManifestInvalid;
extern const errcode::ErrorCode ErrorCodeManifestUnverified;
extern const errcode::ErrorCode ErrorCodeManifestBlobUnknown;
extern const errcode::ErrorCode ErrorCodeBlobUnknown;
extern const errcode::ErrorCode ErrorCodeBlobUploadUnknown;
extern const errcode::ErrorCode ErrorCodeBlobUploadInvalid;
extern const errcode::ErrorCode ErrorCodePaginationNumberInvalid;

}  // namespace norvak::registry::api::v2
