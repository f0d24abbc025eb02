/*
 * Answers the yes or no questions that suggestion rules ask. Each factory near the end binds its
 * data source into a lambda and wraps it in one shared matcher class under the rule's name. On a
 * match the lambda reads its arguments from the rule, queries the engine, the settings or the
 * statistics, and compares. The client factory is called on each match that needs the engine, so
 * no client is held here between evaluations.
 */
#include "common/pkg/extensions/suggestions/matchers/matchers.h"

#include <charconv>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/units/units.h"

namespace norvak::extensions::suggestions::matchers {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("extensions");
  return l;
}

namespace container = ::norvak::engineclient::api::types::container;
namespace image = ::norvak::engineclient::api::types::image;

// Gives null both when the rule has no arguments at all and when this one is absent, so callers
// need a single check. The pointer leads into the rule and is valid only as long as the rule is.
const base::json::Any* arg(const Rule& rule, const std::string& name) {
  if (!rule.With) return nullptr;
  auto it = rule.With->find(name);
  return it == rule.With->end() ? nullptr : &it->second;
}

// The client travels with the list so that a caller can inspect the containers through the same
// client that listed them.
struct runningContainers {
  engineclient::client::ClientPtr cli;
  std::vector<container::Summary> list;
};

base::Result<runningContainers> running(const base::Context& ctx, const NorvakClientFactory& factory) {
  auto cli = factory();
  if (!cli.ok()) return cli.error();
  container::ListOptions o;
  o.Filters.Add("status", "running");
  auto list = (*cli)->ContainerList(ctx, o);
  if (!list.ok()) return list.error();
  return runningContainers{*cli, std::move(*list)};
}

base::Result<double> parseFloat(std::string_view s) {
  double v = 0;
  // The whole text has to be consumed: "50" gives 50, but "50%" stops at the percent sign and is
  // refused. Leading spaces and a plus sign are refused too, and the locale plays no part.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return base::Error::New("not a number");
  return v;
}

// Accepts a JSON number or a string holding one, so 150 and "150" give the same threshold. Other
// types, such as true, and strings with trailing text end in the "not a valid float" error.
base::Result<double> ruleArgumentToFloat64(const Rule& rule, const std::string& name) {
  const base::json::Any* v = arg(rule, name);
  if (!v) return base::Errorf("%s parameter is missing", name);
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    if (auto f = parseFloat(v->get<std::string>()); f.ok()) return *f;
  }
  return base::Errorf("%s parameter is not a valid float", name);
}

