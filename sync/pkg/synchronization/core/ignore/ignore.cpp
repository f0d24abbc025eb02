/*
 * Turns lists of ignore patterns into an Ignorer that decides path by path. NewSessionIgnorer
 * picks one of two pattern syntaxes, whose NewIgnorer functions normalise and check the texts up
 * front and fail on the first bad one, and may then wrap the result in a check for version-control
 * directories. Both pattern ignorers keep the order given, because a later match overrides an
 * earlier one. ReadAll turns the text of an ignore file into patterns in the form that the Norvak
 * syntax accepts.
 */
#include "sync/pkg/synchronization/core/ignore/ignore.h"

#include "base/panic.h"
#include "common/pkg/patternmatcher/patternmatcher.h"
#include "platform/filepath.h"
#include "sync/pkg/enumtext/enumtext.h"
#include "sync/pkg/synchronization/core/ignore/glob.h"

namespace norvak::sync::core::ignore {

bool IsDefault(Syntax s) { return s == Syntax::Default; }
namespace {
constexpr enumtext::Name kSyntaxes[] = {{1, "syncwright", "Syncwright"}, {2, "norvak", "Norvak"}};
}  // namespace

bool Supported(Syntax s) { return enumtext::Known(kSyntaxes, s); }
std::string Description(Syntax s) { return enumtext::Description(kSyntaxes, s); }
std::string MarshalText(Syntax s) { return enumtext::Text(kSyntaxes, s); }
base::Error UnmarshalText(std::string_view text, Syntax& s) { return enumtext::Parse(kSyntaxes, text, s, "ignore syntax"); }

bool IsDefault(IgnoreVCSMode m) { return m == IgnoreVCSMode::Default; }
bool Supported(IgnoreVCSMode m) { return m == IgnoreVCSMode::Ignore || m == IgnoreVCSMode::Propagate; }

std::string Description(IgnoreVCSMode m) {
  switch (m) {
    case IgnoreVCSMode::Default:
      return "Default";
    case IgnoreVCSMode::Ignore:
      return "Ignore";
    case IgnoreVCSMode::Propagate:
      return "Propagate";
  }
  return "Unknown";
}

base::Result<std::string> MarshalJSON(IgnoreVCSMode m) {
  switch (m) {
    case IgnoreVCSMode::Ignore:
      return std::string("true");
    case IgnoreVCSMode::Propagate:
      return std::string("false");
    case IgnoreVCSMode::Default:
      return base::Error::New("default VCS ignore mode has no JSON representation");
  }
  return base::Error::New("invalid VCS ignore mode: " + std::to_string(static_cast<int32_t>(m)));
}

// The text must be exactly true or false, without white space around it; m keeps its value on an
// error.
base::Error UnmarshalJSON(std::string_view data, IgnoreVCSMode& m) {
  if (data == "true") {
    m = IgnoreVCSMode::Ignore;
  } else if (data == "false") {
    m = IgnoreVCSMode::Propagate;
  } else {
    return base::Error::New("unknown VCS ignore specification: " + std::string(data));
  }
  return {};
}

bool IsVCSDirectoryName(std::string_view name) {
  return name == ".git" || name == ".svn" || name == ".hg" || name == ".bzr" || name == "_darcs";
}

namespace syncwright {

namespace {

struct IgnorePattern {
  bool negated = false;
  bool directoryOnly = false;
  bool matchLeaf = false;
  std::string pattern;

  bool Matches(std::string_view path, bool directory) const {
    if (directoryOnly && !directory) return false;
    if (MatchGlob(pattern, path)) return true;
    // A pattern without a slash also applies at any depth: "*.o" fails on "src/a.o" as a whole but
    // matches its last part "a.o".
    if (matchLeaf && !path.empty()) {
      auto slash = path.rfind('/');
      return MatchGlob(pattern, slash == std::string_view::npos ? path : path.substr(slash + 1));
    }
    return false;
  }
};

base::Result<IgnorePattern> Parse(std::string_view text) {
  if (text.empty()) return base::Error::New("empty pattern");
  IgnorePattern p;
  if (text[0] == '!') {
    p.negated = true;
    text.remove_prefix(1);
    if (text.empty()) return base::Error::New("negated empty pattern");
  }
  std::string cleaned = platform::Clean(text);
  // Cleaning drops the trailing slash that limits a pattern to directories, so it is put back. The
  // size check keeps a lone "/" from becoming "//", which has an error of its own.
  if (text.size() >= 2 && text.back() == '/') cleaned += '/';
  if (cleaned == "/") return base::Error::New("root pattern");
  if (cleaned == "//") return base::Error::New("root directory pattern");
  bool anchored = false;
  if (cleaned[0] == '/') {
    anchored = true;
    cleaned.erase(0, 1);
  }
  if (cleaned.back() == '/') {
    p.directoryOnly = true;
    cleaned.pop_back();
  }
  if (auto err = ValidateGlob(cleaned, true)) return base::Wrap(err, "unable to validate pattern");
  // Anchoring takes effect here: "/build/" ends as "build" for directories with matchLeaf off, so
  // it matches at the root alone, while "build/" matches at any depth.
  p.matchLeaf = !anchored && cleaned.find('/') == std::string::npos;
  p.pattern = std::move(cleaned);
  return p;
}

// Given "*.o" and "!keep.o", the path "keep.o" is first ignored and then unignored. The negated
// argument must be the exact number of negated patterns, because Ignore counts down from it
// without a check.
class NativeIgnorer final : public Ignorer {
 public:
  NativeIgnorer(std::vector<IgnorePattern> patterns, uint32_t negated)
      : patterns_(std::move(patterns)), negated_(negated) {}

