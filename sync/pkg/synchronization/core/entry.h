// The file-tree model: entries shared by reference between trees and never changed once
// published, the archive and snapshot that carry a tree, and the problems of a tree.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::sync::core {

enum class EntryKind : int32_t {
  Directory = 0,
  File = 1,
  SymbolicLink = 2,
  Untracked = 100,
  Problematic = 101,
  PhantomDirectory = 102,
};

std::string MarshalText(EntryKind k);
base::Error UnmarshalText(std::string_view text, EntryKind& k);

struct Entry;
using EntryPtr = std::shared_ptr<const Entry>;
using Contents = std::map<std::string, EntryPtr, std::less<>>;

struct Entry {
  EntryKind kind = EntryKind::Directory;
  // Absent and present-but-empty differ for validation; only directories may carry either.
  std::optional<Contents> contents;
  std::optional<std::string> digest;
  bool executable = false;
  std::string target;
  std::string problem;

  bool HasChildren() const { return contents && !contents->empty(); }
  const Entry* Child(std::string_view name) const;
};

EntryPtr NewDirectory(Contents children = {});
EntryPtr NewFile(std::string digest, bool executable = false);
EntryPtr NewSymbolicLink(std::string target);
EntryPtr NewUntracked();
EntryPtr NewProblematic(std::string problem);

enum class EntryCopyBehavior : int { Full = 0, DirectoryStructure = 1, TopLevel = 2, WithoutContents = 3 };

base::Error EnsureValid(const Entry* e, bool requireSynchronizable);
using Visitor = std::function<void(const std::string& path, const EntryPtr& entry)>;
void Walk(const EntryPtr& e, const std::string& path, const Visitor& visit, bool postOrder);
uint64_t Count(const Entry* e);
bool Equal(const Entry* a, const Entry* b, bool deep);
std::shared_ptr<Entry> Copy(const Entry* e, EntryCopyBehavior behavior);
EntryPtr Synchronizable(const EntryPtr& e);

struct Problem {
  std::string path;
  std::string error;
  friend bool operator==(const Problem&, const Problem&) = default;
};
base::Error EnsureValid(const Problem* p);
std::vector<Problem> Problems(const EntryPtr& e);
void SortProblems(std::vector<Problem>& problems);

struct Archive {
  EntryPtr content;
};
base::Error EnsureValid(const Archive* a, bool requireSynchronizable);

struct Snapshot {
  EntryPtr content;
  bool preservesExecutability = false;
  bool decomposesUnicode = false;
  uint64_t directories = 0;
  uint64_t files = 0;
  uint64_t symbolicLinks = 0;
  uint64_t totalFileSize = 0;
};
base::Error EnsureValid(const Snapshot* s);
bool Equal(const Snapshot& a, const Snapshot& b);

}  // namespace norvak::sync::core
namespace core {
class Entry;
}
namespace norvak::sync::core {
// An entry inside another message (the endpoint protocol's changes and results).
void ToProto(const Entry& e, ::core::Entry& p);
EntryPtr FromProto(const ::core::Entry& p);

// Wire and disk forms. Decoding never validates; callers validate what they accept.
std::string MarshalArchive(const Archive& a);
base::Result<Archive> UnmarshalArchive(std::string_view data);
std::string MarshalSnapshot(const Snapshot& s);
base::Result<Snapshot> UnmarshalSnapshot(std::string_view data);

// The session's ancestor on disk: replaced whole, so a crash leaves the old or the new one.
// A missing file is the plain does-not-exist error.
base::Error SaveArchive(const std::string& path, const Archive& a);
base::Result<Archive> LoadArchive(const std::string& path);

}  // namespace norvak::sync::core
