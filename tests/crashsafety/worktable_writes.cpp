// worktable's list of development environments and its preferred editor.

#include <cstdlib>

#include "common/pkg/paths/paths.h"
#include "tests/crashsafety/crashsafety.h"
#include "worktable/pkg/settings/settings.h"
#include "worktable/pkg/store/store.h"

namespace norvak::crashsafety {
namespace {

namespace store = worktable::store;

std::string Folder() { return paths::Home(".norvak", "devenvironments"); }

std::unique_ptr<store::Store> Open() {
  auto s = store::NewStore({store::WithStorePath(Folder())});
  if (!s.ok()) std::abort();
  return std::move(*s);
}

worktable::devenvs::DevEnv Env(const std::string& name) {
  worktable::devenvs::DevEnv e;
  e.ID.value = "id-" + name;
  e.Name = name;
  e.Source = "git";
  e.Repository = "https://git.example/o/" + name;
  return e;
}

// A third environment added to the list: a kill leaves the two or the three, never a file that
// the next start cannot read.
StateWrite DataFile() {
  return {
      .name = "worktable data.json",
      .prepare =
          [] {
            auto s = Open();
            if (s->Add(Env("one")) || s->Add(Env("two"))) std::abort();
          },
      .begin = [] { return [] { Open()->Add(Env("three")).IgnoreError(); }; },
      .read = []() -> base::Result<std::string> {
        auto listed = Open()->List();
        if (!listed.ok()) return listed.error();
        std::string out;
        for (const auto& e : *listed) out += e.Name + "\n";
        return out;
      },
      .files = [] { return std::vector<std::string>{Folder() + "/data.json"}; },
  };
}

// The preferred editor changed: a kill leaves the old preference or the new.
StateWrite SettingsFile() {
  auto save = [](const std::string& ide) {
    auto s = worktable::settings::NewSettings({worktable::settings::WithPath(Folder())});
    if (!s.ok() || !(*s)->Load().ok() || (*s)->Save({ide})) std::abort();
  };
  return {
      .name = "worktable config.json",
      .prepare = [save] { save("code"); },
      .begin = [save] { return [save] { save("code-insiders"); }; },
      .read = []() -> base::Result<std::string> {
        auto s = worktable::settings::NewSettings({worktable::settings::WithPath(Folder())});
        if (!s.ok()) return s.error();
        auto loaded = (*s)->Load();
        if (!loaded.ok()) return loaded.error();
        return loaded->PreferredIDE + "\n";
      },
      .files = [] { return std::vector<std::string>{Folder() + "/config.json"}; },
  };
}

}  // namespace

std::vector<StateWrite> WorktableWrites() { return {DataFile(), SettingsFile()}; }

}  // namespace norvak::crashsafety
