#include "buildplugin/localstate/localstate.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/env_testing.h"

namespace norvak::buildplugin::localstate {
namespace {

namespace fs = std::filesystem;

class LocalStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ls = New(util::confutil::Config(tmp.path()));
    ASSERT_TRUE(ls.ok()) << ls.error().Message();
    state.emplace(*ls);
  }
  void write(const std::string& rel, std::string_view data) {
    const fs::path p = tmp.Join("refs/" + rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  void ref(const std::string& rel, const std::string& group = "") {
    write(rel, R"({"Target":"t","LocalPath":"/src","NorvakfilePath":"/src/Norvakfile")" +
                   (group.empty() ? std::string() : R"(,"GroupRef":")" + group + "\"") + "}");
  }
  bool exists(const std::string& rel) { return fs::exists(tmp.Join("refs/" + rel)); }

  platform::testing::TempDir tmp;
  std::optional<LocalState> state;
};

TEST_F(LocalStateTest, NamesAndReads) {
  EXPECT_EQ(New(util::confutil::Config("")).error().Message(), "config dir empty");
  EXPECT_EQ(state->ReadRef("", "n", "r").error().Message(), "builder name empty");
  EXPECT_EQ(state->ReadRef("b", "", "r").error().Message(), "node name empty");
  EXPECT_EQ(state->ReadRef("b", "n", "").error().Message(), "ref ID empty");
  EXPECT_TRUE(base::IsNotExist(state->ReadRef("b", "n", "r").error()));
  ref("b/n/r", "g");
  auto st = state->ReadRef("b", "n", "r");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->NorvakfilePath, "/src/Norvakfile");
  EXPECT_EQ(st->GroupRef, "g");
  write("__group__/g", R"({"Refs":["b/n/r"]})");
  auto g = state->ReadGroup("g");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->Refs, std::vector<std::string>{"b/n/r"});
}

TEST_F(LocalStateTest, RemovesBuilderWithItsOwnGroups) {
  EXPECT_FALSE(state->RemoveBuilder("nothing"));
  ref("b/n0/r1", "only");
  ref("b/n0/r2", "shared");
  ref("b/n0/r3", "missing");
  ref("b/n0/r4");
  ref("b/n1/r5", "only");
  ref("other/n/r6", "shared");
  write("__group__/only", R"({"Refs":["b/n0/r1"]})");
  write("__group__/shared", R"({"Refs":["b/n0/r2","other/n/r6"]})");
  ASSERT_FALSE(state->RemoveBuilder("b"));
  EXPECT_FALSE(exists("b"));
  EXPECT_FALSE(exists("__group__/only"));
  EXPECT_TRUE(exists("__group__/shared"));
  EXPECT_TRUE(exists("other/n/r6"));
}

TEST_F(LocalStateTest, BrokenRecordKeepsTheNode) {
  ref("b/n/good", "g");
  write("b/n/bad", "{not json");
  write("__group__/g", R"({"Refs":["b/n/good"]})");
  EXPECT_TRUE(state->RemoveBuilderNode("b", "n"));
  EXPECT_TRUE(exists("b/n/good"));
  EXPECT_TRUE(exists("b/n/bad"));
  EXPECT_TRUE(exists("__group__/g"));
}

}  // namespace
}  // namespace norvak::buildplugin::localstate
