// Authentication challenges of "WWW-Authenticate" headers, kept per registry endpoint so that
// later requests to it can be authorised with the scheme and parameters it asked for.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/url.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::registry::client::auth::challenge {

struct Challenge {
  std::string Scheme;                            // lower case
  std::map<std::string, std::string> Parameters;  // names lower case, values as received
  friend bool operator==(const Challenge&, const Challenge&) = default;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Error AddResponse(const httpclient::Response& resp) = 0;
  virtual base::Result<std::vector<Challenge>> GetChallenges(const base::URL& endpoint) = 0;
};

std::unique_ptr<Manager> NewSimpleManager();

// The challenges of a 401 answer; none for any other status.
std::vector<Challenge> ResponseChallenges(const httpclient::Response& resp);
// The challenges of the header's values, in their order; only the first of each value counts.
std::vector<Challenge> ParseAuthHeader(const httpclient::Header& header);
// One header value: its scheme (empty when it has none) and parameters.
Challenge ParseValueAndParams(std::string_view value);

}  // namespace norvak::registry::client::auth::challenge
