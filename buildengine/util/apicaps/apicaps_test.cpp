/*
 * Checks how a CapSet answers for capabilities that are enabled, disabled, unreported or
 * undefined, and how a CapList orders its records. One list and one report supply all the cases of
 * the first test, whose messages are compared in full.
 */
#include "buildengine/util/apicaps/apicaps.h"

#include <gtest/gtest.h>

namespace norvak::buildengine::util::apicaps {
namespace {

APICap reported(const std::string& id, bool enabled, const std::string& reasonMsg = "") {
  APICap c;
  c.set_id(id);
  c.set_enabled(enabled);
  c.set_disabledreasonmsg(reasonMsg);
  return c;
}

TEST(CapSet, SupportsAndItsMessages) {
  CapList list;
  Cap exp{"exec.meta.network", "network modes", CapStatus::Experimental};
  // The "added in" part appears only if this key equals ExportedProduct.
  exp.SupportedHint = std::map<std::string, std::string>{{"", "v0.8"}};
  list.Init({{"source.image"}, exp, {"file.base"}});
  // The report leaves out exec.meta.network, disables file.base, and adds an entry without an ID
  // and one that the list does not define.
  CapSet set = list.CapSet({reported("source.image", true), reported("file.base", false, "too risky"),
                            reported("", true), reported("not.known", true)});

  EXPECT_FALSE(set.Supports("source.image"));
  struct Case {
    CapID id;
    std::string want;
  };
  const Case cases[] = {
      {"not.known", "unknown API capability not.known"},
      {"exec.meta.network",
       "requested experimental feature exec.meta.network (network modes) is not supported by build server (added in "
       "v0.8), please update "},
      {"file.base", "requested feature file.base  has been disabled on the build server: too risky"},
  };
  for (const auto& c : cases) {
    base::Error err = set.Supports(c.id);
    ASSERT_TRUE(err) << c.id;
    EXPECT_EQ(err.Message(), c.want);
    // The concrete error must still be reachable through the stack wrapper that Supports adds.
    auto* capErr = base::As<CapError>(err);
    ASSERT_NE(capErr, nullptr);
    EXPECT_EQ(capErr->ID, c.id);
  }
  // Reported but disabled: contained, not supported.
  EXPECT_TRUE(set.Contains("file.base"));
  // Contains looks only at the report, so it accepts an ID that Supports refuses as unknown.
  EXPECT_TRUE(set.Contains("not.known"));
  EXPECT_FALSE(set.Contains("exec.meta.network"));
  EXPECT_FALSE(set.Contains(""));
}

TEST(CapList, AllIsSortedAndEmptyForAnEmptyList) {
  // Init was never called here, so All walks the shared empty map from Records.
  EXPECT_TRUE(CapList().All().empty());
  CapList list;
  // Given as b, a, c, so the order checked below comes from the map and not from the input.
  list.Init({{"b"}, {"a", "", CapStatus::Stable, true}, {"c"}});
  auto all = list.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id(), "a");
  EXPECT_TRUE(all[0].enabled());
  EXPECT_EQ(all[2].id(), "c");
}

}  // namespace
}  // namespace norvak::buildengine::util::apicaps