  Decision Ignore(std::string_view path, bool directory) const override {
    IgnoreStatus status = IgnoreStatus::Nominal;
    uint32_t remaining = negated_;
    for (const auto& p : patterns_) {
      // Once a path is ignored, only a negated pattern can change that, so the loop stops when
      // none are left.
      if (status == IgnoreStatus::Ignored && remaining == 0) break;
      if (p.negated) {
        remaining--;
        if (status == IgnoreStatus::Unignored) continue;
      } else if (status == IgnoreStatus::Ignored) {
        continue;
      }
      if (p.Matches(path, directory)) status = p.negated ? IgnoreStatus::Unignored : IgnoreStatus::Ignored;
    }
    return {status, false};
  }

 private:
  std::vector<IgnorePattern> patterns_;
  uint32_t negated_;
};

}  // namespace

base::Result<std::unique_ptr<Ignorer>> NewIgnorer(const std::vector<std::string>& texts) {
  std::vector<IgnorePattern> patterns;
  uint32_t negated = 0;
  for (const auto& text : texts) {
    auto p = Parse(text);
    if (!p.ok()) return base::Wrap(p.error(), "unable to parse pattern");
    if (p->negated) negated++;
    patterns.push_back(std::move(*p));
  }
  return std::unique_ptr<Ignorer>(std::make_unique<NativeIgnorer>(std::move(patterns), negated));
}

}  // namespace syncwright

namespace norvakstyle {

namespace {

// Applies the matcher's patterns by the same rule as NativeIgnorer. They have to be compiled
// before they get here: NewIgnorer does so, which is why a failing Match counts as a broken
// invariant and panics.
class ContainerBuildIgnorer final : public Ignorer {
 public:
  explicit ContainerBuildIgnorer(patternmatcher::PatternMatcher m) : matcher_(std::move(m)) {
    for (const auto& p : matcher_.Patterns()) exclusionCount_ += p.Exclusion() ? 1 : 0;
  }
  Decision Ignore(std::string_view path, bool directory) const override {
    // Every pattern is compiled at construction, so matching changes nothing.
    auto& patterns = const_cast<patternmatcher::PatternMatcher&>(matcher_).Patterns();
    IgnoreStatus status = IgnoreStatus::Nominal;
    uint32_t remaining = exclusionCount_;
    for (auto& p : patterns) {
      if (status == IgnoreStatus::Ignored && remaining == 0) break;
      if (p.Exclusion()) {
        remaining--;
        if (status == IgnoreStatus::Unignored) continue;
      } else if (status == IgnoreStatus::Ignored) {
        continue;
      }
      auto matched = p.Match(path);
      if (!matched.ok()) base::ThrowPanic("invalid match pattern");
      if (*matched) status = p.Exclusion() ? IgnoreStatus::Unignored : IgnoreStatus::Ignored;
    }
    if (!directory || status == IgnoreStatus::Unignored) return {status, false};
    if (exclusionCount_ > 0) {
      // An exclusion below an ignored folder keeps the walk going into it.
      std::string dir = std::string(path) + "/";
      for (const auto& p : patterns) {
        // The slash on both sides keeps whole names apart. For the ignored directory "a", the
        // exclusion "a/b" gives "a/b/", which starts with "a/", so the second field is true; "ab"
        // gives "ab/", which does not.
        if (p.Exclusion() && (p.String() + "/").starts_with(dir)) return {status, true};
      }
    }
    return {status, false};
  }

