/*
 * Checks the rewriting of compose files, the variables in them, the generated image document and
 * the reader of the tool's list. Results are parsed again as YAML and compared by key, so the
 * tests do not depend on how the emitter lays out its text. No command is run.
 */
#include "common/pkg/extensions/extensionmanager/compose.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>

namespace norvak::extensions::extensionmanager {
namespace {

// The reference must parse, since the result is dereferenced even after a failed expectation.
extension::Extension ext(const std::string& ref) {
  auto e = extension::New(ref, "/x");
  EXPECT_TRUE(e.ok());
  return *e;
}

TEST(ComposeRewrite, ServicesGetLabelsRestartGuestServicesAndTheMainContainerName) {
  metadata::ExtensionMetadata md;
  md.Name = "My Ext";
  md.Vm.Composefile = "c.yaml";
  md.Vm.Exposes.Socket = "s.sock";
  // Service "b" stands before "a" in the text, so the container name shows that sorting decides.
  // Each service already has one thing the rewrite would add: "b" a restart policy, "a" the guest
  // services mount.
  const std::string text =
      "services:\n"
      "  b:\n    image: x\n    deploy: {restart_policy: {condition: on-failure}}\n"
      "  a:\n    image: y\n    volumes: [\"/run/guest-services:/run/guest-services\"]\n";
  auto out = RewriteCompose(text, ext("org/my.ext"), md);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  YAML::Node doc = YAML::Load(*out);
  EXPECT_EQ(doc["name"].as<std::string>(), "org_my-ext-desktop-extension");
  YAML::Node a = doc["services"]["a"], b = doc["services"]["b"];
  EXPECT_EQ(a["container_name"].as<std::string>(), "org_my-ext-desktop-extension-service");
  EXPECT_FALSE(b["container_name"]);
  EXPECT_EQ(b["deploy"]["restart_policy"]["condition"].as<std::string>(), "on-failure");
  EXPECT_EQ(a["deploy"]["restart_policy"]["condition"].as<std::string>(), "always");
  EXPECT_EQ(a["labels"]["com.norvak.desktop.extension"].as<std::string>(), "true");
  EXPECT_EQ(b["labels"]["com.norvak.desktop.extension.name"].as<std::string>(), "My Ext");
  // The mount in short form is recognised, so "a" keeps its single volume and "b" gains the one
  // checked below.
  EXPECT_EQ(a["volumes"].size(), 1u);
  ASSERT_EQ(b["volumes"].size(), 1u);
  EXPECT_EQ(b["volumes"][0]["source"].as<std::string>(), "/run/guest-services/org_my.ext");
  EXPECT_EQ(b["volumes"][0]["bind"]["create_host_path"].as<bool>(), true);

  // The services key is there but empty, which counts the same as having none.
  auto none = RewriteCompose("services: {}\n", ext("org/e"), md);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "extension compose file must have at least one service");

  // An image's compose file whose aliases stand for a billion values is refused, not walked.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists ten aliases of the one before. With "a" holding 10 values, "b" stands for 100
  // and "i", the ninth, for 10 to the power of 9, all in a few hundred bytes of text.
  for (char c = 'b'; c <= 'i'; ++c) {
    const char prev = static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", " : "") + "*" + prev;
    bomb += "]\n";
  }
  auto refused = RewriteCompose(bomb + "services:\n  s:\n    image: x\n", ext("org/e"), md);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("too large"), std::string::npos) << refused.error().Message();
}

TEST(ComposeRewrite, VariablesNeverComeFromTheBackendsEnvironment) {
  ::setenv("NORVAK_TEST_SECRET_TOKEN", "s3cr3t", 1);
  metadata::ExtensionMetadata md;
  md.Name = "e";
  struct Case {
    std::string value, want;
  };
  // The variable is set in this process, yet both spellings must come out empty and the default
  // must be used. "$$" is the escape for a plain dollar sign.
  const Case cases[] = {
      {"${NORVAK_TEST_SECRET_TOKEN}", ""},   {"$NORVAK_TEST_SECRET_TOKEN", ""},
      {"${NORVAK_TEST_SECRET_TOKEN:-d}", "d"}, {"a$$b", "a$b"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    auto out = RewriteCompose("services:\n  s:\n    image: x\n    environment:\n      T: \"" + c.value + "\"\n",
                              ext("org/e"), md);
    ASSERT_TRUE(out.ok()) << c.value << ": " << out.error().Message();
    EXPECT_EQ(YAML::Load(*out)["services"]["s"]["environment"]["T"].as<std::string>(), c.want) << c.value;
  }
  // An unclosed brace is an error, and so is a required variable that has no value.
  EXPECT_FALSE(Interpolate("${", {}).ok());
  EXPECT_FALSE(Interpolate("${X:?needed}", {}).ok());
}

TEST(ComposeRewrite, TheImageDocumentHoldsTheTitleAsText) {
  metadata::ExtensionMetadata md;
  // Pasted into the document as raw text, this name would break out of its key and add a service
  // called "evil". The count of one service below shows it stays a single key.
  md.Name = "a: b\n  evil:\n    image: x #";
  md.Image = "org/e:1";
  md.Vm.Image = "${DESKTOP_PLUGIN_IMAGE}";
  YAML::Node doc = YAML::Load(ImageComposeDocument(md));
  ASSERT_EQ(doc["services"].size(), 1u);
  EXPECT_EQ(doc["services"][md.Name + "-ext-service"]["image"].as<std::string>(), "org/e:1");
}

TEST(ComposeLs, TheListReaderTakesNamesAndStatusesWithoutCase) {
  // One key is in lower case and the other in upper case, and both have to reach their fields.
  auto l = ParseComposeLs(R"x([{"name":"p","STATUS":"running(1)"}])x");
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].Status, "running(1)");
  // Cut off input must fail with the prefix that tells which step broke.
  auto bad = ParseComposeLs("{");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("unmarshalling status output"));
}

}  // namespace
}  // namespace norvak::extensions::extensionmanager
