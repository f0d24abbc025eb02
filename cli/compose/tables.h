// What the command line's Compose file support sets up when a program starts: the format
// checkers of the file schema, the keys that are no longer supported, the conversions applied
// to interpolated values by where they stand, and the interpolation pattern.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/regex.h"
#include "base/result.h"

namespace norvak::cli::compose {

using Value = base::json::Any;

// Schema format name -> whether a value is of that format: "ports" (a port specification, as
// text or as a number) and "duration".
using FormatChecker = std::function<bool(const Value&)>;
const std::map<std::string, FormatChecker>& FormatCheckers();

// Compose key -> why it is not supported.
const std::map<std::string, std::string>& DeprecatedProperties();

// The conversion of an interpolated text at a path such as "services.web.ports.[].target".
using Cast = std::function<base::Result<Value>(std::string_view)>;
struct CastPath {
  std::string path;  // parts joined by "."; "*" stands for any key, "[]" for any list element
  Cast cast;
};
const std::vector<CastPath>& InterpolateTypeCastMapping();
// The conversion for a path, nullptr when the value stays a text.
const Cast* CastFor(std::string_view path);

base::Result<Value> toInt(std::string_view s);
base::Result<Value> toFloat(std::string_view s);
// "y", "yes", "true", "on" and "n", "no", "false", "off", in any case.
base::Result<Value> toBoolean(std::string_view s);

// The interpolation pattern: groups "escaped" ($$), "named" ($NAME), "braced" (${NAME...}) and
// "invalid" (a "$" followed by anything else).
const std::string& DefaultPatternText();
const base::Regexp& DefaultPattern();

}  // namespace norvak::cli::compose