// Adapts a plain function to the matcher interface. The name is the key under which the engine
// finds the matcher for a rule; the suggestion itself is not passed on.
class simple final : public Matcher {
 public:
  using Fn = std::function<bool(const base::Context&, const Rule&)>;
  simple(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  bool Match(const base::Context& ctx, const Rule& rule, const Suggestion&) override { return fn_(ctx, rule); }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  Fn fn_;
};

// Checks the arguments before contacting the engine, so a malformed rule costs no request. An
// image is compared with the listing alone, while an entry point needs one inspection per running
// container until a match is found.
bool containerRunning(const base::Context& ctx, const NorvakClientFactory& factory, const Rule& rule) {
  std::string image;
  std::vector<std::string> entrypoint;
  if (const auto* v = arg(rule, "image")) {
    if (!v->is_string()) {
      log().Infof("rule %s: image is invalid, expected string: %v", rule.Name, v->dump());
      return false;
    }
    image = v->get<std::string>();
  }
  if (const auto* v = arg(rule, "entrypoint")) {
    if (!v->is_array()) {
      log().Infof("rule %s: entrypoint is invalid, expected array: %v", rule.Name, v->dump());
      return false;
    }
    for (const auto& e : *v) {
      if (!e.is_string()) {
        log().Infof("rule %s: entrypoint is invalid, expected string array: %v", rule.Name, v->dump());
        return false;
      }
      entrypoint.push_back(e.get<std::string>());
    }
  }
  // Equal emptiness means that neither or both were given. An empty string or empty array counts
  // as not given.
  if (image.empty() == entrypoint.empty()) {
    log().Infof("rule %s: exactly one \"with\" option required\\n", rule.Name);
    return false;
  }
  auto r = running(ctx, factory);
  if (!r.ok()) return false;
  for (const auto& c : r->list) {
    if (!image.empty()) {
      // A case-sensitive substring test: "box:lat" matches "localhost/busybox:latest", "BUSYBOX"
      // does not.
      if (c.Image.find(image) != std::string::npos) return true;
      continue;
    }
    auto inspected = r->cli->ContainerInspect(ctx, c.ID);
    // A container may vanish between the listing and its inspection. It is skipped so that the
    // remaining ones are still considered.
    if (!inspected.ok() || !inspected->Config) continue;
    std::vector<std::string> words;
    // Entry point first, then command, as they are run, so a searched phrase may span both:
    // "/bin/sh" followed by "-c" contains "sh -c".
    if (inspected->Config->Entrypoint) words.insert(words.end(), inspected->Config->Entrypoint->begin(), inspected->Config->Entrypoint->end());
    if (inspected->Config->Cmd) words.insert(words.end(), inspected->Config->Cmd->begin(), inspected->Config->Cmd->end());
    const std::string joined = base::Join(words, " ");
    for (const auto& e : entrypoint) {
      if (joined.find(e) != std::string::npos) return true;
    }
  }
  return false;
}

// The size must be a string with an optional unit, as a bare JSON number is refused.
bool imageStats(const base::Context& ctx, const NorvakClientFactory& factory, const Rule& rule) {
  auto cli = factory();
  if (!cli.ok()) return false;
  const auto* v = arg(rule, "size");
  if (!v) {
    log().Infof("rule %s: %s parameter is missing", rule.Name, "size");
    return false;
  }
  if (!v->is_string()) {
    log().Infof("rule %s: %s parameter is not a string", rule.Name, "size");
    return false;
  }
  auto size = engineclient::units::FromHumanSize(v->get<std::string>());
  if (!size.ok()) {
    log().Infof("rule %s: failed to read size because %s", rule.Name, size.error().Message());
    return false;
  }
  auto images = (*cli)->ImageList(ctx, image::ListOptions{});
  if (!images.ok()) return false;
  for (const auto& i : *images) {
    // Images are judged one by one and must be strictly larger: two images of 600 bytes do not
    // satisfy a size of 1000 bytes.
    if (i.Size > *size) return true;
  }
  return false;
}

class statsProvider final : public StatsProvider {
 public:
  explicit statsProvider(std::shared_ptr<shellout::Tool> tool) : tool_(std::move(tool)) {}
  base::Result<Stats> GetStats(const base::Context& ctx) override {
    // Takes one sample instead of a continuous stream. The template prints a JSON object for each
    // container, and its keys have to agree with the tags of statsLine below.
    auto out = tool_->ExecNorvakCmd(
        ctx, {"stats", "--no-stream", "--format", R"({ "cpu": "{{.CPUPerc}}", "mem": "{{.MemPerc}}"})"});
    if (out.Err) return out.Err;
    // Text on the error stream counts as failure even when the program reported success.
    if (!out.Stderr.empty()) return base::Errorf("failed to get stats: %s", out.Stderr);
    return ParseStats(out.Stdout);
  }

 private:
  std::shared_ptr<shellout::Tool> tool_;
};

// The fields are strings because the values arrive with a percent sign or as a placeholder, not as
// JSON numbers.
struct statsLine {
  std::string CPU;
  std::string Mem;
};
BOOST_DESCRIBE_STRUCT(statsLine, (), (CPU, Mem))
NORVAK_TAGS(statsLine, {"CPU", R"(json:"cpu")"}, {"Mem", R"(json:"mem")"})

}  // namespace

// Consumes the output line by line and adds up both columns. Two lines with 80.00% CPU give 160,
// so a sum can pass 100. Empty output gives zeros and no error.
base::Result<Stats> ParseStats(std::string_view output) {
  constexpr size_t kMaxLine = 64 * 1024;
  Stats s;
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    // Without a newline the length is npos, which takes the rest, so an unterminated last line is
    // still read.
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (line.size() > kMaxLine) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    statsLine l;
    // One line that is not valid JSON fails the whole result, and the sums gathered so far are
    // dropped.
    if (auto err = base::json::Unmarshal(line, l)) return err;
    // "--" stands for a value the engine could not measure.
    if (auto v = parseFloat(base::ReplaceAll(l.CPU, "%", "")); v.ok()) s.CPUPercentage += *v;
    if (auto v = parseFloat(base::ReplaceAll(l.Mem, "%", "")); v.ok()) s.MEMPercentage += *v;
  }
  return s;
}

