/*
 * Matches model references against index entries and computes changed copies of the index.
 * References and stored tags are compared by their NormalisedTag form, so different spellings of
 * one tag are equal. The operations on Index and IndexEntry leave their object untouched and
 * return a new value, which the store then writes out with MarshalIndex.
 */
#include "lodestow/store/index.h"

#include "base/format.h"
#include "base/json.h"
#include "engineclient/reference/reference.h"

namespace norvak::lodestow::store {

namespace ref = engineclient::reference;

const base::Error ErrModelNotFound = base::Error::New("model not found");

base::Result<std::string> NormalisedTag(std::string_view tag) {
  auto r = ref::ParseNormalizedNamed(tag);
  if (!r.ok()) return r.error();
  if (!r->Digest.empty()) return base::Errorf("%q is a digest reference, not a tag", tag);
  // A missing tag becomes DefaultTag, so "x" and "x:latest" yield the same string.
  return r->Name() + ":" + (r->Tag.empty() ? std::string(ref::DefaultTag) : r->Tag);
}

bool IndexEntry::MatchesReference(std::string_view reference) const {
  // The bare ID is compared first, before any parsing.
  if (reference == ID) return true;
  auto r = ref::ParseNormalizedNamed(reference);
  if (!r.ok()) return false;
  // A reference that carries a digest is matched by that digest alone; its name plays no part.
  if (!r->Digest.empty()) return r->Digest == ID;
  return HasTag(reference);
}

bool IndexEntry::HasTag(std::string_view reference) const {
  auto want = NormalisedTag(reference);
  if (!want.ok()) return false;
  for (const auto& t : Tags) {
    auto have = NormalisedTag(t);
    if (have.ok() && *have == *want) return true;
  }
  return false;
}

IndexEntry IndexEntry::Tag(std::string_view tag) const {
  // An entry tagged "x:latest" is returned unchanged for "x", which prevents duplicates under two
  // spellings.
  if (HasTag(tag)) return *this;
  IndexEntry e = *this;
  e.Tags.emplace_back(tag);
  return e;
}

IndexEntry IndexEntry::UnTag(std::string_view tag) const {
  IndexEntry e = *this;
  auto want = NormalisedTag(tag);
  if (!want.ok()) return e;
  e.Tags.clear();
  for (const auto& t : Tags) {
    auto have = NormalisedTag(t);
    if (have.ok() && *have != *want) e.Tags.push_back(t);
  }
  return e;
}

std::optional<Index::Found> Index::Find(std::string_view reference) const {
  for (size_t i = 0; i < Models.size(); ++i) {
    if (Models[i].MatchesReference(reference)) return Found{Models[i], i};
  }
  return std::nullopt;
}

Index Index::Add(const IndexEntry& entry) const {
  // An entry with this ID keeps its tags and files; the new one is not merged into it.
  if (Find(entry.ID)) return *this;
  Index out = *this;
  out.Models.push_back(entry);
  return out;
}

Index Index::Remove(std::string_view reference) const {
  Index out;
  for (const auto& e : Models) {
    if (!e.MatchesReference(reference)) out.Models.push_back(e);
  }
  return out;
}

base::Result<Index> Index::Tag(std::string_view reference, std::string_view tag) const {
  // Checked up front because IndexEntry::Tag would append a tag that does not parse.
  if (auto t = NormalisedTag(tag); !t.ok()) return base::Errorf("invalid tag: %w", t.error());
  Index out;
  bool found = false;
  for (const auto& e : Models) {
    if (e.MatchesReference(reference)) {
      found = true;
      out.Models.push_back(e.Tag(tag));
    } else {
      // Taking the tag from the other entries makes this a move: if A holds "x" and B is tagged
      // "x", only B has it afterwards.
      out.Models.push_back(e.UnTag(tag));
    }
  }
  if (!found) return ErrModelNotFound;
  return out;
}

Index Index::UnTag(std::string_view tag) const {
  if (!NormalisedTag(tag).ok()) return *this;
  Index out;
  for (const auto& e : Models) out.Models.push_back(e.UnTag(tag));
  return out;
}

base::Result<Index> ParseIndex(std::string_view raw) {
  Index idx;
  if (auto err = base::json::Unmarshal(raw, idx)) return err;
  return idx;
}

base::Result<std::string> MarshalIndex(const Index& index) { return base::json::MarshalIndent(index, "", "  "); }

}  // namespace norvak::lodestow::store
