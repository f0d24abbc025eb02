#include "cadenza/pkg/apis/cadenza/v1alpha1/engine.h"

#include <gtest/gtest.h>

#include "common/pkg/protosupport/protosupport.h"
#include "common/pkg/protosupport/testing.h"

namespace norvak::cadenza::v1alpha1 {
namespace {

std::string PairText(const ConfigResource& r) { return r.request() + "/" + r.limit(); }

TEST(EngineTables, EveryTypeHasItsSizeClassesPairs) {
  struct Case {
    const char *type, *size, *arch, *cpus, *mem, *gpus;
  } cases[] = {
      {"small-amd64", "small", "amd64", "1/2", "2Gi/4Gi", "/"},
      {"small-arm64", "small", "arm64", "1/2", "2Gi/4Gi", "/"},
      {"standard-amd64", "standard", "amd64", "2/4", "4Gi/8Gi", "/"},
      {"standard-arm64", "standard", "arm64", "2/4", "4Gi/8Gi", "/"},
      {"large-amd64", "large", "amd64", "4/8", "8Gi/16Gi", "/"},
      {"large-arm64", "large", "arm64", "4/8", "8Gi/16Gi", "/"},
      {"aiml-amd64", "large", "amd64", "4/8", "8Gi/16Gi", "1/1"},
  };
  for (const auto& c : cases) {
    auto spec = GetEngineSpecByType(c.type);
    ASSERT_TRUE(spec.ok()) << c.type << ": " << spec.error().Message();
    EXPECT_EQ(spec->GetType(), c.type);
    EXPECT_EQ(spec->GetSize(), c.size) << c.type;
    EXPECT_EQ(spec->GetArch(), c.arch) << c.type;
    EXPECT_EQ(PairText(spec->GetCpus()), c.cpus) << c.type;
    EXPECT_EQ(PairText(spec->GetMemory()), c.mem) << c.type;
    EXPECT_EQ(PairText(spec->GetGpus()), c.gpus) << c.type;
    // The type's pairs are those its size class looks up to.
    EXPECT_EQ(PairText(GetCpuResourcesBySize(c.size).value()), c.cpus) << c.type;
    EXPECT_EQ(PairText(GetMemoryResourcesBySize(c.size).value()), c.mem) << c.type;
  }
}

TEST(EngineTables, UnknownKeysAreRefusedWithTheKey) {
  // Keys are compared whole and exactly: no case folding, trimming or defaulting, and a type is
  // not a size (nor the other way round).
  struct Case {
    const char* key;
    bool type;  // looked up as a type, else as a size in both size tables
    const char* error;
  } cases[] = {
      {"Small-amd64", true, "invalid engine type: Small-amd64"},
      {" small-amd64", true, "invalid engine type:  small-amd64"},
      {"aiml-arm64", true, "invalid engine type: aiml-arm64"},
      {"small", true, "invalid engine type: small"},
      {"", true, "invalid engine type: "},
      {"aiml", false, "invalid engine size: aiml"},
      {"Large", false, "invalid engine size: Large"},
      {"small-amd64", false, "invalid engine size: small-amd64"},
      {"", false, "invalid engine size: "},
  };
  for (const auto& c : cases) {
    if (c.type) {
      auto r = GetEngineSpecByType(c.key);
      ASSERT_FALSE(r.ok()) << c.key;
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      for (auto lookup : {&GetCpuResourcesBySize, &GetMemoryResourcesBySize}) {
        auto r = lookup(c.key);
        ASSERT_FALSE(r.ok()) << c.key;
        EXPECT_EQ(r.error().Message(), c.error);
      }
    }
  }
}

TEST(EngineTables, LookUpsHandOutCopies) {
  auto spec = GetEngineSpecByType("aiml-amd64").value();
  spec.Reset();
  EXPECT_EQ(spec, EngineConfigSpec());
  auto cpus = GetCpuResourcesBySize("large").value();
  cpus.set_limit("64");
  EXPECT_EQ(PairText(GetCpuResourcesBySize("large").value()), "4/8");
  EXPECT_EQ(PairText(GetEngineSpecByType("aiml-amd64")->GetGpus()), "1/1");
  EXPECT_EQ(PairText(GetEngineSpecByType("large-amd64")->GetCpus()), "4/8");
}

TEST(EngineConfigSpecForms, CarryNoneOfItsFields) {
  auto spec = GetEngineSpecByType("standard-arm64").value();
  EXPECT_EQ(spec.Size(), 0u);
  EXPECT_EQ(spec.Marshal(), "");
  EXPECT_EQ(spec.MarshalToSizedBuffer(nullptr, 0), 0u);
  EXPECT_EQ(spec.String(), "&EngineConfigSpec{}");
  EXPECT_EQ(spec.DeepCopy(), spec);

  // Fields it is given are checked and skipped; what it holds stays.
  const auto before = spec;
  EXPECT_FALSE(spec.Unmarshal(protosupport::testing::Unhex("0A 03 61 62 63 10 07")));
  EXPECT_EQ(spec, before);
  // A field cut short is still a failure, and the description is left as it was.
  EXPECT_TRUE(spec.Unmarshal(protosupport::testing::Unhex("0A 05 61 62")));
  EXPECT_EQ(spec, before);
}

}  // namespace
}  // namespace norvak::cadenza::v1alpha1
