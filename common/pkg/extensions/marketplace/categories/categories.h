// The categories the marketplace sorts its extensions into, read from "/categories.json" at
// its location; a refresh adds and replaces, and never forgets a category.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/extensions/downloader/downloader.h"

namespace norvak::extensions::marketplace::categories {

struct Category {
  std::string ID;
  std::string Name;
  std::vector<std::string> Extensions;
};

class Store {
 public:
  virtual ~Store() = default;
  // A copy: a later refresh does not change what the caller holds.
  virtual std::map<std::string, Category> GetAll() = 0;
  // The names of the categories that list the repository, once per mention.
  virtual std::vector<std::string> GetExtensionCategories(const std::string& repository) = 0;
  virtual base::Error Refresh(const base::Context& ctx) = 0;
};

// The categories file's entries, key by key.
base::Result<std::map<std::string, Category>> ParseCategoriesFile(std::string_view data);

std::shared_ptr<Store> NewS3Store(std::string baseURL, std::shared_ptr<downloader::Downloader> loader);
// The private marketplace publishes none.
std::shared_ptr<Store> NoCategories();

}  // namespace norvak::extensions::marketplace::categories
