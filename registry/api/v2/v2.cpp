/*
 * Describes the HTTP API of a registry as one table of routes and builds URLs from that same
 * table. RouteDescriptors joins the name, tag, digest and uuid patterns into path templates, and
 * parseTemplate cuts each into fixed text and checked variables for a Router. A URLBuilder call
 * picks a route by name, Router::Build sets the checked values between the fixed pieces, and the
 * path is returned bare or resolved against the root URL. The error codes at the end are filed
 * during static initialisation; the table copies them on first use, so that use must come after
 * this file's initialisation.
 */
#include "registry/api/v2/v2.h"

#include "base/format.h"
#include "base/no_destructor.h"

namespace norvak::registry::api::v2 {
namespace {

// One label of a host name: a single letter or digit, or a longer run that begins and ends with
// one, so a hyphen may stand only inside ("my-host" matches, "-host" does not).
const std::string kHostLabel = R"((?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]))";
// Lower-case runs joined by one dot, one underscore, two underscores or any number of hyphens.
// "a__b" and "a---b" match; "a..b", "a___b" and "App" do not, and neither does a separator at
// either end.
const std::string kPathComponent = R"([a-z0-9]+(?:(?:[._]|__|[-]+)[a-z0-9]+)*)";

// The host part is optional and may be a dotted name or a bracketed IPv6 form, each with an
// optional port. In "localhost:5000/team/app" the host is "localhost:5000" and the remote path
// "team/app"; "team/app" alone matches too. All groups are non-capturing and there are no anchors,
// so the pattern can be set inside larger ones.
std::string buildNamePattern() {
  std::string host_name = kHostLabel + R"((?:\.)" + kHostLabel + ")*";
  std::string host = "(?:" + host_name + R"(|\[(?:[a-fA-F0-9:]+)\]))" + "(?::[0-9]+)?";
  std::string remote = kPathComponent + "(?:/" + kPathComponent + ")*";
  return "(?:" + host + "/)?" + remote;
}

// Code stays 0 in the descriptor; the ErrorCode to use is the one Register returns. All codes of
// this file share one group, and a value already filed stops the process at start.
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
  // Keeps Literals one longer than Vars, with Literals[i] standing before variable i and the last
  // one after them all. "/v2/{name:P}/tags/list" gives Literals "/v2/" and "/tags/list" and Vars
  // "name"; a template without variables gives one literal, and one that ends in a variable gets
  // an empty last literal. Router::Build indexes on the strength of this.
  Router::Route r;
  r.Name = std::move(name);
  r.Template = tmpl;
  std::string literal;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] != '{') {
      literal.push_back(tmpl[i++]);
      continue;
    }
    // Starts at the opening brace itself, so depth is 1 after the first step. In
    // "{reference:[\w][\w.-]{0,127}|...}" the counted repetition raises it to 2 and back to 1, and
    // only the last brace brings it to 0 and ends the scan with j on it.
    int depth = 0;
    size_t j = i;
    for (; j < tmpl.size(); j++) {
      if (tmpl[j] == '{') depth++;
      if (tmpl[j] == '}' && --depth == 0) break;
    }
    std::string var = tmpl.substr(i + 1, j - i - 1);
    // The first colon parts name from pattern. Later ones belong to the pattern, such as those in
    // "(?:" or the one between the two halves of a digest, so a variable name itself cannot hold a
    // colon.
    auto colon = var.find(':');
    r.Literals.push_back(std::move(literal));
    // A moved-from string has an unspecified value, so it is emptied before the text after this
    // variable is gathered.
    literal.clear();
    r.Vars.push_back(var.substr(0, colon));
    // Anchored as one group: an alternative of the pattern must match the whole value, so a
    // value cannot add path segments beside one alternative.
    std::string anchored = "^(?:" + var.substr(colon + 1) + ")$";
    r.Checks.push_back(base::Regexp::MustCompile(anchored));
    // The text is kept beside the compiled check at the same index, so that Router::Build can
    // quote the expected pattern when a value fails.
    r.Anchored.push_back(std::move(anchored));
    i = j + 1;
  }
  // Pushed even when empty, which is what keeps Literals one longer than Vars.
  r.Literals.push_back(std::move(literal));
  return r;
}

