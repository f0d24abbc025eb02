/*
 * Merges an image's layers into one file tree and caches the results. A Layer is a tree of nodes
 * keyed by path component; NewImage takes the first layer as the base and merges the others over
 * it in order, with whiteout entries removing what lies below. Cache keeps images or errors by
 * key, with a map for lookup and a history list for eviction, and both must change together with
 * the total size under one mutex. Stack is a separate, locked list of ids with the most recently
 * set in front.
 */
#include "osmason/pkg/common/container-filesystem/datastructures/datastructures.h"

#include <time.h>

#include <algorithm>

#include "base/format.h"
#include "platform/filepath.h"

NORVAK_JSON_INSTANTIATE(norvak::osmason::common::containerfs::datastructures::FileInfo);

namespace norvak::osmason::common::containerfs::datastructures {
namespace {

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing, which callers
// take as the root. The views point into path and must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A placeholder for a folder known only from the paths beneath it: it has a name but an empty
// Path, which Merge and getWhiteOutPath depend on.
std::shared_ptr<const ImageFileInfo> emptyRecord(std::string_view name) {
  auto r = std::make_shared<ImageFileInfo>();
  r->info.Name = std::string(name);
  return r;
}

}  // namespace

// Keeps the nine permission bits in place and moves the special bits and the file type to high
// bits. A folder with mode 040755 becomes 0x800001ED; a regular file gets no type bit.
uint32_t FileMode(uint32_t m) {
  uint32_t out = m & 0777;
  if (m & S_ISVTX) out |= 1u << 20;
  if (m & S_ISGID) out |= 1u << 22;
  if (m & S_ISUID) out |= 1u << 23;
  // File types are values of one masked field, not separate flags: S_IFBLK contains the bits of
  // S_IFDIR, so testing single bits would confuse them.
  switch (m & S_IFMT) {
    case S_IFSOCK: out |= 1u << 24; break;
    case S_IFIFO: out |= 1u << 25; break;
    // Character devices share bit 26 with block devices, and bit 21 tells them apart.
    case S_IFCHR: out |= (1u << 26) | (1u << 21); break;
    case S_IFBLK: out |= 1u << 26; break;
    case S_IFLNK: out |= 1u << 27; break;
    case S_IFDIR: out |= 1u << 31; break;
    default: break;
  }
  return out;
}

std::string LocalRFC3339(int64_t unix_seconds) {
  time_t sec = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  ::localtime_r(&sec, &tm);
  std::string out = base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing so that it prints once. An offset of -12600 seconds
  // becomes 12600, giving 3 hours and 210 % 60 = 30 minutes, hence "-03:30".
  off = off < 0 ? -off : off;
  return out + base::Sprintf("%c%02d:%02d", sign, static_cast<int>(off / 3600), static_cast<int>(off / 60 % 60));
}

bool node::isOpaqueWhiteOutFile() const { return data_->info.Name == kOpaqueMarker; }
bool node::isWhiteOutFile() const { return !isOpaqueWhiteOutFile() && startsWith(data_->info.Name, kWhiteoutPrefix); }

std::string node::getWhiteOutPath() const {
  if (!isWhiteOutFile()) return "";
  const std::string base = platform::Base(data_->Path);
  // A folder a layer names only on the way to its files has no path of its own to hide.
  if (!startsWith(base, kWhiteoutPrefix)) return "";
  // With P standing for the whiteout prefix, the path a/Pb gives a/b, the entry to hide in the
  // layers below.
  return platform::Join(platform::Dir(data_->Path), base.substr(kWhiteoutPrefix.size()));
}

std::string node::getOpaqueWhiteOutPath() const {
  if (!isOpaqueWhiteOutFile()) return "";
  return platform::Dir(data_->Path);
}

// Removals come first at each level, then the other children with their subtrees, then the node
// itself. If a layer both hides a/b and brings a new a/b, the old one is removed before the new
// one is added; the reverse order would lose the new file.
void node::visitByWhiteOutPriority(const std::function<void(const node&)>& visit) const {
  auto marker = children_.find(std::string(kOpaqueMarker));
  if (marker != children_.end()) visit(*marker->second);
  for (const auto& [k, c] : children_) {
    if (k != kOpaqueMarker && c->isWhiteOutFile()) visit(*c);
  }
  for (const auto& [k, c] : children_) {
    if (k != kOpaqueMarker && !c->isWhiteOutFile()) c->visitByWhiteOutPriority(visit);
  }
  visit(*this);
}

// Replaces a child of the same name together with its subtree. The returned reference lasts until
// that child is replaced or erased.
node& node::addChild(std::shared_ptr<const ImageFileInfo> record) {
  std::string name = record->info.Name;
  auto& slot = children_[name];
  slot = std::make_unique<node>(std::move(record));
  return *slot;
}

std::vector<ImageFileInfo> node::childrenData() const {
  std::vector<ImageFileInfo> out;
  out.reserve(children_.size());
  for (const auto& [k, c] : children_) {
    // The first layer is never merged over another, so its whiteout entries stay in the tree and
    // have to be filtered from listings here.
    if (!startsWith(c->data_->info.Name, kWhiteoutPrefix)) out.push_back(*c->data_);
  }
  return out;
}

// Copies the nodes but shares their records, which are const; a later change swaps a node's record
// pointer and so leaves the other tree alone.
std::unique_ptr<node> node::copy() const {
  auto n = std::make_unique<node>(data_);
  for (const auto& [k, c] : children_) n->children_.emplace(k, c->copy());
  return n;
}

Layer::Layer() : root_(std::make_unique<node>(emptyRecord(""))) {}

void Layer::AddFile(ImageFileInfo record) { AddFile(std::make_shared<const ImageFileInfo>(std::move(record))); }

// Missing folders on the way get placeholders, and the last node only has its record replaced,
// keeping its children. Adding a/b before a therefore gives the same tree as the other order.
void Layer::AddFile(std::shared_ptr<const ImageFileInfo> record) {
  node* n = root_.get();
  for (std::string_view c : components(record->Path)) {
    auto it = n->children_.find(std::string(c));
    n = it != n->children_.end() ? it->second.get() : &n->addChild(emptyRecord(c));
  }
  n->data_ = std::move(record);
}

// Erases the entry with everything under it. A path that does not exist changes nothing, and the
// root itself is not removed.
void Layer::RemovePath(std::string_view path) {
  auto parts = components(path);
  if (parts.empty()) return;
  node* n = root_.get();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = n->children_.find(std::string(parts[i]));
    if (it == n->children_.end()) return;
    n = it->second.get();
  }
  n->children_.erase(std::string(parts.back()));
}

