/*
 * Checks how the settings documents become provider data: the administrator policy in its full,
 * relaxed and default forms, the user's settings store and the allowed-organisations list. Mostly,
 * tables of small JSON documents are passed to a formatter and the resulting keys, locks, values
 * or error texts are compared. Two helpers read the result, one for lock records and one for plain
 * values, so a test also proves which of the two forms an entry has. Error texts are compared in
 * full or by their fixed parts, so a change of wording shows up here.
 */
#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/settingsloader/providers/formats.h"
#include "base/strings.h"
#include "common/pkg/logger/logger_testing.h"

namespace norvak::corehost::providers {
namespace {

// Returns a reference into the data, which must outlive it, or the static empty record when the
// key is absent or holds a plain value. The two cases look alike to the caller, so a test that
// depends on presence has to check contains itself.
const lockable& Lk(const Data& d, const std::string& key) {
  static const lockable none{};
  auto it = d.find(key);
  if (it == d.end() || !std::holds_alternative<lockable>(it->second)) return none;
  return std::get<lockable>(it->second);
}

// The marker string stands for an absent key and also for a lock record, so comparing with an
// expected plain value fails in both cases.
Any Plain(const Data& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end() || !std::holds_alternative<Any>(it->second)) return Any("<absent>");
  return std::get<Any>(it->second);
}

TEST(AdminFormatTest, ConfigurationFileVersion) {
  struct Case {
    std::string version;
    std::string error;  // "" for success
  };
  // The version is pasted in as raw JSON, so the quoted rows are strings. Numeric text is
  // accepted, even "02", and 2.0 counts as an integer, while 2.5 does not. 3 is an integer and
  // fails later, on the value.
  const Case cases[] = {
      {"2", ""},           {"2.0", ""},
      {R"("2")", ""},      {R"("02")", ""},
      {"3", "validating admin settings: value must be 2"},
      {"2.5", "validating admin settings: value must be an integer"},
      {"true", "validating admin settings: value must be an integer"},
      {"null", "validating admin settings: value must be an integer"},
  };
  for (const Case& c : cases) {
    auto r = FormatAdminSettings(R"({"configurationFileVersion": )" + c.version + "}");
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.error) << c.version;
  }
  // The full format accepts a document without a version; the relaxed format refuses one, as its
  // own test shows.
  EXPECT_TRUE(FormatAdminSettings("{}").ok());
  auto bad = FormatAdminSettings("[]");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::HasPrefix(bad.error().Message(), "unmarshalling admin settings: json: cannot unmarshal array"))
      << bad.error().Message();
}

