/*
 * Keeps secrets and policies as JSON values in two named databases of one LMDB environment. A
 * setter marshals its record and hands the text to set; a getter fetches the bytes through get and
 * then decodes them; a listing goes through list and decodeAll. Each of these operations runs in a
 * transaction of its own, so nothing is held open between calls. NewDB must have succeeded first,
 * because it opens the environment and the bucket handles they share, and none of them may follow
 * Close.
 */
#include "osmason/pkg/common/jfs/db/db.h"

#include <lmdb.h>

#include "base/format.h"
#include "base/json.h"

NORVAK_JSON_INSTANTIATE(norvak::osmason::common::jfs::db::StoredSecret);
NORVAK_JSON_INSTANTIATE(norvak::osmason::common::jfs::db::StoredPolicy);

namespace norvak::osmason::common::jfs::db {
namespace {

base::Error lmdbError(int rc) { return base::Errorf("%s", ::mdb_strerror(rc)); }

// A transaction that aborts unless committed.
class txn {
 public:
  // When the begin fails, t_ stays null and rc() holds the reason, so callers check rc() before
  // they use get().
  txn(MDB_env* env, bool write) { rc_ = ::mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &t_); }
  ~txn() {
    if (t_ != nullptr) ::mdb_txn_abort(t_);
  }
  int rc() const { return rc_; }
  MDB_txn* get() const { return t_; }
  // LMDB frees the transaction whether or not the commit succeeds, so t_ is cleared either way;
  // otherwise the destructor would abort a freed handle.
  int commit() {
    int rc = ::mdb_txn_commit(t_);
    t_ = nullptr;
    return rc;
  }