// The tag wins when a reference has both tag and digest. The result is empty when it has neither,
// which BuildManifestURL turns into an error.
std::string manifestReference(const Named& ref) {
  if (!ref.Tag.empty()) return ref.Tag;
  return ref.Digest;
}

}  // namespace

// Put together once, on the first call, and never destroyed, so the reference stays good while the
// process exits. The first call must come after kHostLabel and kPathComponent are constructed,
// since the pattern is made from them.
const std::string& NamePattern() {
  static const base::NoDestructor<std::string> p(buildNamePattern());
  return *p;
}
// One word character and up to 127 more that may also be dots or hyphens, so 1 to 128 characters
// in all. A colon is not allowed, which keeps tags and digests apart: "v1.0" can only be a tag and
// "sha256:ab" only a digest.
const std::string& TagPattern() {
  static const base::NoDestructor<std::string> p(R"([\w][\w.-]{0,127})");
  return *p;
}
// An algorithm name of lower-case parts joined by single separators, a colon, then the encoded
// value. Only the form is checked, not the length that an algorithm calls for: "sha256:ab"
// matches.
const std::string& DigestPattern() {
  static const base::NoDestructor<std::string> p(R"([a-z0-9]+(?:[.+_-][a-z0-9]+)*:[a-zA-Z0-9=_-]+)");
  return *p;
}

