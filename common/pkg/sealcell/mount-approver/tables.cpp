/*
 * Holds allowed image names with their digests, and layer lists by key, in sorted maps, and turns
 * image references into the name and digest that fill the first table. parseImageRef drops the
 * tag, so a caller asks IsWildcardTag about the original text and passes the answer to insert.
 * Lookups return copies, so a later change to a table does not alter a result already handed out.
 */
#include "common/pkg/sealcell/mount-approver/tables.h"

#include <algorithm>

#include "base/format.h"
#include "engineclient/reference/reference.h"

namespace norvak::sealcell::mount_approver {

// True means the table changed: a new name is added even with an empty digest, while a known name
// needs a digest it does not hold yet.
bool imageDigestTable::insert(const std::string& name, bool anyTag, const std::string& digest) {
  auto it = table_.find(name);
  if (it == table_.end()) {
    imageDigestInfo info{anyTag, {}};
    if (!digest.empty()) info.digests.push_back(digest);
    table_.emplace(name, std::move(info));
    return true;
  }
  auto& d = it->second.digests;
  if (digest.empty() || std::find(d.begin(), d.end(), digest) != d.end()) return false;
  d.push_back(digest);
  return true;
}

bool imageDigestTable::remove(const std::string& name) { return table_.erase(name) > 0; }

std::optional<imageDigestInfo> imageDigestTable::find(const std::string& name) const {
  auto it = table_.find(name);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

// nullopt stands for an unknown name, an empty vector for a known name without digests.
std::optional<std::vector<std::string>> imageDigestTable::getDigest(const std::string& name) const {
  auto it = table_.find(name);
  if (it == table_.end()) return std::nullopt;
  return it->second.digests;
}

std::optional<std::string> imageDigestTable::findDigestFor(const std::string& name,
                                                           const std::vector<std::string>& digests) const {
  auto it = table_.find(name);
  if (it == table_.end()) return std::nullopt;
  for (const auto& d : digests)
    if (std::find(it->second.digests.begin(), it->second.digests.end(), d) != it->second.digests.end()) return d;
  return std::nullopt;
}

std::optional<std::string> imageDigestTable::findDigest(const std::vector<std::string>& digests) const {
  // The caller's order decides: the earliest entry of digests that some name holds wins, whatever
  // the order of names.
  for (const auto& d : digests)
    for (const auto& [_, info] : table_)
      if (std::find(info.digests.begin(), info.digests.end(), d) != info.digests.end()) return d;
  return std::nullopt;
}

std::vector<std::string> imageDigestTable::listImages() const {
  std::vector<std::string> out;
  for (const auto& [n, _] : table_) out.push_back(n);
  return out;
}

std::vector<std::string> imageDigestTable::listImagesAndDigests() const {
  std::vector<std::string> out;
  for (const auto& [n, info] : table_) {
    // A wildcard name with two digests yields three entries; a name with neither yields none.
    if (info.anyTag) out.push_back(n + ":*");
    for (const auto& d : info.digests) out.push_back(n + "@" + d);
  }
  return out;
}

std::optional<std::vector<std::string>> imageLayerTable::getImageLayer(const std::string& key) const {
  auto it = table_.find(key);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> imageLayerTable::listImages() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : table_) out.push_back(k);
  return out;
}

bool IsDigest(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view alg = s.substr(0, colon), hex = s.substr(colon + 1);
  // The length is two hex digits per byte of hash. An unknown algorithm gives 0 and is refused,
  // and upper-case digits fail the check below.
  size_t want = alg == "sha256" ? 64 : alg == "sha384" ? 96 : alg == "sha512" ? 128 : 0;
  if (want == 0 || hex.size() != want) return false;
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsWildcardTag(std::string_view text) {
  // ^([^\*]+:)(\*)$
  if (text.size() < 3 || !text.ends_with(":*")) return false;
  return text.substr(0, text.size() - 1).find('*') == std::string_view::npos;
}

base::Result<std::pair<std::string, std::string>> parseImageRef(std::string_view text) {
  // A bare digest has no repository, so it serves as its own name.
  if (IsDigest(text)) return std::pair{std::string(text), std::string(text)};
  std::string t(text);
  // An asterisk is not valid in a tag, so team/app:* is parsed as team/app:anytag. Only the name
  // and digest are returned, so the substituted tag is dropped.
  if (IsWildcardTag(t)) t = t.substr(0, t.size() - 1) + "anytag";
  auto ref = engineclient::reference::ParseNormalizedNamed(t);
  if (!ref.ok()) return base::Errorf("failed to parse norvak image reference %s: %v", t, ref.error());
  return std::pair{ref->Name(), ref->Digest};
}

}  // namespace norvak::sealcell::mount_approver
