// The builder store's files in the millctl configuration folder, and the build node identity.

#include "base/time.h"
#include "buildplugin/store/store.h"
#include "buildplugin/util/confutil/confutil.h"
#include "common/pkg/paths/paths.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace store = buildplugin::store;
using buildplugin::util::confutil::Config;

Config Folder() { return Config(paths::Home(".norvak", "millctl")); }
constexpr std::string_view kKey = "npipe:////./pipe/norvak_engine";

// Runs fn inside one transaction of the store; a failure ends the writer as a kill would.
void InTxn(const std::function<base::Error(store::Txn&)>& fn) {
  auto s = store::New(Folder());
  if (!s.ok()) std::abort();
  auto t = s->Txn();
  if (!t.ok() || fn(*t->first)) std::abort();
}

base::Result<std::string> ReadInTxn(const std::function<base::Result<std::string>(store::Txn&)>& fn) {
  auto s = store::New(Folder());
  if (!s.ok()) return s.error();
  auto t = s->Txn();
  if (!t.ok()) return t.error();
  return fn(*t->first);
}

store::NodeGroup Instance(const std::string& name, const std::string& endpoint) {
  store::NodeGroup ng{.Name = name, .Driver = "remote"};
  ng.Update("", endpoint, {"linux/arm64"}, true, true, std::nullopt, "", std::nullopt).IgnoreError();
  return ng;
}

std::string Path(std::string_view rel) { return Folder().Dir() + "/" + std::string(rel); }

// An instance saved again with another endpoint: a kill leaves the old file or the new.
StateWrite InstanceFile() {
  return {
      .name = "builder instance file",
      .prepare = [] { InTxn([](store::Txn& t) { return t.Save(Instance("Mill", "tcp://old:1234")); }); },
      .begin = [] { return [] { InTxn([](store::Txn& t) { return t.Save(Instance("Mill", "tcp://new:1234")); }); }; },
      .read = [] {
        return ReadInTxn([](store::Txn& t) -> base::Result<std::string> {
          auto ng = t.NodeGroupByName("Mill");
          if (!ng.ok()) return ng.error();
          return (*ng)->Nodes.at(0).Endpoint + "\n";
        });
      },
      .files = [] { return std::vector<std::string>{Path("instances/mill")}; },
  };
}

// The current instance of an endpoint moved from one instance to another.
StateWrite CurrentFile() {
  return {
      .name = "builder current record",
      .prepare =
          [] {
            InTxn([](store::Txn& t) {
              if (auto err = t.Save(Instance("a", "tcp://a:1"))) return err;
              if (auto err = t.Save(Instance("b", "tcp://b:1"))) return err;
              return t.SetCurrent(std::string(kKey), "a", false, false);
            });
          },
      .begin = [] { return [] { InTxn([](store::Txn& t) { return t.SetCurrent(std::string(kKey), "b", false, false); }); }; },
      .read = [] {
        return ReadInTxn([](store::Txn& t) -> base::Result<std::string> {
          auto ng = t.Current(std::string(kKey));
          if (!ng.ok()) return ng.error();
          return (*ng ? (*ng)->Name : "<none>") + "\n";
        });
      },
      .files = [] { return std::vector<std::string>{Path("current")}; },
  };
}

// An endpoint's default instance replaced.
StateWrite DefaultFile() {
  return {
      .name = "builder default file",
      .prepare = [] { InTxn([](store::Txn& t) { return t.SetCurrent(std::string(kKey), "first", false, true); }); },
      .begin = [] { return [] { InTxn([](store::Txn& t) { return t.SetCurrent(std::string(kKey), "second", false, true); }); }; },
      .read = []() -> base::Result<std::string> {
        auto text = ReadBytes(Path("defaults/" + store::keyHash(kKey)));
        return text.value_or("<absent>") + "\n";
      },
      .files = [] { return std::vector<std::string>{Path("defaults/" + store::keyHash(kKey))}; },
  };
}

// A file's bytes in a state item ("<path>:\n<bytes>").
std::string_view Content(std::string_view item) {
  const auto nl = item.find('\n');
  return nl == std::string_view::npos ? item : item.substr(nl + 1);
}

bool IsTimeAfter2026(std::string_view line) {
  auto t = base::ParseRFC3339(line);
  return t.ok() && *t > *base::ParseRFC3339("2026-01-01T00:00:00Z");
}

// An instance's last use recorded again: the old time or a new one, never a torn text.
StateWrite ActivityFile() {
  return {
      .name = "builder activity file",
      .prepare = [] { WriteBytes(Path("activity/Mill"), "2020-01-01T00:00:00Z"); },
      .begin = [] { return [] { InTxn([](store::Txn& t) { return t.UpdateLastActivity(store::NodeGroup{.Name = "Mill"}); }); }; },
      .read = [] {
        return ReadInTxn([](store::Txn& t) -> base::Result<std::string> {
          auto last = t.GetLastActivity(store::NodeGroup{.Name = "Mill"});
          if (!last.ok()) return last.error();
          return base::FormatRFC3339(*last) + "\n";
        });
      },
      .files = [] { return std::vector<std::string>{Path("activity/Mill")}; },
      // The new time is the clock's at each run of the write, so it is judged by its form.
      .acceptable =
          [](const State& before, const State& seen, const State&) {
            for (size_t i = 0; i < seen.size(); ++i) {
              if (seen[i] != before.at(i) && !IsTimeAfter2026(Content(seen[i]))) return false;
            }
            return true;
          },
  };
}

bool IsNodeID(const std::string& text) {
  return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The build node identity made on first use: absent or whole, never short.
StateWrite NodeIDFile() {
  return {
      .name = "build node identity",
      .prepare = [] { Folder().MkdirAll("", 0700).IgnoreError(); },
      .begin = [] { return [] { (void)Folder().TryNodeIdentifier(); }; },
      .read = []() -> base::Result<std::string> { return ReadBytes(Path(".buildNodeID")).value_or("<absent>") + "\n"; },
      .files = [] { return std::vector<std::string>{Path(".buildNodeID")}; },
      // Each run draws a new identity, so it is judged by its form.
      .acceptable =
          [](const State&, const State& seen, const State&) {
            for (const auto& s : seen) {
              const std::string t(Content(s));
              if (t != "<absent>" && !IsNodeID(t)) return false;
            }
            return true;
          },
  };
}

}  // namespace

std::vector<StateWrite> BuildPluginWrites() {
  return {InstanceFile(), CurrentFile(), DefaultFile(), ActivityFile(), NodeIDFile()};
}

}  // namespace norvak::crashsafety