namespace {

using Params = std::vector<ParameterDescriptor>;
using Codes = std::vector<errcode::ErrorCode>;

// One non-empty format serves both as the format and as the single example. It must not be null,
// because its first character is read to see whether it is empty.
ParameterDescriptor param(const char* name, const char* type, const char* description, bool required,
                          const char* format = "", std::string pattern = "") {
  ParameterDescriptor p;
  p.Name = name;
  p.Type = type;
  p.Description = description;
  p.Required = required;
  p.Format = format;
  // Compiled as written, without the "^(?:...)$" that parseTemplate adds, so this Regexp documents
  // the form of a value. Router::Build tests values with the anchored checks of its own routes
  // instead.
  if (!pattern.empty()) p.Regexp = base::Regexp::MustCompile(pattern);
  if (*format) p.Examples.push_back(format);
  return p;
}

const BodyDescriptor kErrorBody{"application/json; charset=utf-8", R"({"errors": [{"code": <error code>, "message": "<error message>", "detail": ...}, ...]})"};

ParameterDescriptor hostHeader() { return param("Host", "string", "Standard HTTP Host Header.", true, "<registry host>"); }
ParameterDescriptor authHeader() {
  return param("Authorization", "string", "An RFC7235 compliant authorization header.", false, "<scheme> <token>");
}
ParameterDescriptor lengthHeader(const char* description) {
  return param("Content-Length", "integer", description, false, "<length>");
}
ParameterDescriptor zeroLengthHeader() { return lengthHeader("The Content-Length header must be zero and the body must be empty."); }
ParameterDescriptor digestHeader() {
  return param("Norvak-Content-Digest", "digest", "Digest of the targeted content for the request.", false, "<digest>");
}
ParameterDescriptor uuidHeader() {
  return param("Norvak-Upload-UUID", "uuid", "Identifies the upload uuid for the current request.", false, "<uuid>");
}
ParameterDescriptor locationHeader(const char* description) { return param("Location", "url", description, false, "<url>"); }
ParameterDescriptor rangeHeader(const char* description) { return param("Range", "string", description, false, "0-<offset>"); }
ParameterDescriptor linkHeader() {
  return param("Link", "link", "RFC5988 compliant rel='next' with URL to next result set, if available.", false,
               "<<url>?n=<last n value>&last=<last entry from response>>; rel=\"next\"");
}

ParameterDescriptor nameParam() {
  return param("name", "string", "Name of the target repository.", true, "", NamePattern());
}
// Joins the two patterns in the same way as the manifest route's template in RouteDescriptors. The
// two must change together, or the described parameter and the accepted path drift apart.
ParameterDescriptor referenceParam() {
  return param("reference", "string", "Tag or digest of the target manifest.", true, "",
               TagPattern() + "|" + DigestPattern());
}
ParameterDescriptor digestParam() { return param("digest", "digest", "Digest of desired blob.", true, "", DigestPattern()); }
ParameterDescriptor uuidParam() {
  return param("uuid", "opaque", "A uuid identifying the upload. This field can accept characters that match '[a-zA-Z0-9-_.=]+'.",
               true, "", std::string(UUIDPattern));
}
// The last entry of one page is the starting point of the next and is itself left out. With
// entries a, b, c, d and n=2, the first page holds a and b, and last=b then gives c and d.
// linkHeader describes the URL that carries both values.
Params paginationQuery() {
  return {param("n", "integer", "Limit the number of entries in each response. If not present, all entries will be returned.",
                false, "<integer>"),
          param("last", "string", "Result set will include values lexically after last.", false, "<last entry>")};
}

// The optional arguments come in the order headers, body, name. A caller that wants a name but no
// body has to pass {} for the body, as the upload routes do.
ResponseDescriptor success(const char* description, int status, Params headers = {}, BodyDescriptor body = {},
                           const char* name = "") {
  ResponseDescriptor r;
  r.Name = name;
  r.Description = description;
  r.StatusCode = status;
  r.Headers = std::move(headers);
  r.Body = std::move(body);
  return r;
}

ResponseDescriptor failure(const char* name, const char* description, int status, Codes codes) {
  ResponseDescriptor r;
  r.Name = name;
  r.Description = description;
  r.StatusCode = status;
  r.ErrorCodes = std::move(codes);
  // Only a failure with error codes gets the JSON body and its length header. With no codes, as
  // for the 416 of a bad range, the response is described by its status alone.
  if (!r.ErrorCodes.empty()) {
    r.Headers = {lengthHeader("Length of the JSON response body.")};
    r.Body = kErrorBody;
  }
  return r;
}

ResponseDescriptor unauthorized() {
  return failure("Authentication Required", "The client is not authenticated.", 401, {errcode::ErrorCodeUnauthorized});
}
ResponseDescriptor tooManyRequests() {
  return failure("Too Many Requests", "The client made too many requests within a time interval.", 429,
                 {errcode::ErrorCodeTooManyRequests});
}

// Every request on a repository may also be refused for who asks or how often.
std::vector<ResponseDescriptor> withRepositoryFailures(std::vector<ResponseDescriptor> failures) {
  failures.push_back(unauthorized());
  failures.push_back(failure("No Such Repository Error", "The repository is not known to the registry.", 404,
                             {ErrorCodeNameUnknown}));
  failures.push_back(failure("Access Denied", "The client does not have required access to the repository.", 403,
                             {errcode::ErrorCodeDenied}));
  failures.push_back(tooManyRequests());
  return failures;
}

// Query and headers have the same type, so swapping them still compiles. Callers leave {} in the
// place of an unused one: the chunked PATCH passes {} for the query and then its Content-Range and
// Content-Length as headers.
RequestDescriptor request(const char* name, const char* description, Params pathParams, Params query,
                          Params headers, BodyDescriptor body, std::vector<ResponseDescriptor> successes,
                          std::vector<ResponseDescriptor> failures) {
  RequestDescriptor r;
  r.Name = name;
  r.Description = description;
  // Host and Authorization come first in each request, and the caller's headers follow in their
  // own order. Callers therefore pass only the extra ones; naming either of these two again would
  // list it twice.
  r.Headers = {hostHeader(), authHeader()};
  for (auto& h : headers) r.Headers.push_back(std::move(h));
  r.PathParameters = std::move(pathParams);
  r.QueryParameters = std::move(query);
  r.Body = std::move(body);
  r.Successes = std::move(successes);
  r.Failures = std::move(failures);
  return r;
}

ResponseDescriptor notAllowed() {
  return failure("Not allowed", "The operation is unsupported by this registry.", 405, {errcode::ErrorCodeUnsupported});
}
ResponseDescriptor invalidNameOrDigest() {
  return failure("Invalid Name or Digest", "The name or digest of the request is invalid.", 400,
                 {ErrorCodeDigestInvalid, ErrorCodeNameInvalid});
}
ResponseDescriptor uploadUnknown() {
  return failure("", "The upload is unknown to the registry: it must be restarted.", 404, {ErrorCodeBlobUploadUnknown});
}

}  // namespace