 private:
  MDB_txn* t_ = nullptr;
  int rc_ = 0;
};

// The result only points into s, which must outlive the LMDB call it is passed to. The cast is
// needed because MDB_val holds a plain void pointer.
MDB_val val(const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

template <typename T>
base::Result<T> decode(const std::string& data) {
  T out;
  if (auto err = base::json::Unmarshal(data, out)) return err;
  return out;
}

// An error from list is passed on as it is, and an empty bucket gives an empty map. One value that
// does not decode fails the whole listing, with its key in the message, instead of being left out.
template <typename T>
base::Result<std::map<std::string, T>> decodeAll(base::Result<std::vector<std::pair<std::string, std::string>>> kv) {
  if (!kv.ok()) return kv.error();
  std::map<std::string, T> out;
  for (const auto& [k, v] : *kv) {
    auto r = decode<T>(v);
    if (!r.ok()) return base::Errorf("failed to unmarshal key=%s: %w", k, r.error());
    out[k] = std::move(*r);
  }
  return out;
}

}  // namespace

struct Db::env {
  MDB_env* e = nullptr;
  MDB_dbi secrets = 0, policies = 0;
  // Compares the text, not the pointer. Whatever is not kSecretsBucket selects policies, so a
  // third bucket needs a case here as well as a higher limit in mdb_env_set_maxdbs.
  MDB_dbi dbi(const char* bucket) const { return std::string_view(bucket) == kSecretsBucket ? secrets : policies; }
};

base::Result<std::shared_ptr<Db>> NewDB(const std::string& path) {
  auto d = std::shared_ptr<Db>(new Db());
  d->env_ = std::make_unique<Db::env>();
  if (int rc = ::mdb_env_create(&d->env_->e); rc != 0) return lmdbError(rc);
  (void)::mdb_env_set_maxdbs(d->env_->e, 2);
  // A single file beside its lock file; every commit is synced to the disk before it returns.
  if (int rc = ::mdb_env_open(d->env_->e, path.c_str(), MDB_NOSUBDIR, 0600); rc != 0) {
    ::mdb_env_close(d->env_->e);
    // The handle is already closed, so it is cleared to keep the destructor of d from closing it
    // again.
    d->env_->e = nullptr;
    return base::Errorf("opening %s: %w", path, lmdbError(rc));
  }
  // Declared after d, so on an early return the transaction is aborted before d closes the
  // environment. Both buckets are created in this one transaction: a new store gets both or
  // neither.
  txn t(d->env_->e, true);
  if (t.rc() != 0) return lmdbError(t.rc());
  if (int rc = ::mdb_dbi_open(t.get(), kSecretsBucket, MDB_CREATE, &d->env_->secrets); rc != 0) return lmdbError(rc);
  if (int rc = ::mdb_dbi_open(t.get(), kPoliciesBucket, MDB_CREATE, &d->env_->policies); rc != 0) return lmdbError(rc);
  // Later transactions can use the two bucket handles only once this commit succeeds.
  if (int rc = t.commit(); rc != 0) return lmdbError(rc);
  return d;
}

Db::~Db() { Close().IgnoreError(); }  // a destructor has nobody to tell

base::Error Db::Close() {
  // env_ is null in a Db that NewDB has not filled, and e is null after a failed open or an
  // earlier Close, so a repeated call does nothing.
  if (env_ && env_->e != nullptr) {
    ::mdb_env_close(env_->e);
    env_->e = nullptr;
  }
  return {};
}

base::Result<std::string> Db::get(const char* bucket, const std::string& key) {
  txn t(env_->e, false);
  if (t.rc() != 0) return lmdbError(t.rc());
  MDB_val k = val(key), v{};
  int rc = ::mdb_get(t.get(), env_->dbi(bucket), &k, &v);
  if (rc == MDB_NOTFOUND) return base::Errorf("key %q not found", key);
  if (rc != 0) return lmdbError(rc);
  // Copied out before the transaction ends; decoded after it.
  return std::string(static_cast<const char*>(v.mv_data), v.mv_size);
}

base::Error Db::set(const char* bucket, const std::string& key, const std::string& value) {
  txn t(env_->e, true);
  if (t.rc() != 0) return lmdbError(t.rc());
  MDB_val k = val(key), v = val(value);
  // Without flags a put replaces the value already stored under the key. LMDB refuses an empty
  // key, which comes back as an error.
  if (int rc = ::mdb_put(t.get(), env_->dbi(bucket), &k, &v, 0); rc != 0) return lmdbError(rc);
  if (int rc = t.commit(); rc != 0) return lmdbError(rc);
  return {};
}

base::Error Db::del(const char* bucket, const std::string& key) {
  txn t(env_->e, true);
  if (t.rc() != 0) return lmdbError(t.rc());
  MDB_val k = val(key);
  int rc = ::mdb_del(t.get(), env_->dbi(bucket), &k, nullptr);
  // A missing key counts as deleted, so deleting twice succeeds.
  if (rc != 0 && rc != MDB_NOTFOUND) return lmdbError(rc);
  if (int c = t.commit(); c != 0) return lmdbError(c);
  return {};
}

base::Result<std::vector<std::pair<std::string, std::string>>> Db::list(const char* bucket) {
  txn t(env_->e, false);
  if (t.rc() != 0) return lmdbError(t.rc());
  MDB_cursor* c = nullptr;
  if (int rc = ::mdb_cursor_open(t.get(), env_->dbi(bucket), &c); rc != 0) return lmdbError(rc);
  std::vector<std::pair<std::string, std::string>> out;
  MDB_val k{}, v{};
  // Keys come in byte order, so "Token" precedes "token". In an empty bucket MDB_FIRST already
  // finds nothing and out stays empty. Both parts are copied at each step, because k and v point
  // into memory that is valid only within the transaction.
  for (int rc = ::mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = ::mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
    out.emplace_back(std::string(static_cast<const char*>(k.mv_data), k.mv_size),
                     std::string(static_cast<const char*>(v.mv_data), v.mv_size));
  }
  ::mdb_cursor_close(c);
  return out;
}

base::Result<StoredSecret> Db::GetSecret(const std::string& name) {
  auto v = get(kSecretsBucket, name);
  if (!v.ok()) return v.error();
  return decode<StoredSecret>(*v);
}

base::Error Db::SetSecret(const std::string& name, const StoredSecret& s) {
  // Marshalling comes before the write, so a record that cannot be marshalled leaves the stored
  // one as it was.
  auto data = base::json::Marshal(s);
  if (!data.ok()) return data.error();
  return set(kSecretsBucket, name, *data);
}

base::Error Db::DeleteSecret(const std::string& name) { return del(kSecretsBucket, name); }

base::Result<std::map<std::string, StoredSecret>> Db::ListSecrets() {
  return decodeAll<StoredSecret>(list(kSecretsBucket));
}

base::Result<StoredPolicy> Db::GetPolicy(const std::string& name) {
  auto v = get(kPoliciesBucket, name);
  if (!v.ok()) return v.error();
  return decode<StoredPolicy>(*v);
}

// Replaces the whole record: Images is not merged with the list stored before.
base::Error Db::SetPolicy(const std::string& name, const StoredPolicy& p) {
  auto data = base::json::Marshal(p);
  if (!data.ok()) return data.error();
  return set(kPoliciesBucket, name, *data);
}

base::Error Db::DeletePolicy(const std::string& name) { return del(kPoliciesBucket, name); }

base::Result<std::map<std::string, StoredPolicy>> Db::ListPolicies() {
  return decodeAll<StoredPolicy>(list(kPoliciesBucket));
}

}  // namespace norvak::osmason::common::jfs::db
