#include "askmate/secretscan/secretscan.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "base/no_destructor.h"
#include "base/panic.h"

namespace norvak::askmate::secretscan {

namespace {

// Texts that mark a value as a stand-in rather than a credential: documentation examples,
// template variables and the values that set-up guides tell users to replace.
constexpr std::array<std::string_view, 11> kStopwords = {
    "example", "placeholder", "changeme", "dummy", "sample", "your_", "xxxxxxxx", "${", "{{", "process.env", "os.environ",
};

bool allowed(std::string_view secret) {
  std::string lower(secret);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto w : kStopwords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  // One character over and over is a mask, not a key.
  return !secret.empty() && secret.find_first_not_of(secret[0]) == std::string_view::npos;
}

RE2::Options ruleOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_dot_nl(false);
  // A rule set compiles once per process; the budget bounds the DFA caches, not the input.
  o.set_max_mem(64 << 20);
  return o;
}

}  // namespace

double Entropy(std::string_view s) {
  if (s.empty()) return 0;
  std::array<size_t, 256> counts{};
  for (unsigned char c : s) counts[c]++;
  double h = 0;
  const double n = static_cast<double>(s.size());
  for (size_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

struct Scanner::Impl {
  std::vector<Rule> rules;
  std::vector<std::unique_ptr<RE2>> res;
  // Every rule in one automaton: most files match none, and one pass tells which to run.
  std::unique_ptr<RE2::Set> set;
  bool setUsable = false;
};

Scanner::Scanner(const std::vector<Rule>& rules) : impl_(std::make_unique<Impl>()) {
  impl_->rules = rules;
  const RE2::Options opts = ruleOptions();
  impl_->set = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
  for (const auto& r : rules) {
    auto re = std::make_unique<RE2>(r.Pattern, opts);
    if (!re->ok()) base::ThrowPanic("secret rule " + r.ID + ": " + re->error());
    impl_->res.push_back(std::move(re));
    if (impl_->set->Add(r.Pattern, nullptr) < 0) base::ThrowPanic("secret rule " + r.ID + " does not join the set");
  }
  impl_->setUsable = impl_->set->Compile();
}

Scanner::~Scanner() = default;

const Scanner& Scanner::Default() {
  static base::NoDestructor<Scanner> scanner(BuiltinRules());
  return *scanner;
}

std::vector<Finding> Scanner::Scan(std::string_view /*name*/, std::string_view content) const {
  std::vector<int> candidates;
  bool all = !impl_->setUsable;
  if (!all) {
    RE2::Set::ErrorInfo info{};
    if (!impl_->set->Match(content, &candidates, &info) && info.kind != RE2::Set::kNoError) {
      // The automaton ran out of its memory budget on this input: try every rule on its own.
      all = true;
    }
  }
  if (all) {
    candidates.clear();
    for (size_t i = 0; i < impl_->rules.size(); i++) candidates.push_back(static_cast<int>(i));
  }
  std::sort(candidates.begin(), candidates.end());
  std::vector<Finding> out;
  for (int i : candidates) {
    const Rule& rule = impl_->rules[i];
    const RE2& re = *impl_->res[i];
    const int groups = std::min(re.NumberOfCapturingGroups(), 1);
    std::array<re2::StringPiece, 2> m;
    size_t pos = 0;
    while (pos <= content.size() &&
           re.Match(content, pos, content.size(), RE2::UNANCHORED, m.data(), groups + 1)) {
      const re2::StringPiece secret = groups == 1 && m[1].data() != nullptr ? m[1] : m[0];
      const std::string_view s(secret.data(), secret.size());
      if (!allowed(s) && Entropy(s) >= rule.Entropy) {
        out.push_back({rule.ID, static_cast<size_t>(secret.data() - content.data())});
      }
      const size_t end = static_cast<size_t>(m[0].data() - content.data()) + m[0].size();
      pos = m[0].empty() ? end + 1 : end;
    }
  }
  return out;
}

}  // namespace norvak::askmate::secretscan