const std::vector<RouteDescriptor>& RouteDescriptors() {
  // The lambda runs once, on the first call, and each caller then shares the same table. The error
  // codes are copied into it at that moment: a first call made before this file's codes are filed
  // would freeze their zero-initialised value, 0, into the table.
  static const base::NoDestructor<std::vector<RouteDescriptor>> table([] {
    // The repository variable as it stands in a template. Each repository route embeds this one
    // string, so they all accept the same names, including names with slashes, which span several
    // path segments.
    std::string name = "{name:" + NamePattern() + "}";
    const BodyDescriptor manifestBody{"<media type of manifest>", "<manifest>"};
    const BodyDescriptor blobBody{"application/octet-stream", "<blob binary data>"};
    const BodyDescriptor tagsBody{"application/json", R"({"name": <name>, "tags": [<tag>, ...]})"};
    const BodyDescriptor catalogBody{"application/json", R"({"repositories": [<name>, ...]})"};
    // These lists must name the same variables as the templates they go with: repo for {name},
    // manifestPath for {name} and {reference}, blobPath for {name} and {digest}, chunkPath for
    // {name} and {uuid}. Nothing compares the two.
    const Params repo = {nameParam()};
    const Params manifestPath = {nameParam(), referenceParam()};
    const Params blobPath = {nameParam(), digestParam()};
    const Params chunkPath = {nameParam(), uuidParam()};
    const auto invalidPagination = failure("Invalid pagination number",
                                           "The received parameter n was invalid in some way.", 400,
                                           {ErrorCodePaginationNumberInvalid});
    const auto blob400 = failure("", "The name or digest of the blob is invalid.", 400,
                                 {ErrorCodeNameInvalid, ErrorCodeDigestInvalid});
    const auto blob404 = failure("", "The blob, identified by name and digest, is unknown to the registry.", 404,
                                 {ErrorCodeNameUnknown, ErrorCodeBlobUnknown});
    const auto upload400 = failure("", "The name, digest or upload of the request is invalid.", 400,
                                   {ErrorCodeDigestInvalid, ErrorCodeNameInvalid, ErrorCodeBlobUploadInvalid});
    // Has no codes on purpose of the call: the empty list makes failure leave out both the length
    // header and the error body.
    const auto rangeUnsatisfiable =
        failure("", "The range is invalid or does not follow what the registry holds.", 416, {});
    // Shared by starting an upload, asking for its progress and sending data, so the client finds
    // the upload's location and its progress in the same headers after each of these steps.
    const Params uploadLocation = {locationHeader("The location of the upload."),
                                   rangeHeader("Range indicating the current progress of the upload."),
                                   zeroLengthHeader(), uuidHeader()};

    // Each entry holds a route name, path template, entity, description and methods; each method
    // holds one request per way of using it, such as the monolithic, resumable and mount forms of
    // POST. Paths are read by parseTemplate, so a brace outside a variable would start a new one.
    // The catalog and base routes name no repository and so do not go through
    // withRepositoryFailures. Values put into the initialiser list are copied, which lets the
    // constants above serve several entries.
    return std::vector<RouteDescriptor>{
        {std::string(RouteNameBase), "/v2/", "Base", "Base V2 API route: checks the API version and authentication.",
         {{"GET", "Check that the endpoint implements the registry API V2.",
           {request("", "", {}, {}, {}, {}, {success("The API implements the V2 protocol and is accessible.", 200,
                                                     {lengthHeader("The length of the body, zero.")})},
                    {failure("", "The registry does not implement the V2 API.", 404, {}), unauthorized(),
                     tooManyRequests()})}}}},
        {std::string(RouteNameTags), "/v2/" + name + "/tags/list", "Tags", "Retrieve the tags of a repository.",
         {{"GET", "Fetch the tags under the repository identified by name.",
           {request("Tags", "Return all tags for the repository.", repo, {}, {}, {},
                    {success("A list of tags for the named repository.", 200,
                             {lengthHeader("Length of the JSON response body.")}, tagsBody)},
                    withRepositoryFailures({})),
            request("Tags Paginated", "Return a portion of the tags for the specified repository.", repo,
                    paginationQuery(), {}, {},
                    {success("A list of tags for the named repository.", 200,
                             {lengthHeader("Length of the JSON response body."), linkHeader()}, tagsBody)},
                    withRepositoryFailures({invalidPagination}))}}}},
        {std::string(RouteNameManifest),
         "/v2/" + name + "/manifests/{reference:" + TagPattern() + "|" + DigestPattern() + "}", "Manifest",
         "Create, update, delete and retrieve manifests.",
         {{"GET", "Fetch the manifest identified by name and reference; HEAD answers alike without the body.",
           {request("", "", manifestPath, {}, {}, {},
                    {success("The manifest identified by name and reference.", 200, {digestHeader()}, manifestBody)},
                    withRepositoryFailures({failure("", "The name or reference was invalid.", 400,
                                                    {ErrorCodeNameInvalid, ErrorCodeTagInvalid})}))}},
          {"PUT", "Put the manifest identified by name and reference.",
           {request("", "", manifestPath, {}, {}, manifestBody,
                    {success("The manifest has been accepted by the registry and is stored under the name.", 201,
                             {locationHeader("The canonical location url of the uploaded manifest."),
                              zeroLengthHeader(), digestHeader()})},
                    withRepositoryFailures(
                        {failure("Invalid Manifest", "The received manifest was invalid in some way.", 400,
                                 {ErrorCodeNameInvalid, ErrorCodeTagInvalid, ErrorCodeManifestInvalid,
                                  ErrorCodeManifestUnverified, ErrorCodeBlobUnknown}),
                         failure("Missing Layer(s)", "One or more layers of the manifest are unknown.", 400,
                                 {ErrorCodeBlobUnknown}),
                         notAllowed()}))}},
          {"DELETE", "Delete the manifest or tag identified by name and reference.",
           {request("", "", manifestPath, {}, {}, {}, {success("The manifest has been deleted.", 202)},
                    withRepositoryFailures(
                        {failure("Invalid Name or Reference", "The name or reference was invalid.", 400,
                                 {ErrorCodeNameInvalid, ErrorCodeTagInvalid}),
                         failure("Unknown Manifest", "The manifest is not known to the registry.", 404,
                                 {ErrorCodeNameUnknown, ErrorCodeManifestUnknown}),
                         notAllowed()}))}}}},
        {std::string(RouteNameBlob), "/v2/" + name + "/blobs/{digest:" + DigestPattern() + "}", "Blob",
         "Operations on blobs identified by name and digest.",
         {{"GET", "Retrieve the blob, or a range of it.",
           {request("Fetch Blob", "Retrieve the blob from the registry identified by digest.", blobPath, {}, {}, {},
                    {success("The blob identified by digest is available.", 200,
                             {lengthHeader("The length of the requested blob content."), digestHeader()}, blobBody),
                     success("The blob is available at another location.", 307,
                             {locationHeader("The location where the layer should be accessible."), digestHeader()})},
                    withRepositoryFailures({blob400, blob404})),
            request("Fetch Blob Part", "Retrieve a range of the blob identified by digest.", blobPath, {},
                    {param("Range", "string", "HTTP Range header specifying blob chunk.", true, "bytes=<start>-<end>")},
                    {},
                    {success("The blob's requested range is returned.", 206,
                             {lengthHeader("The length of the requested blob chunk."),
                              param("Content-Range", "byte range", "Content range of blob chunk.", false,
                                    "bytes <start>-<end>/<size>")},
                             blobBody)},
                    withRepositoryFailures({blob400, blob404, rangeUnsatisfiable}))}},
          {"DELETE", "Delete the blob.",
           {request("", "", blobPath, {}, {}, {},
                    {success("The blob has been deleted.", 202, {zeroLengthHeader()})},
                    withRepositoryFailures({invalidNameOrDigest(), blob404, notAllowed()}))}}}},
        {std::string(RouteNameBlobUpload), "/v2/" + name + "/blobs/uploads/", "Initiate Blob Upload",
         "Initiate a blob upload, monolithic, resumable or by mount.",
         {{"POST", "Initiate a resumable or monolithic upload, or mount a blob from another repository.",
           {request("Initiate Monolithic Blob Upload", "Upload a blob identified by the digest parameter in one request.",
                    repo, {param("digest", "query", "Digest of the blob being uploaded.", true, "<digest>")},
                    {lengthHeader("The length of the blob in the body.")}, blobBody,
                    {success("The blob has been created in the registry.", 201,
                             {locationHeader("The location of the created blob."), zeroLengthHeader(),
                              digestHeader()})},
                    withRepositoryFailures({invalidNameOrDigest(), notAllowed()})),
            request("Initiate Resumable Blob Upload", "Initiate a resumable blob upload with an empty request body.",
                    repo, {}, {zeroLengthHeader()}, {},
                    {success("The upload has been created.", 202, uploadLocation)},
                    withRepositoryFailures({invalidNameOrDigest()})),
            request("Mount Blob", "Mount a blob identified by the mount parameter from another repository.", repo,
                    {param("mount", "query", "Digest of the blob being mounted.", true, "<digest>"),
                     param("from", "query", "Name of the repository to mount the blob from.", true, "<repository name>")},
                    {zeroLengthHeader()}, {},
                    {success("The blob has been mounted in the repository.", 201,
                             {locationHeader("The location of the mounted blob."), zeroLengthHeader(),
                              digestHeader()})},
                    withRepositoryFailures({invalidNameOrDigest(), notAllowed()}))}}}},
        {std::string(RouteNameBlobUploadChunk),
         "/v2/" + name + "/blobs/uploads/{uuid:" + std::string(UUIDPattern) + "}", "Blob Upload",
         "Interact with the blob upload identified by uuid.",
         {{"GET", "Retrieve the progress of the upload.",
           {request("", "", chunkPath, {}, {}, {}, {success("The upload is known and in progress.", 204,
                                                            uploadLocation, {}, "Upload Progress")},
                    withRepositoryFailures({upload400, uploadUnknown()}))}},
          {"PATCH", "Upload a chunk of data, or stream the rest of it.",
           {request("Stream upload", "Upload a stream of data to the upload without completing it.", chunkPath, {}, {},
                    blobBody,
                    {success("The stream of data has been accepted.", 204, uploadLocation, {}, "Data Accepted")},
                    withRepositoryFailures({upload400, uploadUnknown()})),
            request("Chunked upload", "Upload a chunk of data to the upload without completing it.", chunkPath, {},
                    {param("Content-Range", "header", "Range of bytes identifying the desired block of content.",
                           true, "<start of range>-<end of range, inclusive>"),
                     lengthHeader("Length of the chunk being uploaded, matching the range.")},
                    blobBody,
                    {success("The chunk of data has been accepted.", 204, uploadLocation, {}, "Chunk Accepted")},
                    withRepositoryFailures({upload400, uploadUnknown(), rangeUnsatisfiable}))}},
          {"PUT", "Complete the upload, with an optional last chunk.",
           {request("", "Complete the upload, optionally appending the body as the final chunk.", chunkPath,
                    {param("digest", "string", "Digest of the blob being uploaded.", true, "<digest>")},
                    {lengthHeader("Length of the data being uploaded.")}, blobBody,
                    {success("The upload has been completed and accepted by the registry.", 204,
                             {locationHeader("The canonical location of the blob."),
                              param("Content-Range", "header", "Range of bytes of the blob.", false, "<start>-<end>"),
                              zeroLengthHeader(), digestHeader()},
                             {}, "Upload Complete")},
                    withRepositoryFailures({failure("", "The name, digest, upload or request is invalid.", 400,
                                                    {ErrorCodeDigestInvalid, ErrorCodeNameInvalid,
                                                     ErrorCodeBlobUploadInvalid, errcode::ErrorCodeUnsupported}),
                                            uploadUnknown()}))}},
          {"DELETE", "Cancel the upload.",
           {request("", "Cancel the upload and free what it holds.", chunkPath, {}, {zeroLengthHeader()}, {},
                    {success("The upload has been cancelled.", 204, {zeroLengthHeader()}, {}, "Upload Deleted")},
                    withRepositoryFailures({failure("", "The name or upload is invalid.", 400,
                                                    {ErrorCodeNameInvalid, ErrorCodeBlobUploadInvalid}),
                                            uploadUnknown()}))}}}},
        {std::string(RouteNameCatalog), "/v2/_catalog", "Catalog", "List the repositories of the registry.",
         {{"GET", "Retrieve a sorted list of repositories.",
           {request("Catalog Fetch", "Request an unabridged list of repositories.", {}, {}, {}, {},
                    {success("The list of repositories.", 200, {lengthHeader("Length of the JSON response body.")},
                             catalogBody)},
                    {}),
            request("Catalog Fetch Paginated", "Return a subset of the repositories.", {}, paginationQuery(), {}, {},
                    {success("The list of repositories.", 200,
                             {lengthHeader("Length of the JSON response body."), linkHeader()}, catalogBody)},
                    {invalidPagination})}}}},
    };
  }());
  return *table;
}

