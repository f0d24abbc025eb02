// The questions the user asked, across runs: the file holds them oldest first, one a line,
// at most 100 and none twice. The chat prompt offers them as completions and walks them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::askmate::history {

inline constexpr size_t kMaxEntries = 100;

// Moves the question to the end (or adds it); a question with a line break is not recorded.
// The file is replaced whole, so a crash leaves the old list or the new one.
base::Error Append(const std::string& question);
// The entries in file order without repeats; a missing file is an error.
base::Result<std::vector<std::string>> Read();
// The text of a history file as entries: one trailing line break dropped, split at each, the
// first of equal entries kept.
std::vector<std::string> Parse(std::string_view text);

// The entries, in order and in their own case, that begin with the text, case ignored.
std::vector<std::string> Suggestions(std::string_view text, const std::vector<std::string>& list);
// The nearest other entry before (Previous) or after (Next) the index, wrapping, that begins with
// the text before the cursor, case ignored: its index and text. None: the index and text as given.
std::pair<int, std::string> Previous(const std::string& text, int cursor, int index, const std::vector<std::string>& list);
std::pair<int, std::string> Next(const std::string& text, int cursor, int index, const std::vector<std::string>& list);

}  // namespace norvak::askmate::history