 private:
  patternmatcher::PatternMatcher matcher_;
  uint32_t exclusionCount_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Ignorer>> NewIgnorer(const std::vector<std::string>& texts) {
  std::vector<std::string> normalised;
  for (const auto& text : texts) {
    if (text.find('\\') != std::string::npos)
      return base::Error::New(
          "escape sequences and backslash-separated paths disallowed in portable .norvakignore patterns");
    std::string_view t = TrimSpace(text);
    if (t.empty()) return base::Error::New("whitespace-only pattern");
    bool negated = false;
    if (t[0] == '!') {
      negated = true;
      t = TrimSpace(t.substr(1));
      if (t.empty()) return base::Error::New("whitespace-only negated pattern");
    }
    std::string cleaned = platform::Clean(t);
    if (cleaned == "/") return base::Error::New("root pattern");
    // A leading slash has no effect in this syntax: "/a" becomes "a".
    if (cleaned.size() > 1 && cleaned[0] == '/') cleaned.erase(0, 1);
    normalised.push_back(negated ? "!" + cleaned : cleaned);
  }
  auto matcher = patternmatcher::PatternMatcher::New(normalised);
  if (!matcher.ok()) return matcher.error();
  // Compiling now reports bad syntax to the caller and leaves nothing for the const Ignore to
  // change later.
  for (auto& p : matcher->Patterns()) {
    if (p.Compile()) return base::Error::New("syntax error in pattern");
  }
  return std::unique_ptr<Ignorer>(std::make_unique<ContainerBuildIgnorer>(std::move(*matcher)));
}

}  // namespace norvakstyle

namespace {

// Looks at the name ahead of the inner ignorer, so no pattern, not even a negated one, can bring
// such a directory back. It works at any depth but only for directories: a file called ".git" goes
// to the inner ignorer.
class VCSIgnorer final : public Ignorer {
 public:
  explicit VCSIgnorer(std::unique_ptr<Ignorer> inner) : inner_(std::move(inner)) {}
  Decision Ignore(std::string_view path, bool directory) const override {
    if (directory) {
      if (!path.empty() && path.back() == '/') base::ThrowPanic("empty base name");
      auto slash = path.rfind('/');
      if (IsVCSDirectoryName(slash == std::string_view::npos ? path : path.substr(slash + 1)))
        return {IgnoreStatus::Ignored, false};
    }
    return inner_->Ignore(path, directory);
  }

 private:
  std::unique_ptr<Ignorer> inner_;
};

}  // namespace

std::unique_ptr<Ignorer> NewVCSIgnorer(std::unique_ptr<Ignorer> inner) {
  return std::make_unique<VCSIgnorer>(std::move(inner));
}

base::Result<std::unique_ptr<Ignorer>> NewSessionIgnorer(Syntax syntax, IgnoreVCSMode vcs,
                                                         const std::vector<std::string>& patterns) {
  base::Result<std::unique_ptr<Ignorer>> made = base::Error::New("unsupported ignore syntax");
  // A syntax other than Norvak, Default included, is handled as Syncwright.
  if (syntax == Syntax::Norvak) {
    made = norvakstyle::NewIgnorer(patterns);
    if (!made.ok()) return base::Wrap(made.error(), "unable to create Norvak-style ignorer");
  } else {
    made = syncwright::NewIgnorer(patterns);
    if (!made.ok()) return base::Wrap(made.error(), "unable to create Syncwright-style ignorer");
  }
  // Only Ignore adds the wrapper; Default behaves like Propagate here.
  if (vcs == IgnoreVCSMode::Ignore) return NewVCSIgnorer(std::move(*made));
  return made;
}

namespace norvakignore {

base::Result<std::vector<std::string>> ReadAll(std::string_view data) {
  constexpr size_t kMaxLine = 65536;
  std::vector<std::string> out;
  bool firstLine = true;
  while (!data.empty()) {
    auto lf = data.find('\n');
    size_t withEnd = lf == std::string_view::npos ? data.size() : lf + 1;
    // The limit includes the line feed, and one overlong line fails the whole read.
    if (withEnd > kMaxLine)
      return base::Error::New("error reading Norvak-style ignore specifications: token too long");
    std::string_view line = data.substr(0, lf == std::string_view::npos ? data.size() : lf);
    data.remove_prefix(withEnd);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The byte order mark has to go before the '#' test, or a comment on the first line would pass
    // for a pattern.
    if (firstLine && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    firstLine = false;
    // Tested before trimming, so a '#' after leading white space starts a pattern, not a comment.
    if (!line.empty() && line[0] == '#') continue;
    line = TrimSpace(line);
    if (line.empty()) continue;
    bool negated = false;
    if (line[0] == '!') {
      negated = true;
      line = TrimSpace(line.substr(1));
    }
    std::string text;
    if (!line.empty()) {
      text = platform::Clean(line);
      // norvakstyle::NewIgnorer refuses backslashes, so they become slashes here: "a\b" gives
      // "a/b".
      for (auto& c : text)
        if (c == '\\') c = '/';
      if (text.size() > 1 && text[0] == '/') text.erase(0, 1);
    }
    // "! /dist" comes out as "!dist". A lone "!" is passed on as it is, and
    // norvakstyle::NewIgnorer refuses it.
    out.push_back(negated ? "!" + text : text);
  }
  return out;
}

}  // namespace norvakignore

}  // namespace norvak::sync::core::ignore