// A linear scan in which the first route of that name wins; null when there is none. The pointer
// leads into Routes, so it holds only while the router lives and Routes is not changed.
const Router::Route* Router::Get(std::string_view name) const {
  for (const auto& r : Routes) {
    if (r.Name == name) return &r;
  }
  return nullptr;
}

// For the tags route and name "team/app" the result is Prefix, "/v2/", "team/app" and "/tags/list"
// in a row. Values go in as they are, with no escaping, so the anchored checks alone decide which
// characters can reach the path. Entries of vars that the route does not know are ignored.
base::Result<std::string> Router::Build(std::string_view name, const std::map<std::string, std::string>& vars) const {
  const Route* r = Get(name);
  if (!r) return base::Errorf("no route named %q", name);
  std::string out = Prefix + r->Literals[0];
  for (size_t i = 0; i < r->Vars.size(); i++) {
    auto it = vars.find(r->Vars[i]);
    // A missing variable is treated as an empty value. The name, reference and digest patterns
    // each need at least one character, so for them it fails the check below and is reported as a
    // mismatch.
    std::string value = it == vars.end() ? "" : it->second;
    if (!r->Checks[i].MatchString(value)) {
      return base::Errorf("variable %q doesn't match, expected %q", value, r->Anchored[i]);
    }
    // Index i + 1 is always there, because parseTemplate leaves one more literal than variables.
    out += value + r->Literals[i + 1];
  }
  return out;
}

