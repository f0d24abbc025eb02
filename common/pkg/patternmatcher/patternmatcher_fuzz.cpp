// Ignore-file patterns as a build context's owner writes them, one a line, followed after an
// empty line by paths: compiling and every kind of test either answer or fail, with either
// separator.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/strings.h"
#include "common/pkg/patternmatcher/patternmatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const auto cut = in.find("\n\n");
  auto patterns = base::Split(in.substr(0, cut), "\n");
  auto paths = cut == std::string::npos ? std::vector<std::string>{"a/b", "x"} : base::Split(in.substr(cut + 2), "\n");
  for (char sep : {'/', '\\'}) {
    auto pm = patternmatcher::PatternMatcher::New(patterns, sep);
    if (!pm.ok()) continue;
    patternmatcher::MatchInfo info;
    for (const auto& path : paths) {
      pm->Matches(path).IgnoreError();
      pm->MatchesOrParentMatches(path).IgnoreError();
      pm->MatchesUsingParentResult(path, path.size() % 2 == 0).IgnoreError();
      if (auto r = pm->MatchesUsingParentResults(path, info); r.ok()) info = r->second;
    }
  }
  return 0;
}