TEST(AdminFormatTest, LockedProxySection) {
  auto r = FormatAdminSettings(
      R"({"configurationFileVersion": 2, "proxy": {"locked": true, "mode": "manual", "http": "proxy:3128", "exclude": ["a", "b"]}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Lk(*r, "ProxyHTTPMode").Value, "manual");
  EXPECT_TRUE(Lk(*r, "ProxyHTTPMode").Locked);
  EXPECT_EQ(Lk(*r, "OverrideProxyHTTP").Value, "proxy:3128");
  // The document gives no https address, yet the section still imposes an empty, present one. The
  // PAC entry differs: it appears only when the document has it. The exclude list becomes one
  // comma-separated string.
  EXPECT_EQ(Lk(*r, "OverrideProxyHTTPS").Value, "");
  EXPECT_EQ(Lk(*r, "OverrideProxyExclude").Value, "a,b");
  EXPECT_FALSE(r->contains("OverrideProxyPAC"));
  // The names are sorted, start with a lower-case letter unlike the data keys, and include the
  // https entry that was filled in.
  EXPECT_EQ(Lk(*r, "adminOptionKeys").Value,
            Any::array({"overrideProxyExclude", "overrideProxyHTTP", "overrideProxyHTTPS", "proxyHTTPMode"}));
  EXPECT_TRUE(Lk(*r, "adminOptionKeys").Locked);
  EXPECT_EQ(Lk(*r, "hasAdminOptions").Value, true);
}

TEST(AdminFormatTest, SectionsAndPostProcessing) {
  struct Case {
    std::string name;
    std::string doc;
    // AllowedValues is left out of the comparison, so a row cannot prove anything about it.
    std::map<std::string, lockable> want;  // compared on lock and value
    std::vector<std::string> absent;
  };
  // Several rows show one input reaching other keys. Disabling updates also locks
  // AutoDownloadUpdates to false and DisableModulesUpdate to true. Turning beta features off
  // overrides the document's own unlocked true for enableNorvakAI with a locked false, and adds
  // EnableWasmShims. The kubernetes section passes its single lock to the members present and
  // creates nothing for a missing mode, while the isolation section fills in false for derived
  // images.
  const Case cases[] = {
      {"empty pac accepted", R"({"proxy": {"pac": ""}})", {{"OverrideProxyPAC", {false, "", {}}}}, {}},
      {"containers pac defaults to empty",
       R"({"containersProxy": {"locked": true}})",
       {{"ContainersOverrideProxyPAC", {true, "", {}}}},
       {}},
      {"disableUpdate",
       R"({"disableUpdate": {"locked": true, "value": true}})",
       {{"AutoDownloadUpdates", {true, false, {}}},
        {"DisableUpdate", {true, true, {}}},
        {"DisableModulesUpdate", {true, true, {}}}},
       {}},
      {"beta off locks the assistant and shims",
       R"({"allowBetaFeatures": {"locked": true, "value": false}, "enableNorvakAI": {"locked": false, "value": true}})",
       {{"EnableNorvakAI", {true, false, {}}}, {"EnableWasmShims", {true, false, {}}}},
       {}},
      {"virtualization framework never set",
       R"({"UseVirtualizationFramework": {"locked": true, "value": true}})",
       {},
       {"UseVirtualizationFramework"}},
      {"empty daemon options deleted",
       R"({"linuxVM": {"norvakDaemonOptions": {"locked": true, "value": ""}}})",
       {},
       {"linuxNorvakdConfiguration"}},
      {"daemon options object",
       R"({"linuxVM": {"norvakDaemonOptions": {"locked": true, "value": "{\"debug\": true}"}}})",
       {{"linuxNorvakdConfiguration", {true, Any({{"debug", true}}), {}}}},
       {}},
      {"kubernetes members present only",
       R"({"kubernetes": {"locked": true, "enabled": true, "nodesCount": 3}})",
       {{"KubernetesEnabled", {true, true, {}}}, {"KubernetesNodesCount", {true, 3, {}}}},
       {"KubernetesMode"}},
      {"isolation lists",
       R"({"containerIsolation": {"locked": true, "value": true, "norvakSocketMount": {"ImageList": {"images": []}, "CommandList": {"type": "deny", "commands": ["x"]}}}})",
       {{"ContainerIsolation", {true, true, {}}},
        {"SealcellNorvakSocketImgList", {true, Any::array(), {}}},
        {"SealcellNorvakSocketAllowDerivedImages", {true, false, {}}},
        {"SealcellNorvakSocketCmdList", {true, Any::array({"x"}), {}}},
        {"SealcellNorvakSocketCmdListType", {true, "deny", {}}}},
       {}},
      {"empty network range deleted", R"({"linuxVM": {"tunnelryCIDR": {"value": ""}}})", {}, {"TunnelryCIDR"}},
  };
  for (const Case& c : cases) {
    auto r = FormatAdminSettings(c.doc);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    for (const auto& [key, want] : c.want) {
      // Needed before the comparisons, because Lk answers an absent key with an empty record that
      // could match a row by chance.
      ASSERT_TRUE(r->contains(key)) << c.name << ": " << key;
      EXPECT_EQ(Lk(*r, key).Locked, want.Locked) << c.name << ": " << key;
      EXPECT_EQ(Lk(*r, key).Value, want.Value) << c.name << ": " << key;
    }
    for (const std::string& key : c.absent) EXPECT_FALSE(r->contains(key)) << c.name << ": " << key;
  }
}

