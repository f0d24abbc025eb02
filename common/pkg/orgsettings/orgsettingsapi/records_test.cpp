/*
 * Checks the validation rules and the JSON form of the package and conflict records. The first two
 * tests call Validate and compare the exact error text, and also look at the record afterwards,
 * because Validate trims the name in place. The other two pass records through base::json, and
 * follow the conflict error from its raw text to its typed variants and back.
 */
#include "common/pkg/orgsettings/orgsettingsapi/records.h"

#include <gtest/gtest.h>

namespace norvak::orgsettings::orgsettingsapi {
namespace {

// All n entries are equal, so the list of 100 accepted below also shows that repeated usernames
// pass.
std::vector<std::string> Names(size_t n, const std::string& name = "abcd") { return std::vector<std::string>(n, name); }

TEST(Validation, CreatePackageRequest) {
  struct Case {
    std::string name, description;
    std::optional<bool> def;
    std::optional<std::vector<std::string>> users;
    // An empty error means Validate must succeed. An empty storedName means the name is not looked
    // at afterwards.
    std::string error, storedName;
  };
  // The cases sit on both sides of each limit, such as 36 and 37 characters for a name. In the
  // first, seven characters trim to "abc", which is too short, yet the trimmed name is still
  // stored. Usernames are counted from 0, so "Abcd" in third place is reported as username 2.
  const std::vector<Case> cases = {
      {"  abc  ", "", {}, {}, "name \"abc\" should be at least 4 characters long", "abc"},
      {std::string(36, 'n'), "", {}, {}, "", std::string(36, 'n')},
      {std::string(37, 'n'), "", {}, {}, "name \"" + std::string(37, 'n') + "\" is longer than 36 characters", ""},
      {"name", std::string(512, 'd'), {}, {}, "", "name"},
      {"name", std::string(513, 'd'), {}, {}, "description \"" + std::string(513, 'd') + "\" is longer than 512 characters", ""},
      {"name", "", true, std::vector<std::string>{}, "cannot assign users to the default package, keep the Users slice nil", ""},
      {"name", "", true, std::nullopt, "", "name"},
      {"name", "", false, std::vector<std::string>{"abcd", "a1b2c3"}, "", "name"},
      {"name", "", {}, std::vector<std::string>{"abcd", "a1b2c3", "Abcd"}, "username 2 (Abcd) is not valid", ""},
      {"name", "", {}, std::vector<std::string>{"abc"}, "username 0 (abc) should be at least 4 characters long", ""},
      {"name", "", {}, std::vector<std::string>{std::string(31, 'a')},
       "username 0 (" + std::string(31, 'a') + ") should be at most 30 characters long", ""},
  };
  for (const Case& c : cases) {
    CreatePackageRequest r;
    r.Name = c.name;
    r.Description = c.description;
    r.Default = c.def;
    r.Users = c.users;
    base::Error err = r.Validate();
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.name;
    if (!c.storedName.empty()) {
      EXPECT_EQ(r.Name, c.storedName);
    }
  }
}

TEST(Validation, UpdateAndUsersInfo) {
  UpdatePackageRequest u;
  EXPECT_FALSE(u.Validate()) << "nothing set, nothing checked";
  // A name that is set but empty is checked, unlike one that is absent.
  u.Name = "";
  EXPECT_EQ(u.Validate().Message(), "name \"\" should be at least 4 characters long");
  u.Name = " name ";
  u.Default = true;
  // An empty list still counts as set, so it clashes with Default being true.
  u.Users = std::vector<std::string>{};
  EXPECT_EQ(u.Validate().Message(),
            "cannot assign users and convert to a default package, keep the one or the other null");
  // The trimmed name was written back although the call failed on the users.
  EXPECT_EQ(*u.Name, "name");

  GetUsersInfoRequest g;
  EXPECT_EQ(g.Validate().Message(), "received no usernames, we expect at least one username to make the request");
  g.Users = Names(100);
  EXPECT_FALSE(g.Validate());
  g.Users = Names(101);
  EXPECT_EQ(g.Validate().Message(), "received 101 usernames, maximum was 100");
}

TEST(Records, PresenceOnTheWire) {
  UpdatePackageRequest u;
  u.Name = "pkg1";
  EXPECT_EQ(*base::json::Marshal(u), R"({"name":"pkg1"})");
  CreatePackageRequest c;
  // Unset optional members are left out, here the default flag and the users, while plain members
  // are written even when empty.
  EXPECT_EQ(*base::json::Marshal(c),
            R"({"category":"","description":"","name":"","payload":null,"product":"","version":""})");
  ListPackageResponse page;
  // The text has no "next", so Next stays unset, while the empty array gives a list that is
  // present and has no elements.
  ASSERT_FALSE(base::json::Unmarshal(R"({"count": 3, "previous": "p", "results": []})", page));
  EXPECT_EQ(page.Count, 3.0f);
  EXPECT_FALSE(page.Next);
  EXPECT_EQ(page.Previous, "p");
  ASSERT_TRUE(page.Results);
  EXPECT_TRUE(page.Results->empty());
}

TEST(Records, PackageConflictErrorHoldsTheRawText) {
  PackageConflict c;
  const std::string raw = R"({"package": {"id": "p1", "name": "n"}, "type": "default_conflict"})";
  ASSERT_FALSE(base::json::Unmarshal(R"({"errinfo": )" + raw + R"(, "message": "conflict"})", c));
  // The member is kept as written, spaces included, and is decoded only when a variant is asked
  // for.
  EXPECT_EQ(c.Errinfo.raw(), raw);
  auto def = c.Errinfo.AsDefaultSettingsConflict();
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->Package.Id, "p1");
  auto assigned = c.Errinfo.AsAssignedSettingsConflict();
  ASSERT_TRUE(assigned.ok()) << "either variant decodes: only type tells them apart";
  EXPECT_EQ(assigned->Type, "default_conflict");
  EXPECT_FALSE(assigned->Users);

  // With no text held, marshalling gives null but decoding a variant is an error.
  PackageConflictError empty;
  EXPECT_EQ(*empty.MarshalJSON(), "null");
  EXPECT_TRUE(empty.AsAssignedSettingsConflict().error());

  PackageConflictError merged;
  // The merge overwrites "type" from t1 to t2, adds "users" and leaves "package" from the first
  // value.
  ASSERT_FALSE(merged.FromDefaultSettingsConflict({{}, "t1"}));
  AssignedSettingsConflict a{"t2", std::vector<UserConflictInfo>{{"e", "p", "n", "u", "name"}}};
  ASSERT_FALSE(merged.MergeAssignedSettingsConflict(a));
  Any held = Any::parse(merged.raw());
  EXPECT_EQ(held["type"], "t2");
  EXPECT_TRUE(held["package"].is_object()) << "members the new value lacks stay";
  EXPECT_EQ(held["users"][0]["username"], "name");
}

}  // namespace
}  // namespace norvak::orgsettings::orgsettingsapi
