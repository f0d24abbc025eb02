// The subset of WQL that the queries of this package send, parsed and evaluated over rows of
// JSON objects by the WMI stand-in of this machine:
//
//   SELECT Prop, Prop FROM Class [WHERE Prop = 'text' | Prop LIKE 'pattern' [OR ...]]
//
// Keywords and property names compare without regard to case, as do text comparisons; inside
// quotes a backslash escapes the next character; LIKE takes % (any run) and _ (one character).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_any.h"
#include "base/result.h"

namespace norvak::windows::wmi {

struct Condition {
  std::string property;
  bool like = false;
  std::string value;
};

struct Query {
  std::vector<std::string> properties;
  std::string className;
  // Any of them holds; none: every row.
  std::vector<Condition> where;
};

base::Result<Query> ParseWQL(std::string_view text);

// Whether a row (a JSON object) passes the query's conditions.
bool Matches(const Query& q, const base::json::Any& row);
// The row reduced to the selected properties, under the names the query gave.
base::json::Any Project(const Query& q, const base::json::Any& row);

}  // namespace norvak::windows::wmi