TEST(AdminFormatTest, RefusedDocuments) {
  struct Case {
    std::string doc;
    std::string contains;
  };
  // The first two rows use one document to check two parts of the same message. Section names are
  // case-sensitive, so "Proxy" is unknown. The daemon options "[1]" are valid JSON but not an
  // object, and 1.5 is refused for a port rather than rounded.
  const Case cases[] = {
      {R"({"proxy": {"pac": "ftp://x"}})", R"(invalid admin setting, invalid "proxy" value)"},
      {R"({"proxy": {"pac": "ftp://x"}})", "must start with http:// or https://"},
      {R"({"Proxy": {"locked": true}})", R"(unknown settings field "Proxy")"},
      {R"({"linuxVM": {"norvakDaemonOptions": {"value": "[1]"}}})", "processing admin settings"},
      {R"({"filesharingAllowedDirectories": [{"path": ""}]})", R"(missing path in "filesharingAllowedDirectories")"},
      {R"({"enableInferenceTCPPort": {"value": 1.5}})", R"(invalid "enableInferenceTCPPort" value)"},
      // A boolean pair for an integer setting must never be applied as if valid.
      {R"({"Cpus": {"locked": true}})", "processing admin settings"},
  };
  for (const Case& c : cases) {
    auto r = FormatAdminSettings(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    // Whatever the cause, the message starts with this prefix; the row's own text then shows which
    // check refused the document.
    EXPECT_TRUE(base::HasPrefix(r.error().Message(), "processing admin settings: ")) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.contains), std::string::npos) << r.error().Message();
  }
}

TEST(AdminFormatTest, FilesharingDirectories) {
  auto r = FormatAdminSettings(
      R"({"filesharingAllowedDirectories": [{"path": "C:\\src\\.\\a\\", "sharedByDefault": true}, {"path": "D:\\data"}]})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const lockable& dirs = Lk(*r, "FilesharingDirectories");
  EXPECT_FALSE(dirs.Locked);
  // Only the directory marked sharedByDefault becomes the value, while both are allowed. The
  // record stays unlocked, as checked above.
  EXPECT_EQ(dirs.Value, Any::array({"C:/src/a"}));
  ASSERT_TRUE(dirs.AllowedValues);
  EXPECT_EQ(*dirs.AllowedValues, Any::array({"C:/src/a", "D:/data"}));
}

TEST(AdminFormatTest, Relaxed) {
  auto r = FormatRelaxedSettingsFromAdminSettingsJSON(
      R"({"configurationFileVersion": 2, "proxy": {"locked": true, "mode": "manual"}, "disableUpdate": {"locked": true, "value": true}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The document never mentions signing in; the relaxed format adds this itself. Plain also proves
  // that the entries carry no lock, although the proxy section is locked in the document.
  EXPECT_EQ(Plain(*r, "MustLogIn"), true);
  EXPECT_EQ(Plain(*r, "ProxyHTTPMode"), "manual");
  EXPECT_EQ(Plain(*r, "hasAdminOptions"), true);
  // All four names are listed although the section gives only the mode.
  EXPECT_EQ(Plain(*r, "adminOptionKeys"),
            Any::array({"overrideProxyExclude", "overrideProxyHTTP", "overrideProxyHTTPS", "proxyHTTPMode"}));
  // A locked setting outside the relaxed part is left out, not turned into a plain value.
  EXPECT_FALSE(r->contains("DisableUpdate"));

  // Here the version is required, and a missing one gives the same message as one that is not an
  // integer.
  auto missing = FormatRelaxedSettingsFromAdminSettingsJSON(R"({"proxy": {"mode": "manual"}})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "validating admin settings: value must be an integer");
}

TEST(AdminFormatTest, DefaultAdmin) {
  // One bad entry does not discard the rest: the error reports it, its key is left out, and
  // "other", which is no lock record, still comes through as a plain value.
  auto [data, err] = FormatDefaultAdminSettings(R"({"enableNorvakAI": {"value": "yes"}, "other": 1})");
  EXPECT_TRUE(err);
  EXPECT_NE(err.Message().find(R"(invalid admin setting, invalid "enableNorvakAI" value)"), std::string::npos);
  EXPECT_EQ(Plain(data, "other"), 1);
  EXPECT_FALSE(data.contains("enableNorvakAI"));

  auto [ok, none] = FormatDefaultAdminSettings(R"({"enableNorvakAI": {"locked": false, "value": true}})");
  EXPECT_FALSE(none);
  // The key keeps the document's spelling, where the full format would give EnableNorvakAI.
  EXPECT_EQ(Lk(ok, "enableNorvakAI").Value, true);
}

TEST(UserFormatTest, Documents) {
  struct Case {
    std::string doc;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {R"({"ProxyHTTPMode": "manual"})", ""},
      {R"({"ProxyHTTPMode": null})", ""},
      {R"({"ProxyHTTPMode": "Manual"})",
       R"(invalid proxy mode in user settings, found "Manual" : must be either 'system' or 'manual')"},
      {R"({"ProxyHTTPMode": ""})", R"(invalid proxy mode in user settings, found "" : must be either 'system' or 'manual')"},
      {R"({"OverrideProxyHTTP": "proxy.example:3128"})", ""},
      {R"({"OverrideProxyHTTP": "http://u:p@proxy.example:3128"})",
       "invalid http proxy in user settings: must not include credentials"},
      {R"({"OverrideProxyHTTPS": "proxy.example"})",
       "invalid https proxy in user settings: proxy http://proxy.example has no port"},
      {R"({"OverrideProxyHTTP": "proxy.example:99999999999"})",
       R"(invalid http proxy in user settings: parsing port from http://proxy.example:99999999999: strconv.ParseInt: parsing "99999999999": value out of range)"},
      {R"({"AutoStart": "yes"})", R"(updating "AutoStart": cannot convert string to bool)"},
      {"[1]", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
  };
  for (const Case& c : cases) {
    auto r = FormatUserSettings(c.doc);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.error) << c.doc;
  }
}

TEST(UserFormatTest, KnownAndAdditional) {
  auto& log = logger::testing::CapturedLog::Get();
  auto r = FormatUserSettings(R"({"autostart": true, "Cpus": 4.7, "FilesharingDirectories": null, "mystery": {"a": 1}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Whole maps are compared, so an extra key fails too. "autostart" is matched regardless of case
  // and stored in the schema's spelling, 4.7 is cut to 4 for the integer setting, and the null
  // entry appears in neither map.
  EXPECT_EQ(r->Known, (std::map<std::string, Any>{{"AutoStart", true}, {"Cpus", 4}}));
  // A name that matches no setting is no error: it is kept with its value unchanged, and a log
  // line reports it.
  EXPECT_EQ(r->Additional, (std::map<std::string, Any>{{"mystery", Any({{"a", 1}})}}));
  EXPECT_FALSE(log.Matching("unknown settings found:").empty());

  auto empty = FormatUserSettings("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Known.empty());
  EXPECT_TRUE(empty->Additional.empty());
}

TEST(UserFormatTest, RegistrySettings) {
  auto two = FormatRegistrySettings(R"(["a","b"])");
  ASSERT_TRUE(two.ok());
  // The result wraps an optional: ok says the document was readable, and this line that it imposed
  // something.
  ASSERT_TRUE(*two);
  EXPECT_EQ(Lk(**two, "allowedOrganisations").Value, Any::array({"a", "b"}));
  EXPECT_TRUE(Lk(**two, "allowedOrganisations").Locked);
  EXPECT_EQ(Plain(**two, "mustLogIn"), true);
  // An empty list and absent bytes both succeed without data, so neither of them forces a sign-in.
  for (std::optional<std::string> nothing : {std::optional<std::string>("[]"), std::optional<std::string>()}) {
    auto r = FormatRegistrySettings(nothing);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
  }
  EXPECT_FALSE(FormatRegistrySettings(R"({"a":1})").ok());
}

}  // namespace
}  // namespace norvak::corehost::providers
