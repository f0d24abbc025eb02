// The image-analysis service: which known base images an image's layers belong to, asked as
// one GraphQL query by the layers' diff ids.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::corehost::analytics::data::lookward {

// Adds the header that names the feature asking to every request.
class lookwardRoundTripper : public ::norvak::httpclient::RoundTripper {
 public:
  lookwardRoundTripper(std::shared_ptr<::norvak::httpclient::RoundTripper> next, std::string feature)
      : next_(std::move(next)), feature_(std::move(feature)) {}
  base::Result<::norvak::httpclient::ResponsePtr> RoundTrip(const ::norvak::httpclient::RequestPtr& req) override;

 private:
  std::shared_ptr<::norvak::httpclient::RoundTripper> next_;
  std::string feature_;
};

// The answer as it is read: per match, the layers that matched and the images they belong to.
struct Repository {
  std::string badge;
  std::string hostName;
  std::string repoName;
  std::vector<std::string> supportedTags;
  std::vector<std::string> preferredTags;
};
BOOST_DESCRIBE_STRUCT(Repository, (), (badge, hostName, repoName, supportedTags, preferredTags))
struct BaseImage {
  std::optional<Repository> repository;
};
BOOST_DESCRIBE_STRUCT(BaseImage, (), (repository))
struct BaseImageMatch {
  std::vector<std::string> matches;
  std::vector<BaseImage> images;
};
BOOST_DESCRIBE_STRUCT(BaseImageMatch, (), (matches, images))
struct BaseImagesByDiffIdsQuery {
  std::vector<BaseImageMatch> imagesByDiffIds;
};
BOOST_DESCRIBE_STRUCT(BaseImagesByDiffIdsQuery, (), (imagesByDiffIds))

// A whole answer: its data, or its GraphQL errors as one error.
base::Result<BaseImagesByDiffIdsQuery> decodeAnswer(std::string_view body);

class Client {
 public:
  // `feature`: the value of the feature header; `endpoint`: the service's "/v1/graphql" URL.
  Client(std::string feature, std::string endpoint);
  base::Result<BaseImagesByDiffIdsQuery> ImagesByDiffIds(const base::Context& ctx,
                                                         const std::vector<std::string>& diffIds);

 private:
  ::norvak::httpclient::Client http_;
  std::string endpoint_;
};

}  // namespace norvak::corehost::analytics::data::lookward
