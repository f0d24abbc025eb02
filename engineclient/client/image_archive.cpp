// Moving image content in and out of the engine: import, load and save.
#include "base/strings.h"
#include "engineclient/client/answers.h"
#include "engineclient/client/client.h"
#include "engineclient/reference/reference.h"

namespace norvak::engineclient::client {
// The options travel in the query and source.Source becomes the request body. An invalid ref fails
// before anything is sent.
base::Result<httpclient::Body> Client::ImageImport(const base::Context& ctx, const types::image::ImportSource& source,
                                                   std::string_view ref, const types::image::ImportOptions& options) {
  if (!ref.empty()) {
    // The engine takes the reference as given; it only has to be valid.
    if (auto parsed = reference::ParseNormalizedNamed(ref); !parsed.ok()) return parsed.error();
  }
  Query query;
  // An empty value leaves its key out altogether, so the engine sees no parameter rather than a
  // blank one.
  auto addIfSet = [&](const char* key, std::string value) {
    if (!value.empty()) query[key] = {std::move(value)};
  };
  addIfSet("fromSrc", source.SourceName);
  addIfSet("repo", std::string(ref));
  addIfSet("tag", options.Tag);
  addIfSet("message", options.Message);
  addIfSet("platform", base::ToLower(options.Platform));
  if (!options.Changes.empty()) query["changes"] = options.Changes;
  return streamBody(postRaw(ctx, "/images/create", query, source.Source, {}));
}

base::Result<types::image::LoadResponse> Client::ImageLoad(const base::Context& ctx, httpclient::Body input,
                                                           bool quiet) {
  Query query;
  // Sent in both cases, as 1 or 0, unlike the optional parameters of ImageImport.
  query["quiet"] = {quiet ? "1" : "0"};
  Headers headers;
  headers.Set("Content-Type", "application/x-tar");
  auto r = postRaw(ctx, "/images/load", query, std::move(input), headers);
  if (r.err) {
    // On failure the caller gets only the error, so the answer has to be released here. On success
    // its body goes to the caller still open.
    ensureReaderClosed(r.resp);
    return r.err;
  }
  // The flag needs exactly this text; a value with parameters after it counts as not JSON.
  return types::image::LoadResponse{r.resp->Body, r.resp->Header.Get("Content-Type") == "application/json"};
}

base::Result<httpclient::Body> Client::ImageSave(const base::Context& ctx, const std::vector<std::string>& imageIDs) {
  Query query;
  // All the names go under one key as a list; with no names the key is left out.
  if (!imageIDs.empty()) query["names"] = imageIDs;
  return streamBody(get(ctx, "/images/get", query, {}));
}

}  // namespace norvak::engineclient::client
