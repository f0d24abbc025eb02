// Operations that reach a registry through the engine: image create, pull, push and search,
// distribution inspect and login, and the credential retry they share with plug-in installs.
#include "base/format.h"
#include "base/strings.h"
#include "engineclient/client/answers.h"
#include "engineclient/client/client.h"
#include "engineclient/client/container_request.h"
#include "engineclient/errdefs/errdefs.h"
#include "engineclient/reference/reference.h"

namespace norvak::engineclient::client {
namespace {

using types::registry::AuthHeader;
using types::registry::RequestAuthConfig;

// The "tag" a pull or create sends: the digest when there is one, else the tag ("latest" when none).
std::string getAPITagFromNamedRef(const reference::Reference& ref) {
  // A digest wins over a tag: example.com/a/b:1@sha256:... sends the digest, and the tag 1 is not
  // sent.
  if (!ref.Digest.empty()) return ref.Digest;
  return reference::TagNameOnly(ref).Tag;
}

}  // namespace

// Calls send once, and a second time only after an "unauthorized" answer. It must therefore be
// possible to run send twice, with nothing but the credentials differing.
RequestResult withCredentialRetry(const base::Context& ctx, const std::string& auth,
                                  const RequestAuthConfig& privilegeFunc,
                                  const std::function<RequestResult(const std::string& auth)>& send) {
  RequestResult first = send(auth);
  // Success, any other error, and a missing privilege function all hand back the first result
  // untouched, with its response still open for the caller.
  if (!first.err || !errdefs::IsUnauthorized(first.err) || !privilegeFunc) return first;
  // The refused response is released before new credentials are asked for, since it is not
  // returned from here on.
  ensureReaderClosed(first.resp);
  auto fresh = privilegeFunc(ctx);
  // The function's own error replaces the "unauthorized" one, and there is no response to go with
  // it.
  if (!fresh.ok()) return {nullptr, fresh.error()};
  // The second result is final, even when it is "unauthorized" again, so bad credentials cannot
  // cause a loop.
  return send(*fresh);
}

Headers authHeaders(const std::string& auth) {
  Headers h;
  // The header is set for empty credentials too, so the engine sees it as present and empty.
  // DistributionInspect below leaves it out instead.
  h.Set(AuthHeader, auth);
  return h;
}

base::Result<httpclient::Body> Client::ImageCreate(const base::Context& ctx, std::string_view parentReference,
                                                   const types::image::CreateOptions& options) {
  auto ref = reference::ParseNormalizedNamed(parentReference);
  if (!ref.ok()) return ref.error();
  Query query;
  // The short form of the name is sent: alpine stays alpine, although parsing expands it to
  // library/alpine.
  query["fromImage"] = {reference::FamiliarName(*ref)};
  query["tag"] = {getAPITagFromNamedRef(*ref)};
  if (!options.Platform.empty()) query["platform"] = {base::ToLower(options.Platform)};
  return streamBody(post(ctx, "/images/create", query, nullptr, authHeaders(options.RegistryAuth)));
}

base::Result<httpclient::Body> Client::ImagePull(const base::Context& ctx, std::string_view refText,
                                                 const types::image::PullOptions& options) {
  auto ref = reference::ParseNormalizedNamed(refText);
  if (!ref.ok()) return ref.error();
  Query query;
  query["fromImage"] = {reference::FamiliarName(*ref)};
  // Leaving out the tag asks for all tags, so user/app:3 with All set sends only
  // fromImage=user/app and the 3 is ignored.
  if (!options.All) query["tag"] = {getAPITagFromNamedRef(*ref)};
  if (!options.Platform.empty()) query["platform"] = {base::ToLower(options.Platform)};
  // The lambda may run twice. It reads the query by reference and leaves it unchanged, so both
  // requests are equal except for the credentials header.
  return streamBody(withCredentialRetry(ctx, options.RegistryAuth, options.PrivilegeFunc, [&](const std::string& auth) {
    return post(ctx, "/images/create", query, nullptr, authHeaders(auth));
  }));
}

base::Result<httpclient::Body> Client::ImagePush(const base::Context& ctx, std::string_view refText,
                                                 const types::image::PushOptions& options) {
  auto ref = reference::ParseNormalizedNamed(refText);
  if (!ref.ok()) return ref.error();
  if (!ref->Digest.empty()) return base::Error::New("cannot push a digest reference");
  // The name is part of the path here and not a parameter, so its slashes stay as they are:
  // /images/localhost:5000/app/push.
  std::string path = "/images/" + reference::FamiliarName(*ref) + "/push";
  Query query;
  if (!options.All) query["tag"] = {reference::TagNameOnly(*ref).Tag};
  // The older revision pushes every platform the image has.
  if (options.Platform && !olderRevision_) {
    // The version is checked only when a platform is given, so a plain push still works on older
    // engines; dropping the platform silently would push something other than what was asked.
    if (auto err = NewVersionError(ctx, "1.46", "platform")) return err;
    auto text = base::json::Marshal(*options.Platform);
    if (!text.ok()) return base::Errorf("invalid platform: %v", text.error());
    // Push sends the platform as a JSON object, unlike pull and create, which send lower-cased
    // text such as linux/arm64.
    query["platform"] = {*text};
  }
  return streamBody(withCredentialRetry(ctx, options.RegistryAuth, options.PrivilegeFunc, [&](const std::string& auth) {
    return post(ctx, path, query, nullptr, authHeaders(auth));
  }));
}

base::Result<std::vector<types::registry::SearchResult>> Client::ImageSearch(
    const base::Context& ctx, std::string_view term, const types::registry::SearchOptions& options) {
  Query query;
  query["term"] = {std::string(term)};
  // A limit of zero or less sends no parameter and leaves the number of results to the engine.
  if (options.Limit > 0) query["limit"] = {std::to_string(options.Limit)};
  auto filters = types::filters::getFiltersQuery(options.Filters);
  if (!filters.ok()) return filters.error();
  query.insert(filters->begin(), filters->end());
  return decodeResult<std::vector<types::registry::SearchResult>>(
      withCredentialRetry(ctx, options.RegistryAuth, options.PrivilegeFunc, [&](const std::string& auth) {
        return get(ctx, "/images/search", query, authHeaders(auth));
      }));
}

base::Result<types::registry::DistributionInspect> Client::DistributionInspect(
    const base::Context& ctx, std::string_view image, std::string_view encodedRegistryAuth) {
  // The name is checked before the version, so an empty reference is reported as not found on an
  // old engine too.
  if (image.empty()) return objectNotFoundError("distribution", std::string(image));
  if (auto err = NewVersionError(ctx, "1.30", "distribution inspect")) return err;
  Headers headers;
  if (!encodedRegistryAuth.empty()) headers.Set(AuthHeader, std::string(encodedRegistryAuth));
  std::string path = "/distribution/";
  path.append(image).append("/json");
  return decodeResult<types::registry::DistributionInspect>(get(ctx, path, {}, headers));
}

base::Result<types::registry::AuthenticateOKBody> Client::RegistryLogin(
    const base::Context& ctx, const types::registry::AuthConfig& auth) {
  // The credentials travel as the JSON body and not in the credentials header, and a refusal is
  // returned without a retry.
  return decodeResult<types::registry::AuthenticateOKBody>(post(ctx, "/auth", {}, auth, {}));
}

}  // namespace norvak::engineclient::client
