// The store's index, "models.json": the models with their tags and the blobs they use, and
// the pure operations that find, add, remove and move tags between its entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/describe.h"
#include "base/result.h"

namespace norvak::lodestow::store {

struct IndexEntry {
  std::string ID;
  std::vector<std::string> Tags;
  std::vector<std::string> Files;

  bool MatchesReference(std::string_view reference) const;
  // Whether a stored tag has the normalised name of the reference read as a tag.
  bool HasTag(std::string_view reference) const;
  IndexEntry Tag(std::string_view tag) const;
  IndexEntry UnTag(std::string_view tag) const;
};
BOOST_DESCRIBE_STRUCT(IndexEntry, (), (ID, Tags, Files))
NORVAK_TAGS(IndexEntry, {"ID", R"(json:"id")"}, {"Tags", R"(json:"tags")"}, {"Files", R"(json:"files")"})

struct Index {
  std::vector<IndexEntry> Models;

  struct Found {
    IndexEntry entry;
    size_t position = 0;
  };
  std::optional<Found> Find(std::string_view reference) const;
  Index Add(const IndexEntry& entry) const;
  Index Remove(std::string_view reference) const;
  base::Result<Index> Tag(std::string_view reference, std::string_view tag) const;
  Index UnTag(std::string_view tag) const;
};
BOOST_DESCRIBE_STRUCT(Index, (), (Models))
NORVAK_TAGS(Index, {"Models", R"(json:"models")"})

struct Layout {
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(Layout, (), (Version))
NORVAK_TAGS(Layout, {"Version", R"(json:"version")"})

// The registry, repository and tag of a tag reference after the defaults
// ("norvak.io/library/x:latest"), or the parser's error; a digest reference is no tag.
base::Result<std::string> NormalisedTag(std::string_view tag);

base::Result<Index> ParseIndex(std::string_view raw);
base::Result<std::string> MarshalIndex(const Index& index);

extern const base::Error ErrModelNotFound;

}  // namespace norvak::lodestow::store
