// Which extensions the desktop UI recommends: a configuration of suggested extensions, each
// with where it is shown and the rules under which it applies, judged against what runs in the
// engine and the settings; the applicable list is evaluated afresh on each listing and again
// shortly after a burst of the engine's image, container or volume events, and every change of
// it is announced.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/json_any.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/extensions/downloader/downloader.h"
#include "engineclient/client/client.h"

namespace norvak::extensions::suggestions {

inline constexpr std::string_view EventSuggestionsChanged = "suggestionsChanged";

struct Placement {
  std::string Page;
  std::string Content;
  friend bool operator==(const Placement&, const Placement&) = default;
};
BOOST_DESCRIBE_STRUCT(Placement, (), (Page, Content))
NORVAK_TAGS(Placement, {"Page", R"(json:"page")"}, {"Content", R"(json:"content")"})

using RuleWith = std::map<std::string, base::json::Any>;

struct Rule {
  std::string Name;
  std::optional<RuleWith> With;
  friend bool operator==(const Rule&, const Rule&) = default;
};
BOOST_DESCRIBE_STRUCT(Rule, (), (Name, With))
NORVAK_TAGS(Rule, {"Name", R"(json:"name")"}, {"With", R"(json:"with")"})

struct Suggestion {
  std::string Extension;
  std::optional<std::vector<suggestions::Placement>> Placements;
  std::optional<std::vector<suggestions::Rule>> Rules;
  bool IsFeatured = false;
  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};
BOOST_DESCRIBE_STRUCT(Suggestion, (), (Extension, Placements, Rules, IsFeatured))
NORVAK_TAGS(Suggestion, {"Extension", R"(json:"extension")"}, {"Placements", R"(json:"placements")"},
            {"Rules", R"(json:"rules")"}, {"IsFeatured", R"(json:"isFeatured")"})

// The configuration file: a JSON list of suggestions, unknown keys ignored.
base::Result<std::vector<Suggestion>> ParseConfig(std::string_view data);

class Filter {
 public:
  virtual ~Filter() = default;
  // False drops the suggestion.
  virtual bool IsApplicable(const base::Context& ctx, const Suggestion& s) = 0;
};

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(const base::Context& ctx, const Rule& rule, const Suggestion& s) = 0;
  virtual std::string Name() const = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Never fails; an empty list when nothing applies.
  virtual std::vector<Suggestion> ListApplicableSuggestions(const base::Context& ctx) = 0;
  virtual void Update(const base::Context& ctx) = 0;
};

using NorvakClientFactory = std::function<base::Result<engineclient::client::ClientPtr>()>;

struct Options {
  // The marketplace's location; "/sponsored-extensions.json" is read below it.
  std::string baseURL;
  std::shared_ptr<downloader::Downloader> downloader;
  NorvakClientFactory norvakClient;
  std::function<base::Error(std::string_view type)> publish;
  std::vector<std::shared_ptr<Filter>> filters;
  std::vector<std::shared_ptr<Matcher>> matchers;
  // Where "test-suggested-extensions.json" may replace the downloaded configuration.
  std::string extensionsRoot;
  // The built-in configuration, and a short debounce.
  bool testStage = false;
  base::Duration debounce = std::chrono::seconds(3);
};

std::shared_ptr<Engine> New(Options o);
// Suggests nothing: the private marketplace's.
std::shared_ptr<Engine> NoSuggestions();

}  // namespace norvak::extensions::suggestions
