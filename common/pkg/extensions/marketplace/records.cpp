/*
 * Decodes the marketplace's published lists and metadata, and holds the resulting records in a map
 * keyed by repository. The parsers are free functions without state; the list's methods each take
 * its lock for their own duration and hand out copies. A sequence of calls is therefore not atomic
 * as a whole.
 */
#include "common/pkg/extensions/marketplace/records.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/json.h"

// Pairs with the NORVAK_JSON_EXTERN lines at the end of records.h; both name the same two types.
NORVAK_JSON_INSTANTIATE(norvak::extensions::marketplace::Extension);
NORVAK_JSON_INSTANTIATE(norvak::extensions::marketplace::HubMetadata);

namespace norvak::extensions::marketplace {

base::Result<std::vector<std::string>> ParseExtensionsList(std::string_view data) {
  ExtensionsList list;
  if (auto err = base::json::Unmarshal(data, list)) return err;
  // A missing or null list is not an error and reads as empty.
  return list.Extensions.value_or(std::vector<std::string>{});
}

base::Result<std::vector<std::string>> ParseSelfPublishedList(std::string_view data) {
  SelfPublishedList list;
  if (auto err = base::json::Unmarshal(data, list)) return err;
  std::vector<std::string> names;
  for (const auto& e : list.Extensions.value_or(std::vector<SelfPublishedEntry>{})) names.push_back(e.Name);
  return names;
}

base::Result<HubMetadata> ParseHubMetadata(std::string_view data) {
  HubMetadata md;
  if (auto err = base::json::Unmarshal(data, md)) return err;
  return md;
}

base::Result<std::string> MarshalExtension(const Extension& e) { return base::json::Marshal(e); }

std::string RepositoryKey(std::string_view repository) {
  std::string key(repository);
  // at moves past each replaced slash. "a/b/c/d" has slashes at 1 and 3 replaced, giving
  // "a_b_c/d"; "org/b" has only one, gives "org_b" and leaves the loop early.
  for (int i = 0, at = 0; i < 2; ++i) {
    size_t slash = key.find('/', at);
    if (slash == std::string::npos) break;
    key[slash] = '_';
    at = static_cast<int>(slash) + 1;
  }
  return key;
}

// Replaces the whole record of that repository, so a caller changing one field must start from a
// full record.
void ExtensionList::Save(const Extension& e) {
  std::unique_lock lock(mu_);
  records_[e.Repository] = e;
}

void ExtensionList::Remove(const std::string& repository) {
  std::unique_lock lock(mu_);
  records_.erase(repository);
}

std::optional<Extension> ExtensionList::Load(const std::string& repository) const {
  std::shared_lock lock(mu_);
  auto it = records_.find(repository);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// The order is that of the map, by repository, not by name.
std::vector<Extension> ExtensionList::GetAll() const {
  std::shared_lock lock(mu_);
  std::vector<Extension> out;
  out.reserve(records_.size());
  for (const auto& [_, e] : records_) out.push_back(e);
  return out;
}

std::vector<std::string> ExtensionList::GetImageNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const auto& [_, e] : records_) out.push_back(e.Image);
  return out;
}

std::unique_ptr<ExtensionList> ExtensionList::Copy() const {
  auto out = std::make_unique<ExtensionList>();
  // Only the source is locked: no other thread can know the new list yet.
  std::shared_lock lock(mu_);
  out->records_ = records_;
  return out;
}

std::vector<Extension> ExtensionList::Diff(const ExtensionList& other) const {
  std::set<std::string> known;
  {
    // The two locks are held one after the other, never together. Two lists can thus be compared
    // in both directions at once without deadlock, and a list can be compared with itself.
    std::shared_lock lock(other.mu_);
    for (const auto& [repo, _] : other.records_) known.insert(repo);
  }
  std::shared_lock lock(mu_);
  std::vector<Extension> out;
  for (const auto& [repo, e] : records_) {
    if (!known.contains(repo)) out.push_back(e);
  }
  return out;
}

void ExtensionList::Retain(const std::vector<std::string>& repositories) {
  // Built before locking to keep the exclusive section short. An empty argument removes all
  // records.
  const std::set<std::string> keep(repositories.begin(), repositories.end());
  std::unique_lock lock(mu_);
  std::erase_if(records_, [&](const auto& kv) { return !keep.contains(kv.first); });
}

size_t ExtensionList::Size() const {
  std::shared_lock lock(mu_);
  return records_.size();
}

}  // namespace norvak::extensions::marketplace