// Routes keep the order of the table. The prefix is stored apart from the templates and put in
// front only by Build, so a Route's Template reads the same under any prefix.
Router RouterWithPrefix(std::string_view prefix) {
  Router router;
  router.Prefix = std::string(prefix);
  for (const auto& d : RouteDescriptors()) router.Routes.push_back(parseTemplate(d.Name, d.Path));
  return router;
}

// One shared router with no prefix. URLBuilder keeps a plain pointer to it, which stays valid
// because the router is never destroyed; copies of a builder share it as well.
const Router& DefaultRouter() {
  static const base::NoDestructor<Router> r(RouterWithPrefix(""));
  return *r;
}

URLBuilder::URLBuilder(base::URL root, bool relative)
    : root_(std::move(root)), router_(&DefaultRouter()), relative_(relative) {}

URLBuilder NewURLBuilder(base::URL root, bool relative) { return URLBuilder(std::move(root), relative); }

// Only parsing can fail here. Whether the root has a scheme, a host or a trailing slash is not
// checked, though build depends on them for absolute URLs.
base::Result<URLBuilder> NewURLBuilderFromString(std::string_view root, bool relative) {
  auto u = base::ParseURL(root);
  if (!u.ok()) return u.error();
  return NewURLBuilder(*u, relative);
}

