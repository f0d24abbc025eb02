// A small in-memory settings loader for the framework's tests.
#pragma once

#include <mutex>
#include <set>

#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/settingsloader/loader.h"

namespace norvak::corehost::component {

class fakeLoader final : public settingsloader::SettingsLoader {
 public:
  using Any = base::json::Any;
  std::map<std::string, settingsloader::ValueType> schema;
  settingsloader::Values values, defaults;
  std::set<std::string> locked;
  bool failApply = false;
  std::vector<std::pair<settingsloader::Values, std::string>> updates;
  int reads = 0;  // calls of Get

  void Get(settingsloader::RecordRef& r) override {
    {
      std::lock_guard g(mu);
      ++reads;
    }
    Fill(r, values);
  }
  std::map<std::string, settingsloader::ValueType> GetAllowedSettingsMap() override { return schema; }
  void GetDefaults(settingsloader::RecordRef& r) override { Fill(r, defaults); }
  settingsloader::Values GetSettings() override {
    std::lock_guard g(mu);
    return values;
  }
  base::Error Initialize(const base::Context&) override { return {}; }
  void RegisterUpdateCallback(std::function<void()> cb) override { callback = std::move(cb); }
  base::Error Update(const settingsloader::Values& v, std::string_view source) override {
    {
      std::lock_guard g(mu);
      updates.emplace_back(v, std::string(source));
      if (failApply) return base::Error::New("overriding settings: refused");
      for (auto& [k, val] : v) values[Key(k)] = val;
    }
    if (callback && !v.empty()) callback();
    return {};
  }

 private:
  std::string Key(std::string_view name) {
    for (auto& [k, _] : schema) {
      if (base::EqualFold(k, name)) return k;
    }
    return std::string(name);
  }
  void Fill(settingsloader::RecordRef& r, const settingsloader::Values& from) {
    std::lock_guard g(mu);
    for (size_t i = 0; i < r.FieldCount(); ++i) {
      auto it = from.find(Key(r.FieldName(i)));
      if (it != from.end()) r.SetField(i, it->second, locked.contains(it->first));
    }
  }
  std::mutex mu;
  std::function<void()> callback;
};

}  // namespace norvak::corehost::component
