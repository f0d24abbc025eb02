// Checks component settings records against the real settings schema: a misspelt or mistyped
// field would otherwise only show when that component is constructed. The catalogue is split over
// a few test files, since each record instantiates its whole settings view.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/component/testing_loader_test.h"
#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"

namespace norvak::corehost::component {

using Any = base::json::Any;

// A value for every key that no other key shares, so that a field reading the wrong key, or
// dropping a value of an unexpected type, shows.
inline Any DistinctValue(const std::string& key, ValueType type, int64_t n) {
  switch (type) {
    case ValueType::Bool: return true;
    case ValueType::Int:
    case ValueType::Int64: return 1000 + n;
    case ValueType::String: return "value of " + key;
    case ValueType::StringList: return Any::array({key, "second"});
    case ValueType::Map: return Any{{key, n}};
  }
  return Any();
}

// What is wrong with T as a component's record: validation errors, a lockable field whose value
// type is not its key's (validation lets any lockable pass), a view that panics, or a field that
// does not read its key's value.
template <typename T>
std::vector<std::string> Problems(const std::shared_ptr<Factory>& f, const settingsloader::Values& values) {
  std::vector<std::string> out;
  const RecordInfo& info = DescribeRecord<T>();
  if (base::Error err = f->validateSettings(info)) out.push_back(err.Message());
  for (const LeafField& leaf : info.fields) {
    std::optional<settings::KeyInfo> key = settings::FindKey(leaf.name);
    if (key && leaf.lockable && !leaf.matches(key->Type)) {
      out.push_back("lockable " + leaf.name + " has type " + leaf.type_name);
    }
  }
  if (!out.empty()) return out;
  std::shared_ptr<Settings<T>> view;
  if (std::optional<base::Panic> p = base::Recover([&] { view = NewSettings<T>(f); })) {
    out.push_back("view: " + p->Message());
    return out;
  }
  const T record = view->Get();
  for (const LeafField& leaf : info.fields) {
    const Any& want = values.at(std::string(settings::FindKey(leaf.name)->Key));
    Any got = leaf.to_any(reinterpret_cast<const char*>(&record) + leaf.offset);
    if (got != want) out.push_back(leaf.name + " read " + got.dump() + ", want " + want.dump());
  }
  return out;
}

using CatalogueCheck = std::vector<std::string> (*)(const std::shared_ptr<Factory>&, const settingsloader::Values&);
struct CatalogueEntry {
  const char* record;
  CatalogueCheck check;
};

// Every entry's record against a loader holding the real schema, each key with a distinct value.
inline void ExpectRecordsMatchTheSchema(std::initializer_list<CatalogueEntry> catalogue) {
  settings::HostInfo host;
  host.VMDir = []() -> base::Result<std::string> { return std::string("/vm/data"); };
  host.IsolationSupported = [](bool) -> base::Result<bool> { return false; };
  std::unique_ptr<settings::SettingsStore> store = settings::New(nullptr, std::move(host));

  auto loader = std::make_shared<fakeLoader>();
  loader->schema = store->GetAllowedSettingsMap();
  ASSERT_EQ(loader->schema.size(), settings::Schema().size());
  int64_t n = 0;
  for (const auto& [key, type] : loader->schema) loader->values[key] = DistinctValue(key, type, n++);
  std::shared_ptr<Factory> f = NewFactory(loader);
  for (const auto& entry : catalogue) {
    for (const std::string& problem : entry.check(f, loader->values)) ADD_FAILURE() << entry.record << ": " << problem;
  }
}

}  // namespace norvak::corehost::component