std::shared_ptr<StatsProvider> NewStatsProvider(std::shared_ptr<shellout::Tool> tool) {
  return std::make_shared<statsProvider>(std::move(tool));
}

std::shared_ptr<Matcher> AlwaysMatcher() {
  return std::make_shared<simple>("always", [](const base::Context&, const Rule&) { return true; });
}

// Here the engine interprets the image as a reference filter, unlike the substring test used for
// running containers.
std::shared_ptr<Matcher> ImageExistsMatcher(NorvakClientFactory factory) {
  return std::make_shared<simple>("image-exists", [factory](const base::Context& ctx, const Rule& rule) {
    auto cli = factory();
    if (!cli.ok()) return false;
    const auto* v = arg(rule, "image");
    if (!v || !v->is_string()) {
      log().Infof("rule %s: image parameter is missing", rule.Name);
      return false;
    }
    image::ListOptions o;
    o.Filters.Add("reference", v->get<std::string>());
    auto list = (*cli)->ImageList(ctx, o);
    return list.ok() && !list->empty();
  });
}

std::shared_ptr<Matcher> ContainerRunningMatcher(NorvakClientFactory factory) {
  return std::make_shared<simple>("container-running", [factory](const base::Context& ctx, const Rule& rule) {
    return containerRunning(ctx, factory, rule);
  });
}

std::shared_ptr<Matcher> ImageStatsMatcher(NorvakClientFactory factory) {
  return std::make_shared<simple>("image-stats",
                                  [factory](const base::Context& ctx, const Rule& rule) { return imageStats(ctx, factory, rule); });
}

std::shared_ptr<Matcher> KubernetesEnabledMatcher(SettingsGetter settings) {
  return std::make_shared<simple>("kubernetes-enabled", [settings](const base::Context& ctx, const Rule&) {
    auto flat = settings(ctx);
    if (!flat.ok()) return false;
    auto it = flat->find("kubernetesEnabled");
    // Only a JSON boolean true counts; a missing key or a string "true" gives false.
    return it != flat->end() && it->second.is_boolean() && it->second.get<bool>();
  });
}

// Either threshold is enough, and both comparisons are strict. With sums of 160 CPU and 10 memory,
// a CPU threshold of 150 matches and one of 160 does not.
std::shared_ptr<Matcher> ResourceUsageMatcher(std::shared_ptr<StatsProvider> stats) {
  return std::make_shared<simple>("resource-usage", [stats](const base::Context& ctx, const Rule& rule) {
    auto s = stats->GetStats(ctx);
    if (!s.ok()) {
      log().Infof("failed to get stats: %v", s.error());
      return false;
    }
    auto cpu = ruleArgumentToFloat64(rule, "cpu");
    // A missing or invalid CPU threshold is logged but does not end the check, since a rule may
    // give memory alone.
    if (!cpu.ok()) log().Infof("rule %s: %v", rule.Name, cpu.error());
    if (cpu.ok() && s->CPUPercentage > *cpu) return true;
    auto mem = ruleArgumentToFloat64(rule, "memory");
    if (!mem.ok()) {
      log().Infof("rule %s: %v", rule.Name, mem.error());
      return false;
    }
    return s->MEMPercentage > *mem;
  });
}

std::shared_ptr<Matcher> VolumeBoundMatcher(NorvakClientFactory factory) {
  return std::make_shared<simple>("volume-bound", [factory](const base::Context& ctx, const Rule&) {
    auto r = running(ctx, factory);
    if (!r.ok()) return false;
    for (const auto& c : r->list) {
      // Any kind of mount counts, host directories included, but only on running containers.
      if (c.Mounts && !c.Mounts->empty()) return true;
    }
    return false;
  });
}

}  // namespace norvak::extensions::suggestions::matchers
