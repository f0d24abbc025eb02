// Session endpoint URLs: formatting for display, validation and comparison. URLs are built
// as records; there is no parser from text.
#pragma once

#include <string>

#include "base/error.h"
#include "sync/pkg/url/url.pb.h"

namespace norvak::sync::url {

using URL = ::url::URL;
using Kind = ::url::Kind;
using Protocol = ::url::Protocol;

bool Supported(Kind k);
std::string MarshalText(Protocol p);
base::Error UnmarshalText(std::string_view text, Protocol& p);

// environmentPrefix empty: the container URL's environment and parameters are not shown.
std::string Format(const URL& u, std::string_view environmentPrefix);
base::Error EnsureValid(const URL* u);
bool Equal(const URL* a, const URL* b);

}  // namespace norvak::sync::url
