#include "common/cmd/corehost/internal/containerddefaults/containerddefaults.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"

namespace norvak::corehost::containerddefaults {
namespace {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
}

constexpr int64_t T = 1700000000;
const Settings off{false, "overlayfs", std::nullopt};
const Settings onByUser{true, "overlayfs", std::nullopt};
const Settings onByDefault{true, "overlayfs", T};
const Settings turnedOff{false, "overlayfs", T};

TEST(GetContainerdDefaults, DecidesByKindAndFlags) {
  enum Stamp { None, Now, KeptT };
  struct Case {
    std::string name;
    Settings current;
    std::optional<Settings> previous;
    std::string kind;
    bool byDefault, afterReset;
    bool use;
    Stamp stamp;
  };
  std::vector<Case> cases = {
      {"fresh install, enabled by default", off, std::nullopt, "fresh_install", true, false, true, Now},
      {"fresh install, not by default", off, std::nullopt, "fresh_install", false, true, false, None},
      {"purge after reset", off, std::nullopt, "purge", false, true, true, Now},
      {"purge ignores the by-default flag", off, std::nullopt, "purge", true, false, false, None},
      {"factory settings keep the first stamp", off, onByDefault, "factory_settings", false, false, true, KeptT},
      {"factory settings respect a user who turned it off", off, turnedOff, "factory_settings", false, true, false,
       None},
      {"factory settings by default overrule that user", off, turnedOff, "factory_settings", true, false, true, Now},
      {"factory settings after reset", off, off, "factory_settings", false, true, true, Now},
      {"factory settings after reset, store chosen by the user", off, onByUser, "factory_settings", false, true, true,
       Now},
      {"factory settings drop a store the user chose", off, onByUser, "factory_settings", false, false, false, None},
      {"factory settings without previous settings", off, std::nullopt, "factory_settings", false, true, true, Now},
      {"factory settings, no flag", off, off, "factory_settings", false, false, false, None},
      {"another kind", off, onByDefault, "upgrade", true, true, false, None},
      {"the kind is matched exactly", off, std::nullopt, "Fresh_Install", true, true, false, None},
  };
  // Settings that have the store on, or a stamp, are returned as they are for every kind.
  for (const std::string kind : {"fresh_install", "purge", "factory_settings", "other"}) {
    cases.push_back({"store already on, " + kind, onByUser, onByDefault, kind, true, true, true, None});
    cases.push_back({"turned off by the user, " + kind, turnedOff, onByDefault, kind, true, true, false, KeptT});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = unixNow();
    auto [use, stamp] = GetContainerdDefaults(c.current, c.previous, c.kind, c.byDefault, c.afterReset);
    const int64_t after = unixNow();
    EXPECT_EQ(use, c.use);
    switch (c.stamp) {
      case None:
        EXPECT_EQ(stamp, std::nullopt);
        break;
      case KeptT:
        EXPECT_EQ(stamp, T);
        break;
      case Now:
        ASSERT_TRUE(stamp);
        EXPECT_GE(*stamp, before);
        EXPECT_LE(*stamp, after);
        break;
    }
  }
}

}  // namespace
}  // namespace norvak::corehost::containerddefaults
