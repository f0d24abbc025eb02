// The functions the command line's formatted output (--format templates) can call, by name: the
// basic set for rows, and the header set, whose functions hand back their first argument so that
// a header row shows the column names as written.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/result.h"

namespace norvak::cli::templates {

// What a template hands a function and gets back.
using Value = base::json::Any;
using Func = std::function<base::Result<Value>(const std::vector<Value>& args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// json, split, join, title, lower, upper, pad, truncate.
const FuncMap& BasicFunctions();
// json, split, join, title, lower, upper, truncate, each giving back its first argument.
const FuncMap& HeaderFunctions();

// The value as JSON without HTML escaping, surrounding white space trimmed.
base::Result<std::string> JSON(const Value& v);
// The first letter of each word upper-cased.
std::string Title(std::string_view s);
// An empty text stays empty; any other gets `left` blanks before it and `right` after it.
std::string Pad(std::string_view s, int left, int right);
// The first `length` bytes of a longer text, else the text.
std::string Truncate(std::string_view s, int64_t length);

// The names a table's header row knows without a template.
const std::set<std::string>& FormatterNames();

}  // namespace norvak::cli::templates
