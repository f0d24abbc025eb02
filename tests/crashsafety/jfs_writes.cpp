// The VM's secrets store store.db: a secret or a policy written in one LMDB transaction.

#include <filesystem>

#include "common/pkg/paths/paths.h"
#include "osmason/pkg/common/jfs/db/db.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace jdb = osmason::common::jfs::db;

std::string StorePath() { return paths::Home("data", "jfs", jdb::kFile); }

std::shared_ptr<jdb::Db> Open() {
  std::filesystem::create_directories(std::filesystem::path(StorePath()).parent_path());
  auto d = jdb::NewDB(StorePath());
  return d.ok() ? *d : nullptr;
}

// What the secrets service reads at its next start: every secret and policy, values included.
base::Result<std::string> ReadStore() {
  auto d = Open();
  if (!d) return base::Errorf("the store does not open");
  auto secrets = d->ListSecrets();
  if (!secrets.ok()) return secrets.error();
  auto policies = d->ListPolicies();
  if (!policies.ok()) return policies.error();
  std::string out;
  for (const auto& [k, s] : *secrets) out += "secret " + k + "=" + s.Value + " " + std::to_string(s.Policies ? s.Policies->size() : 0) + "\n";
  for (const auto& [k, p] : *policies) out += "policy " + k + " " + std::to_string(p.Images ? p.Images->size() : 0) + "\n";
  return out;
}

StateWrite StoreWrite(std::string name, std::function<void(jdb::Db&)> write) {
  return {
      .name = std::move(name),
      .prepare =
          [] {
            auto d = Open();
            d->SetPolicy("p", {std::vector<std::string>{"busybox"}}).IgnoreError();
            d->SetSecret("old", {std::string(3000, 'o'), std::vector<std::string>{"p"}}).IgnoreError();
          },
      .begin =
          [write] {
            auto d = Open();
            return [d, write] { write(*d); };
          },
      .read = ReadStore,
      // The file's pages change in place: what counts is what a reader of the store sees.
      .state = [] {
        auto r = ReadStore();
        return r.ok() ? Lines(*r) : State{"<unreadable> " + r.error().Message()};
      },
      .acceptable = [](const State& before, const State& seen, const State& after) { return seen == before || seen == after; },
  };
}

}  // namespace

std::vector<StateWrite> JFSWrites() {
  return {
      StoreWrite("secrets store.db: a secret set", [](jdb::Db& d) {
        d.SetSecret("new", {std::string(5000, 'n'), std::vector<std::string>{"p"}}).IgnoreError();
      }),
      StoreWrite("secrets store.db: a policy set", [](jdb::Db& d) {
        d.SetPolicy("q", {std::vector<std::string>{"alpine", "busybox"}}).IgnoreError();
      }),
  };
}

}  // namespace norvak::crashsafety