void Layer::Merge(const Layer& upper) {
  upper.root_->visitByWhiteOutPriority([this](const node& n) {
    if (n.isOpaqueWhiteOutFile()) {
      RemovePath(n.getOpaqueWhiteOutPath());
    } else if (n.isWhiteOutFile()) {
      RemovePath(n.getWhiteOutPath());
    } else {
      // A placeholder has an empty Path, so this lands on the root and the lower layer's real
      // record for that folder survives. The upper root is visited last and sets the root's record
      // again.
      AddFile(n.data_);
    }
  });
}

// Lists direct children only. A missing path, a plain file and an empty folder all give an empty
// list.
std::vector<ImageFileInfo> Layer::ReadPath(std::string_view path) const {
  const node* n = root_.get();
  for (std::string_view c : components(path)) {
    auto it = n->children_.find(std::string(c));
    if (it == n->children_.end()) return {};
    n = it->second.get();
  }
  return n->childrenData();
}

// Counts the root and placeholders too, so a layer holding only a/b counts 3.
int64_t Layer::CountNodes() const {
  int64_t count = 0;
  root_->visitByWhiteOutPriority([&count](const node&) { ++count; });
  return count;
}

Layer Layer::Copy() const { return Layer(root_->copy()); }

base::Result<std::shared_ptr<const Image>> NewImage(std::vector<Layer> layers, std::vector<HistoryEntry> history) {
  if (layers.empty()) return base::Errorf("an image requires at least one layer");
  auto img = std::make_shared<Image>();
  // Must be counted before the move, which takes the layer's tree away. Counts are summed per
  // layer, so two layers that each hold only a/b give 6 although the merged tree has 3 nodes.
  img->nodeCount_ = layers.front().CountNodes();
  img->merged_ = std::move(layers.front());
  for (size_t i = 1; i < layers.size(); ++i) {
    img->nodeCount_ += layers[i].CountNodes();
    img->merged_.Merge(layers[i]);
  }
  img->history_ = std::move(history);
  return std::shared_ptr<const Image>(std::move(img));
}

// Both limits must be reached, so fewer than minEntries_ entries may exceed the size limit. The
// caller holds m_.
bool Cache::isFull() const { return actualTotalSize_ >= maxTotalSize_ && resultCache_.size() >= minEntries_; }

bool Cache::IsFull() {
  std::lock_guard l(m_);
  return isFull();
}

int64_t Cache::TotalSize() {
  std::lock_guard l(m_);
  return actualTotalSize_;
}

