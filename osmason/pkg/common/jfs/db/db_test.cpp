/*
 * Tests the store on a real LMDB file in a temporary folder, from two sides. Records go in and out
 * through Db, while LMDB's own calls read the stored bytes or plant a value that Db would not
 * write. A base::Error converts to true when it holds an error, so EXPECT_FALSE around a call
 * means that it succeeded.
 */
#include "osmason/pkg/common/jfs/db/db.h"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>

#include "platform/env_testing.h"

namespace norvak::osmason::common::jfs::db {
namespace {

TEST(SecretsStore, RecordsPersistInTheirBucketsAsJSON) {
  platform::testing::TempDir dir;
  const std::string path = dir.path() + "/store.db";
  {
    auto d = NewDB(path);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_FALSE((*d)->SetSecret("token", {"s3cr3t", std::nullopt}));
    // Differs from the name before only in case, so a store that folded case would overwrite the
    // first secret. The policies are out of order on purpose: p1 before p0 must come back
    // unsorted.
    EXPECT_FALSE((*d)->SetSecret("Token", {"other", std::vector<std::string>{"p1", "p0"}}));
    EXPECT_FALSE((*d)->SetPolicy("p1", {std::vector<std::string>{"alpine", "busybox"}}));
    EXPECT_EQ((*d)->GetSecret("missing").error().Message(), "key \"missing\" not found");
    EXPECT_FALSE((*d)->DeleteSecret("missing"));
    EXPECT_TRUE((*d)->ListPolicies()->size() == 1);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The block above released the only reference, which closed the store. Opening it again must
  // find the records, although NewDB passes MDB_CREATE for both buckets.
  auto d = NewDB(path);
  ASSERT_TRUE(d.ok());
  auto s = (*d)->GetSecret("token");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Value, "s3cr3t");
  EXPECT_FALSE(s->Policies.has_value());
  EXPECT_EQ((*d)->GetSecret("Token")->Policies, (std::vector<std::string>{"p1", "p0"})) << "names are case-sensitive";
  auto all = (*d)->ListSecrets();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  EXPECT_FALSE((*d)->DeletePolicy("p1"));
  EXPECT_TRUE((*d)->ListPolicies()->empty());
  ASSERT_FALSE((*d)->Close());

  // The stored form, read with LMDB itself: the buckets, the keys and the JSON values.
  MDB_env* env = nullptr;
  ASSERT_EQ(::mdb_env_create(&env), 0);
  ::mdb_env_set_maxdbs(env, 4);
  ASSERT_EQ(::mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0600), 0);
  MDB_txn* t = nullptr;
  ASSERT_EQ(::mdb_txn_begin(env, nullptr, MDB_RDONLY, &t), 0);
  MDB_dbi dbi;
  // Without MDB_CREATE the open fails if the bucket is missing, so this also checks its exact
  // name.
  ASSERT_EQ(::mdb_dbi_open(t, "Secrets", 0, &dbi), 0);
  // The length 5 leaves out the terminating zero: keys are stored as the bare bytes of the name.
  MDB_val k{5, const_cast<char*>("Token")}, v{};
  ASSERT_EQ(::mdb_get(t, dbi, &k, &v), 0);
  // Compared as text, so the order and the case of the JSON keys are checked as well as the
  // values.
  EXPECT_EQ(std::string(static_cast<char*>(v.mv_data), v.mv_size), R"({"value":"other","Policies":["p1","p0"]})");
  MDB_val k2{5, const_cast<char*>("token")};
  ASSERT_EQ(::mdb_get(t, dbi, &k2, &v), 0);
  EXPECT_EQ(std::string(static_cast<char*>(v.mv_data), v.mv_size), R"({"value":"s3cr3t","Policies":null})");
  MDB_dbi pol;
  EXPECT_EQ(::mdb_dbi_open(t, "Policies", 0, &pol), 0);
  ::mdb_txn_abort(t);
  ::mdb_env_close(env);
}

TEST(SecretsStore, ACorruptValueFailsItsBucketsListingOnly) {
  platform::testing::TempDir dir;
  const std::string path = dir.path() + "/store.db";
  auto d = NewDB(path);
  ASSERT_TRUE(d.ok());
  ASSERT_FALSE((*d)->SetSecret("good", {"v", std::nullopt}));
  {
    MDB_env* env = nullptr;
    ASSERT_EQ(::mdb_env_create(&env), 0);
    ::mdb_env_set_maxdbs(env, 4);
    ASSERT_EQ(::mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), 0);
    MDB_txn* t = nullptr;
    ASSERT_EQ(::mdb_txn_begin(env, nullptr, 0, &t), 0);
    MDB_dbi dbi;
    ASSERT_EQ(::mdb_dbi_open(t, "Secrets", 0, &dbi), 0);
    // Planted with LMDB itself, because SetSecret stores only what it has marshalled. The five
    // bytes are not valid JSON: an object's key must be quoted, and the brace is never closed.
    MDB_val k{3, const_cast<char*>("bad")}, v{5, const_cast<char*>("{nope")};
    ASSERT_EQ(::mdb_put(t, dbi, &k, &v, 0), 0);
    ASSERT_EQ(::mdb_txn_commit(t), 0);
    ::mdb_env_close(env);
  }
  // "bad" sorts before "good", so the listing meets the damaged value first and returns no partial
  // map.
  auto all = (*d)->ListSecrets();
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(all.error().Message().starts_with("failed to unmarshal key=bad: ")) << all.error().Message();
  // A single read decodes just its own value, so the damaged neighbour does not matter.
  EXPECT_EQ((*d)->GetSecret("good")->Value, "v");
  EXPECT_TRUE((*d)->ListPolicies()->empty());
}

}  // namespace
}  // namespace norvak::osmason::common::jfs::db
