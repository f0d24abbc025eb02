// Which sessions an operation applies to, and the rules for session names and labels.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "sync/pkg/selection/selection.pb.h"

namespace norvak::sync::selection {

using Selection = ::selection::Selection;
using Labels = std::map<std::string, std::string, std::less<>>;

base::Error EnsureValid(const Selection* s);

class LabelSelector {
 public:
  virtual ~LabelSelector() = default;
  virtual bool Matches(const Labels& labels) const = 0;
};

// Comma-separated requirements that must all hold: "k=v", "k==v", "k!=v", "k in (a,b)",
// "k notin (a,b)", "k" and "!k".
base::Result<std::unique_ptr<LabelSelector>> ParseLabelSelector(std::string_view text);

// The empty name is valid.
base::Error EnsureNameValid(std::string_view name);
base::Error EnsureLabelKeyValid(std::string_view key);
base::Error EnsureLabelValueValid(std::string_view value);

}  // namespace norvak::sync::selection
