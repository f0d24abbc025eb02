// The manager tests' fixture: a manager over the real settings content and factory, with
// recording collaborators. Its members are compiled once, in manager_fixture_test.cpp: a request's
// decoding and the manager's construction are the heavy part of each test file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/json_any.h"
#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/cmd/corehost/internal/app/manager.h"

namespace norvak::corehost::app::testing {

struct managerFixture {
  managerFixture();
  ~managerFixture();
  std::shared_ptr<Manager> make(const std::function<void(Collaborators&)>& customize = {});

  // UpdateSettings with the request written as the settings route receives it.
  base::Partial<ApplySettingsResult> update(const std::string& request);
  base::Partial<ApplySettingsResult> update(const base::Context& ctx, const std::string& request);
  base::json::Any stored(std::string_view key);

  std::shared_ptr<contentLoader> loader;
  std::shared_ptr<component::Factory> factory;
  std::shared_ptr<world> w;
  std::shared_ptr<Manager> manager;
};

}  // namespace norvak::corehost::app::testing
