/*
 * Asks the image-analysis service over HTTP which base images a list of layer diff ids belongs to.
 * The client marshals a fixed GraphQL query with its variables, posts it through a transport that
 * adds the feature header, reads a bounded body, checks the status and hands the text to
 * decodeAnswer. That last step needs no connection, so it can be run on any text. Each failure
 * comes back as an error result.
 */
#include "common/cmd/corehost/internal/analytics/data/lookward/lookward.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace norvak::corehost::analytics::data::lookward {

// What is sent: the query and its two variables.
struct gqlContext {
  std::string teamId;
  std::string organization;
};
BOOST_DESCRIBE_STRUCT(gqlContext, (), (teamId, organization))
NORVAK_TAGS(gqlContext, {"teamId", R"(json:"teamId,omitempty")"}, {"organization", R"(json:"organization,omitempty")"})
struct gqlVariables {
  // Sent with both members empty, and since these are left out when empty, the context travels as
  // an empty object. The query still declares it as required.
  gqlContext context;
  std::vector<std::string> diffIds;
};
BOOST_DESCRIBE_STRUCT(gqlVariables, (), (context, diffIds))
struct gqlRequest {
  std::string query;
  gqlVariables variables;
};
BOOST_DESCRIBE_STRUCT(gqlRequest, (), (query, variables))
struct gqlError {
  std::string message;
};
BOOST_DESCRIBE_STRUCT(gqlError, (), (message))
struct gqlAnswer {
  // Optional because an answer that reports errors may have null data or none.
  std::optional<BaseImagesByDiffIdsQuery> data;
  std::vector<gqlError> errors;
};
BOOST_DESCRIBE_STRUCT(gqlAnswer, (), (data, errors))

namespace {

// The query asks for more than BaseImagesByDiffIdsQuery holds, such as digests and package counts.
// To use one of those, add a member of the same name to the described struct.
constexpr std::string_view kDocument =
    "query($context:Context!$diffIds:[ID!]!){imagesByDiffIds(context: $context, diffIds: "
    "$diffIds){matches,images{createdAt,digest,repository{badge,hostName,repoName,supportedTags,preferredTags},"
    "tags{current,name,supported},norvakFile{commit{repository{orgName,repoName},sha},path},packageCount,"
    "vulnerabilityReport{critical,high,medium,low,unspecified,total},platform{architecture,os,variant}}}}";

// An answer names a few repositories: a larger one is cut off and fails to decode.
constexpr size_t kMaxAnswer = 8 << 20;

}  // namespace

base::Result<::norvak::httpclient::ResponsePtr> lookwardRoundTripper::RoundTrip(const ::norvak::httpclient::RequestPtr& req) {
  req->Header.Add("X-Norvak-Feature", feature_);
  // Without a next transport the process's default is looked up anew at each request.
  return (next_ ? next_ : ::norvak::httpclient::DefaultTransport())->RoundTrip(req);
}

// Errors win over data, even when both are present: messages "a" and "b" become "graphql: a; b".
// An answer with neither gives an empty result, which callers read as no match.
base::Result<BaseImagesByDiffIdsQuery> decodeAnswer(std::string_view body) {
  gqlAnswer answer;
  if (auto err = base::json::Unmarshal(body, answer)) return base::Errorf("decoding the image analysis answer: %w", err);
  if (!answer.errors.empty()) {
    std::vector<std::string> texts;
    for (const auto& e : answer.errors) texts.push_back(e.message);
    return base::Errorf("graphql: %s", base::Join(texts, "; "));
  }
  return answer.data.value_or(BaseImagesByDiffIdsQuery{});
}

Client::Client(std::string feature, std::string endpoint) : endpoint_(std::move(endpoint)) {
  // A copy of the process's default client as it is now, with the feature header.
  http_.Transport = std::make_shared<lookwardRoundTripper>(::norvak::httpclient::DefaultTransport(), std::move(feature));
}

base::Result<BaseImagesByDiffIdsQuery> Client::ImagesByDiffIds(const base::Context& ctx,
                                                               const std::vector<std::string>& diffIds) {
  if (endpoint_.empty()) return base::Error::New("no image analysis service is set");
  auto body = base::json::Marshal(gqlRequest{std::string(kDocument), {{}, diffIds}});
  if (!body.ok()) return body.error();
  auto req = ::norvak::httpclient::NewRequestWithContext(ctx, "POST", endpoint_, ::norvak::httpclient::StringBody(*body));
  if (!req.ok()) return req.error();
  (*req)->Header.Set("Content-Type", "application/json");
  auto resp = http_.Do(*req);
  if (!resp.ok()) return resp.error();
  auto text = ::norvak::httpclient::ReadAtMost(*(*resp)->Body, kMaxAnswer);
  (*resp)->Body->Close().IgnoreError();
  if (!text.ok()) return text.error();
  // Checked only after the body is read and closed, so the body is closed on this path too. An
  // error page is never decoded.
  if ((*resp)->StatusCode != 200) return base::Errorf("graphql: unexpected status %s", (*resp)->Status);
  return decodeAnswer(*text);
}

}  // namespace norvak::corehost::analytics::data::lookward
