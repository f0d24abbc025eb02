// The in-memory model of images for the container file views: layer trees merged under the
// OCI whiteout rules, a cache of indexed images with a node budget, and the bounded stack of
// pending image requests, newest first.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/json_extern.h"
#include "base/result.h"

namespace norvak::osmason::common::containerfs::datastructures {

// One file as the UI sees it.
struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  uint32_t Mode = 0;
  std::string MTime;
  std::string LinkTarget;
};
BOOST_DESCRIBE_STRUCT(FileInfo, (), (Name, Size, Mode, MTime, LinkTarget))
NORVAK_TAGS(FileInfo, {"Name", R"(json:"name")"}, {"Size", R"(json:"size")"}, {"Mode", R"(json:"mode")"},
            {"MTime", R"(json:"mtime")"}, {"LinkTarget", R"(json:"linkTarget")"})

// The mode word of FileInfo from a stat mode: permissions, then type and special bits.
uint32_t FileMode(uint32_t st_mode);
// RFC 3339 to the second in the process's local zone ("Z" for UTC).
std::string LocalRFC3339(int64_t unix_seconds);

struct ImageFileInfo {
  FileInfo info;
  std::string Path;
  int64_t Uid = 0;
  int64_t Gid = 0;
};

struct HistoryEntry {
  std::string Command;
  std::string DiffId;
};

inline constexpr std::string_view kOpaqueMarker = ".wh..wh..opq";
inline constexpr std::string_view kWhiteoutPrefix = ".wh.";

class node {
 public:
  explicit node(std::shared_ptr<const ImageFileInfo> data) : data_(std::move(data)) {}
  const ImageFileInfo& data() const { return *data_; }

  // Every node below and including this one: the opaque marker first, then plain whiteouts,
  // then the other children depth first, the node itself last.
  void visitByWhiteOutPriority(const std::function<void(const node&)>& visit) const;
  node& addChild(std::shared_ptr<const ImageFileInfo> record);
  std::vector<ImageFileInfo> childrenData() const;
  std::unique_ptr<node> copy() const;
  bool isWhiteOutFile() const;
  bool isOpaqueWhiteOutFile() const;
  std::string getWhiteOutPath() const;
  std::string getOpaqueWhiteOutPath() const;

 private:
  friend class Layer;
  std::shared_ptr<const ImageFileInfo> data_;
  std::unordered_map<std::string, std::unique_ptr<node>> children_;
};

class Layer {
 public:
  Layer();
  explicit Layer(std::unique_ptr<node> root) : root_(std::move(root)) {}
  void AddFile(ImageFileInfo record);
  void AddFile(std::shared_ptr<const ImageFileInfo> record);
  void RemovePath(std::string_view path);
  // Lays upper on top of this layer, changing this layer's tree.
  void Merge(const Layer& upper);
  std::vector<ImageFileInfo> ReadPath(std::string_view path) const;
  int64_t CountNodes() const;
  Layer Copy() const;
  const node& root() const { return *root_; }

 private:
  std::unique_ptr<node> root_;
};

class Image {
 public:
  std::vector<ImageFileInfo> ReadPath(std::string_view path) const { return merged_.ReadPath(path); }
  int64_t GetSize() const { return nodeCount_; }
  const std::vector<HistoryEntry>& History() const { return history_; }

 private:
  friend base::Result<std::shared_ptr<const Image>> NewImage(std::vector<Layer>, std::vector<HistoryEntry>);
  int64_t nodeCount_ = 0;
  Layer merged_;
  std::vector<HistoryEntry> history_;
};

// The merged image of layers (lowest first); the lowest layer's tree becomes the merged view.
base::Result<std::shared_ptr<const Image>> NewImage(std::vector<Layer> layers, std::vector<HistoryEntry> history);

struct CacheData {
  std::shared_ptr<const Image> image;
  base::Error Err;
};

class Cache {
 public:
  explicit Cache(int64_t maxTotalSize = 500000, size_t minEntries = 10) : maxTotalSize_(maxTotalSize), minEntries_(minEntries) {}
  void SetImage(const std::string& key, std::shared_ptr<const Image> image);
  void TrySetImageError(const std::string& key, base::Error err);
  // The key's data (shared with the cache, never changed) and whether it was found.
  std::pair<std::shared_ptr<const CacheData>, bool> GetData(const std::string& key);
  void Delete(const std::string& key);
  bool IsFull();
  int64_t TotalSize();

 private:
  struct cacheEntry {
    std::shared_ptr<const CacheData> data;
    std::chrono::steady_clock::time_point lastAccessed;
    std::string key;
  };
  void setData(const std::string& key, std::shared_ptr<const CacheData> data);
  std::shared_ptr<cacheEntry> getData(const std::string& key);
  void emptyCache();
  bool isFull() const;
  void deleteFromHistory(const std::string& key);
  static int64_t sizeOf(const CacheData& d) { return d.image ? d.image->GetSize() : 0; }

  std::mutex m_;
  std::unordered_map<std::string, std::shared_ptr<cacheEntry>> resultCache_;
  std::vector<std::shared_ptr<cacheEntry>> resultHistory_;
  int64_t maxTotalSize_;
  size_t minEntries_;
  int64_t actualTotalSize_ = 0;
};

class Stack {
 public:
  explicit Stack(size_t size) : size_(size) {}
  // Puts id at the front; the identifier dropped from the back to make room, or empty.
  std::string SetToFront(const std::string& id);
  std::optional<std::string> Pop();
  bool IsEmpty();

 private:
  std::mutex m_;
  std::vector<std::string> s_;  // front first
  size_t size_;
};

}  // namespace norvak::osmason::common::containerfs::datastructures

NORVAK_JSON_EXTERN(norvak::osmason::common::containerfs::datastructures::FileInfo);
