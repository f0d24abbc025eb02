/*
 * Keeps the marketplace categories in memory, filled from a downloaded categories.json, and
 * answers which categories list a given extension. Refresh downloads, parses with
 * ParseCategoriesFile and merges the result into data_; the readers return copies, so callers hold
 * nothing that a later refresh could change. Until a first successful Refresh the store is empty.
 */
#include "common/pkg/extensions/marketplace/categories/categories.h"

#include <mutex>
#include <shared_mutex>

#include "base/describe.h"
#include "base/json.h"

namespace norvak::extensions::marketplace::categories {
namespace {

struct entry {
  std::string Name;
  std::vector<std::string> Extensions;
};
struct s3File {
  std::map<std::string, entry> Default;
};
BOOST_DESCRIBE_STRUCT(entry, (), (Name, Extensions))
NORVAK_TAGS(entry, {"Name", R"(json:"name")"}, {"Extensions", R"(json:"extensions")"})
BOOST_DESCRIBE_STRUCT(s3File, (), (Default))
NORVAK_TAGS(s3File, {"Default", R"(json:"default")"})

class s3Store final : public Store {
 public:
  s3Store(std::string baseURL, std::shared_ptr<downloader::Downloader> loader)
      : baseURL_(std::move(baseURL)), loader_(std::move(loader)) {}

  std::map<std::string, Category> GetAll() override {
    std::shared_lock lock(mu_);
    return data_;
  }

  std::vector<std::string> GetExtensionCategories(const std::string& repository) override {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [_, c] : data_) {
      for (const auto& e : c.Extensions) {
        // Returns display names, not keys, in key order; a category that lists the repository
        // twice is returned twice.
        if (e == repository) out.push_back(c.Name);
      }
    }
    return out;
  }

  base::Error Refresh(const base::Context& ctx) override {
    auto body = loader_->DownloadFile(ctx, baseURL_ + "/categories.json");
    if (!body.ok()) return body.error();
    auto parsed = ParseCategoriesFile(*body);
    if (!parsed.ok()) return parsed.error();
    // Taken only after download and parsing, so readers are not held up by the network and a
    // failure leaves the old data in place.
    std::unique_lock lock(mu_);
    // Merges rather than replaces: with keys a and b stored and a file holding b and c, the result
    // is the old a and the new b and c.
    for (auto& [key, c] : *parsed) data_[key] = std::move(c);
    return {};
  }

 private:
  const std::string baseURL_;
  const std::shared_ptr<downloader::Downloader> loader_;
  std::shared_mutex mu_;
  std::map<std::string, Category> data_;
};

// Stands in where no categories are wanted: its Refresh succeeds without downloading anything.
class noCategories final : public Store {
 public:
  std::map<std::string, Category> GetAll() override { return {}; }
  std::vector<std::string> GetExtensionCategories(const std::string&) override { return {}; }
  base::Error Refresh(const base::Context&) override { return {}; }
};

}  // namespace

base::Result<std::map<std::string, Category>> ParseCategoriesFile(std::string_view data) {
  s3File file;
  if (auto err = base::json::Unmarshal(data, file)) return err;
  std::map<std::string, Category> out;
  // The map key is also copied into the Category, so an entry still carries it when taken out of
  // the map.
  for (auto& [key, e] : file.Default) out[key] = Category{key, std::move(e.Name), std::move(e.Extensions)};
  return out;
}

std::shared_ptr<Store> NewS3Store(std::string baseURL, std::shared_ptr<downloader::Downloader> loader) {
  return std::make_shared<s3Store>(std::move(baseURL), std::move(loader));
}

std::shared_ptr<Store> NoCategories() { return std::make_shared<noCategories>(); }

}  // namespace norvak::extensions::marketplace::categories
