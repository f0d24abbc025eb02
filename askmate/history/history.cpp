/*
 * Keeps the question history as a text file and searches it in memory. Append reads the list
 * through Read and Parse, changes it and writes it back whole; the searches work on a list the
 * caller passes in and touch no file.
 */
#include "askmate/history/history.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "askmate/config/config.h"
#include "base/strings.h"
#include "platform/atomicwriter.h"

namespace norvak::askmate::history {

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes outside ASCII can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::pair<int, std::string> walk(const std::string& text, int cursor, int index, const std::vector<std::string>& list,
                                 int step) {
  const int n = static_cast<int>(list.size());
  cursor = std::clamp(cursor, 0, static_cast<int>(text.size()));
  const std::string prefix = lower(std::string_view(text).substr(0, static_cast<size_t>(cursor)));
  // Takes at most n - 1 steps, so the entry at the index itself is not tried, and an empty list
  // never reaches the modulo by n.
  for (int i = 0; i + 1 < n; ++i) {
    // The remainder of a negative number is negative in C++, hence the second modulo: from index 0
    // of 3 going back, -1 % 3 is -1, plus 3 is 2, the last entry.
    int at = ((index + step * (i + 1)) % n + n) % n;
    if (lower(list[static_cast<size_t>(at)]).starts_with(prefix)) return {at, list[static_cast<size_t>(at)]};
  }
  return {index, text};
}

}  // namespace

std::vector<std::string> Parse(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string> out;
  // The views point into the caller's text, which outlives this set, so no entry is copied just to
  // be compared.
  std::set<std::string_view> seen;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view entry = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (seen.insert(entry).second) out.emplace_back(entry);
    // Tested after the entry is stored, so the piece behind the last break counts too, and an
    // empty text gives one empty entry.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

base::Result<std::vector<std::string>> Read() {
  auto path = config::HistoryFile();
  if (!path.ok()) return path.error();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return base::NewPathError("open", *path, base::Errno(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::NewPathError("read", *path, base::Errno(EIO));
  return Parse(ss.str());
}

base::Error Append(const std::string& question) {
  // A line break would come back as two entries at the next read.
  if (question.find('\n') != std::string::npos) return {};
  auto path = config::HistoryFile();
  if (!path.ok()) return path.error();
  std::vector<std::string> list;
  if (auto old = Read(); old.ok()) {
    // Only a missing file may start an empty list; after any other failure, writing would replace
    // a history that could not be read.
    list = std::move(*old);
  } else if (!base::IsNotExist(old.error())) {
    return old.error();
  }
  std::erase(list, question);
  list.push_back(question);
  // The size check also guards the iterator arithmetic, which would point before the beginning of
  // a shorter list.
  if (list.size() > kMaxEntries) list.erase(list.begin(), list.end() - kMaxEntries);
  // Asking the latest question again leaves the list as it was: nothing to write or flush.
  return platform::atomicwriter::WriteFileIfChanged(*path, base::Join(list, "\n"), 0600);
}

std::vector<std::string> Suggestions(std::string_view text, const std::vector<std::string>& list) {
  const std::string prefix = lower(text);
  std::vector<std::string> out;
  for (const auto& e : list) {
    if (lower(e).starts_with(prefix)) out.push_back(e);
  }
  return out;
}

std::pair<int, std::string> Previous(const std::string& text, int cursor, int index, const std::vector<std::string>& list) {
  return walk(text, cursor, index, list, -1);
}

std::pair<int, std::string> Next(const std::string& text, int cursor, int index, const std::vector<std::string>& list) {
  return walk(text, cursor, index, list, 1);
}

}  // namespace norvak::askmate::history