void Cache::deleteFromHistory(const std::string& key) {
  for (size_t i = 0; i < resultHistory_.size(); ++i) {
    if (resultHistory_[i]->key != key) continue;
    // Filling the gap with the last element avoids shifting the rest. It breaks the order, which
    // emptyCache restores by sorting.
    resultHistory_[i] = resultHistory_.back();
    resultHistory_.pop_back();
    return;
  }
}

void Cache::emptyCache() {
  // Newest first, so the least recently used entry is popped from the back. With a limit of 100, a
  // minimum of 2 and sizes 60, 50 and 40 from newest to oldest, the total falls from 150 to 110
  // and then 60, leaving one entry.
  std::stable_sort(resultHistory_.begin(), resultHistory_.end(),
                   [](const auto& a, const auto& b) { return a->lastAccessed > b->lastAccessed; });
  while (isFull() && !resultHistory_.empty()) {
    const auto& last = resultHistory_.back();
    actualTotalSize_ -= sizeOf(*last->data);
    resultCache_.erase(last->key);
    resultHistory_.pop_back();
  }
}

void Cache::setData(const std::string& key, std::shared_ptr<const CacheData> data) {
  // Room is made before the new entry is counted, so the total may pass the limit until a later
  // call evicts.
  if (isFull()) emptyCache();
  auto e = std::make_shared<cacheEntry>(cacheEntry{std::move(data), std::chrono::steady_clock::now(), key});
  // Looked up only after eviction, which may have removed this very key and already subtracted its
  // size.
  auto old = resultCache_.find(key);
  if (old != resultCache_.end()) {
    actualTotalSize_ -= sizeOf(*old->second->data);
    deleteFromHistory(key);
  }
  actualTotalSize_ += sizeOf(*e->data);
  resultCache_[key] = e;
  resultHistory_.push_back(std::move(e));
}

std::shared_ptr<Cache::cacheEntry> Cache::getData(const std::string& key) {
  auto it = resultCache_.find(key);
  if (it == resultCache_.end()) return nullptr;
  // Lookups count as use and postpone eviction, including the one made by TrySetImageError.
  it->second->lastAccessed = std::chrono::steady_clock::now();
  return it->second;
}

void Cache::SetImage(const std::string& key, std::shared_ptr<const Image> image) {
  std::lock_guard l(m_);
  setData(key, std::make_shared<const CacheData>(CacheData{std::move(image), {}}));
}

void Cache::TrySetImageError(const std::string& key, base::Error err) {
  std::lock_guard l(m_);
  auto e = getData(key);
  // A cached image is kept over a later error; only a missing entry or an earlier error is
  // replaced.
  if (e && !e->data->Err) return;
  setData(key, std::make_shared<const CacheData>(CacheData{nullptr, std::move(err)}));
}

// The flag says whether the key is cached, not whether it holds an image: the data may carry an
// error. The shared pointer keeps the data alive after an eviction.
std::pair<std::shared_ptr<const CacheData>, bool> Cache::GetData(const std::string& key) {
  std::lock_guard l(m_);
  auto e = getData(key);
  if (!e) return {nullptr, false};
  return {e->data, true};
}

void Cache::Delete(const std::string& key) {
  std::lock_guard l(m_);
  auto it = resultCache_.find(key);
  if (it == resultCache_.end()) return;
  actualTotalSize_ -= sizeOf(*it->second->data);
  resultCache_.erase(it);
  deleteFromHistory(key);
}

// Returns the id pushed out, or an empty string if none was. With size 2 and [a, b], setting c
// gives [c, a] and returns b, while setting b gives [b, a] and drops nothing.
std::string Stack::SetToFront(const std::string& id) {
  std::lock_guard l(m_);
  auto it = std::find(s_.begin(), s_.end(), id);
  if (it != s_.end()) {
    std::rotate(s_.begin(), it, it + 1);
    return "";
  }
  std::string dropped;
  // The emptiness check keeps back() off an empty list when size_ is 0.
  if (s_.size() >= size_ && !s_.empty()) {
    dropped = s_.back();
    s_.pop_back();
  }
  s_.insert(s_.begin(), id);
  return dropped;
}

// Takes the most recently set id; nullopt means the list was empty.
std::optional<std::string> Stack::Pop() {
  std::lock_guard l(m_);
  if (s_.empty()) return std::nullopt;
  std::string id = s_.front();
  s_.erase(s_.begin());
  return id;
}

bool Stack::IsEmpty() {
  std::lock_guard l(m_);
  return s_.empty();
}

}  // namespace norvak::osmason::common::containerfs::datastructures
