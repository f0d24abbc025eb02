/*
 * Builds a manager over a real settings factory and a recording world, then feeds it JSON
 * requests; make must run before update, because the manager pointer is empty until then.
 */
#include "common/cmd/corehost/internal/app/manager_fixture_test.h"

namespace norvak::corehost::app::testing {

managerFixture::managerFixture()
    : loader(std::make_shared<contentLoader>()), factory(component::NewFactory(loader)), w(std::make_shared<world>()) {}
managerFixture::~managerFixture() = default;

// The customize hook runs after the world has filled the collaborators, so a test can replace
// single ones before construction.
std::shared_ptr<Manager> managerFixture::make(const std::function<void(Collaborators&)>& customize) {
  Collaborators c = w->collaborators(w);
  if (customize) customize(c);
  return manager = New(factory, std::move(c));
}

base::Partial<ApplySettingsResult> managerFixture::update(const std::string& request) {
  return update(base::Context::Background(), request);
}
base::Partial<ApplySettingsResult> managerFixture::update(const base::Context& ctx, const std::string& request) {
  return manager->UpdateSettings(ctx, base::json::Any::parse(request).get<ChangeRequest>());
}
// The key must already exist in the loader.
base::json::Any managerFixture::stored(std::string_view key) { return loader->Find(key)->Value; }

}  // namespace norvak::corehost::app::testing