// The common path of the Build...URL methods: an unknown route, a value that fails its check and
// an unparsable path all come back as errors. A relative builder stops after parsing, and its root
// has no part in the result.
base::Result<base::URL> URLBuilder::build(std::string_view route, const std::map<std::string, std::string>& vars) const {
  auto path = router_->Build(route, vars);
  if (!path.ok()) return path.error();
  auto u = base::ParseURL(*path);
  if (!u.ok()) return u.error();
  if (relative_) return *u;
  // DefaultRouter has no prefix, so each path begins with "/v2/" and parses without scheme, user
  // or host; it is then resolved against the root. A URL that brought any of those would be
  // returned unchanged.
  if (u->Scheme.empty() && !u->User && u->Host.empty()) {
    base::URL ref = *u;
    // Without its leading slash the path resolves below the root's directory instead of replacing
    // the root's path. A root path of "/reg/" gives "/reg/v2/"; with the slash kept it would give
    // "/v2/". The last segment of a root path counts as a file name, so "/reg" without a trailing
    // slash is dropped.
    if (!ref.Path.empty() && ref.Path[0] == '/') ref.Path = ref.Path.substr(1);
    // The raw form would still hold the path with its leading slash and no longer agree with Path.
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

// The values, such as n and last for paging, are added after the path is built, so no route check
// applies to them.
base::Result<std::string> URLBuilder::BuildCatalogURL(const std::vector<base::Values>& values) const {
  auto u = build(RouteNameCatalog, {});
  if (!u.ok()) return u.error();
  return AppendValuesURL(*u, values).String();
}

// Only the repository name is used; a tag or digest in the reference plays no part. A name that
// does not fit NamePattern comes back as the mismatch error of Router::Build.
base::Result<std::string> URLBuilder::BuildTagsURL(const Named& name) const {
  auto u = build(RouteNameTags, {{"name", name.Name()}});
  if (!u.ok()) return u.error();
  return u->String();
}

base::Result<std::string> URLBuilder::BuildManifestURL(const Named& ref) const {
  std::string reference = manifestReference(ref);
  // Tested before the route is built, so the caller reads what is missing instead of a pattern
  // mismatch on an empty value.
  if (reference.empty()) return base::Error::New("reference must have a tag or digest");
  auto u = build(RouteNameManifest, {{"name", ref.Name()}, {"reference", reference}});
  if (!u.ok()) return u.error();
  return u->String();
}

base::Result<std::string> URLBuilder::BuildBlobURL(const Named& ref) const {
  // The digest is used even when the reference has a tag as well. With only a tag the digest is
  // empty, fails the digest check in Router::Build and comes back as an error.
  auto u = build(RouteNameBlob, {{"name", ref.Name()}, {"digest", ref.Digest}});
  if (!u.ok()) return u.error();
  return u->String();
}

// The values choose the kind of upload that the POST asks for: digest for a monolithic one, mount
// and from for a mount, none for a resumable one.
base::Result<std::string> URLBuilder::BuildBlobUploadURL(const Named& name,
                                                         const std::vector<base::Values>& values) const {
  auto u = build(RouteNameBlobUpload, {{"name", name.Name()}});
  if (!u.ok()) return u.error();
  return AppendValuesURL(*u, values).String();
}

// The progress, chunk, completion and cancel requests share this URL and differ in their HTTP
// method. The uuid must match UUIDPattern as a whole; completing an upload adds its digest through
// the values.
base::Result<std::string> URLBuilder::BuildBlobUploadChunkURL(const Named& name, std::string_view uuid,
                                                              const std::vector<base::Values>& values) const {
  auto u = build(RouteNameBlobUploadChunk, {{"name", name.Name()}, {"uuid", std::string(uuid)}});
  if (!u.ok()) return u.error();
  return AppendValuesURL(*u, values).String();
}

// Adds to the query and never replaces: with "n=5" in the URL and a value n=10, both stay under n,
// 5 before 10. Several sets with the same key are likewise joined in the order given. The URL is
// taken by value, so the caller's own is left as it was.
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
// The definitions run from top to bottom, which makes their order the registration order that
// GetGroupCodes reports. The first string is the "code" on the wire and the one UnmarshalText
// looks up, so changing it changes the protocol, while the description does not appear in the wire
// form.
const errcode::ErrorCode ErrorCodeSizeInvalid = reg("SIZE_INVALID", "provided length did not match content length",
                                                    "The uploaded size does not match the size given.", 400);
const errcode::ErrorCode ErrorCodeNameInvalid =
    reg("NAME_INVALID", "invalid repository name", "Invalid repository name encountered.", 400);
const errcode::ErrorCode ErrorCodeTagInvalid = reg("TAG_INVALID", "manifest tag did not match URI",
                                                   "The tag in the manifest does not match the tag of the URL.", 400);
// withRepositoryFailures lists this code under 404, so it belongs to every route that names a
// repository.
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
// Has the same message as MANIFEST_BLOB_UNKNOWN; only the value and the status, 404 here and 400
// there, tell the two apart, so callers must compare codes and not texts.
const errcode::ErrorCode ErrorCodeBlobUnknown =
    reg("BLOB_UNKNOWN", "blob unknown to registry", "The blob is unknown to the repository.", 404);
// uploadUnknown attaches this code to each request on an upload's own URL.
const errcode::ErrorCode ErrorCodeBlobUploadUnknown = reg(
    "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry", "The upload was cancelled or never started.", 404);
const errcode::ErrorCode ErrorCodeBlobUploadInvalid =
    reg("BLOB_UPLOAD_INVALID", "blob upload invalid", "The upload failed and cannot go on.", 404);
// Both paginated requests, for tags and for the catalog, list this code with the same status, 400.
const errcode::ErrorCode ErrorCodePaginationNumberInvalid =
    reg("PAGINATION_NUMBER_INVALID", "invalid number of results requested",
        "The \"n\" parameter is not an integer, is negative or is above the maximum.", 400);

}  // namespace norvak::registry::api::v2
