// addonward's installation of a private marketplace into the machine-wide folder.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cmd/addonward/admin/admin.h"
#include "common/cmd/addonward/admin/folder.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace fs = std::filesystem;
namespace admin = addonward::admin;

std::vector<std::string> Installed() {
  const auto [machine, marketplace] = admin::getDefaultPaths();
  return {machine + "/admin-settings.json", marketplace + "/marketplace.json", marketplace + "/org_ext/metadata.json"};
}

std::string Work() { return admin::getDefaultPaths().first + "-work"; }

// The working folder as generate leaves it, with this version of the marketplace.
void Source(const std::string& version) {
  WriteBytes(Work() + "/admin-settings.json", std::string(admin::kDefaultAdminSettings));
  WriteBytes(Work() + "/extension-marketplace/marketplace.json", R"({"extensions": ["org/ext"]} )" + version);
  WriteBytes(Work() + "/extension-marketplace/org_ext/metadata.json", R"({"LatestVersion": ")" + version + "\"}");
}

void Apply() {
  admin::runApply(Work(), [](std::string_view) {}).IgnoreError();  // the files are what is checked
}

// An update of an installed marketplace on a machine whose policy file is not there yet: a
// kill leaves the policy absent or whole and each marketplace file old or new.
StateWrite MarketplaceApply() {
  return {
      .name = "addonward apply",
      .prepare =
          [] {
            Source("1.0.0");
            Apply();
            fs::remove(admin::getDefaultPaths().first + "/admin-settings.json");
          },
      .begin =
          [] {
            Source("2.0.0");
            return [] { Apply(); };
          },
      // corehost's settings loader and extension manager read these files whole.
      .read =
          []() -> base::Result<std::string> {
            std::string out;
            // One line per file: each may be older or newer than the others.
            for (auto item : FilesState(Installed())) {
              std::replace(item.begin(), item.end(), '\n', ' ');
              out += item + "\n";
            }
            return out;
          },
      .files = Installed,
      .state = {},
      .acceptable = {},
  };
}

std::string Built() { return admin::getDefaultPaths().first + "-built/extension-marketplace"; }

std::vector<std::string> BuiltFiles() {
  return {Built() + "/marketplace.json", Built() + "/org_ext/metadata.json", Built() + "/last-updated"};
}

// generate's writes into a marketplace folder it built before, each of its files replaced by a
// newer one: a kill leaves each old or new.
void Generate(const std::string& version) {
  admin::MakeFolders(Built()).IgnoreError();
  admin::WriteExtensionsList(Built() + "/marketplace.json", std::vector<std::string>{"org/ext:" + version})
      .IgnoreError();
  extensions::marketplace::ExtensionVersion latest;
  latest.Tag = version;
  latest.Labels = {{"com.norvak.desktop.extension.api.version", version}};
  admin::FileWriter(Built(), "metadata.json")
      .Write(std::nullopt, "org/ext", std::nullopt, "", latest, {}, [](std::string_view) {})
      .IgnoreError();
  admin::WriteLastUpdated(Built(), base::FromUnixNano(version == "1.0.0" ? 0 : 1700000000000000000)).IgnoreError();
}

StateWrite MarketplaceGenerate() {
  return {
      .name = "addonward generate",
      .prepare = [] { Generate("1.0.0"); },
      .begin = [] { return [] { Generate("2.0.0"); }; },
      // corehost's extension manager reads each of these whole once the folder is installed,
      // and the next generate reads the list and the metadata file back.
      .read =
          []() -> base::Result<std::string> {
            auto list = admin::LoadExtensions(Built() + "/marketplace.json", [](std::string_view) {});
            if (!list) return list.error();
            auto md = admin::ReadLocalMetadata("org/ext", Built());
            if (!md) return md.error();
            std::string out;
            for (auto item : FilesState(BuiltFiles())) {
              std::replace(item.begin(), item.end(), '\n', ' ');
              out += item + "\n";
            }
            return out;
          },
      .files = BuiltFiles,
      .state = {},
      .acceptable = {},
  };
}

}  // namespace

std::vector<StateWrite> AddonwardWrites() { return {MarketplaceApply(), MarketplaceGenerate()}; }

}  // namespace norvak::crashsafety
