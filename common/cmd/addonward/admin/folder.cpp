/*
 * Maps repository entries to folders and reads and writes the marketplace folder's files.
 * Splitting an entry and naming its folder both go through tagColon, so they agree on where a tag
 * begins. Records are turned into JSON text in full before a file is touched, and each file is
 * then replaced through atomicwriter. The functions keep no state between calls and report
 * failures as returned errors.
 */
#include "common/cmd/addonward/admin/folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/atomicwriter.h"

namespace norvak::addonward::admin {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

}  // namespace

// An empty file gives an empty string: inserting nothing sets the fail bit of s, which is not
// looked at, and leaves the input stream's state alone.
base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return base::Errorf("read %s: failed", path);
  return s.str();
}

const base::Error ErrMetadataNotExist = base::Errorf("extension metadata file does not exist");

namespace {

// Where the tag begins: the last ":" after the last "/".
size_t tagColon(std::string_view entry) {
  // In "org/ext:1.0" the slash is at 3 and the colon at 7, so the tag begins there. In
  // "host:5000/org/ext" the last colon, at 4, lies before the last slash, at 13, and belongs to
  // the port. Without a slash, any colon counts.
  const size_t slash = entry.rfind('/');
  const size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash)) return std::string_view::npos;
  return colon;
}

}  // namespace

base::Result<RepoEntry> SplitRepoEntry(std::string_view entry) {
  const size_t colon = tagColon(entry);
  RepoEntry out;
  // Without a tag colon is npos, and substr then takes the whole entry.
  out.name = std::string(entry.substr(0, colon));
  // An entry ending in ":" gets an empty tag, which is not the same as no tag.
  if (colon != std::string_view::npos) out.tag = std::string(entry.substr(colon + 1));
  // Only a registry's address, the first of several components, may hold a ":".
  const size_t slash = out.name.find('/');
  // For "org/ext:1:2" the name is "org/ext:1"; the search starts at the slash at 3, finds the
  // colon at 7 and refuses the entry. For "host:5000/org/ext" it starts at 9, past the port's
  // colon. A name without a slash is searched from its beginning.
  if (out.name.find(':', slash == std::string::npos ? 0 : slash) != std::string::npos) {
    return base::Errorf("invalid repo name %s", base::Quote(entry));
  }
  return out;
}

// Cuts the tag without checking the rest: "org/ext:1:2" gives "org/ext:1" here, where
// SplitRepoEntry reports an error.
std::string RepoWithoutTag(std::string_view repository) {
  return std::string(repository.substr(0, tagColon(repository)));
}

// Dropping the tag first makes pinned and unpinned entries of one repository share a folder.
std::string SafeFolderName(std::string_view repository) {
  return marketplace::RepositoryKey(RepoWithoutTag(repository));
}

// Walks the absolute path from the root down, creating what is missing. A failure part way leaves
// the folders made so far.
base::Error MakeFolders(const std::string& dir) {
  std::error_code ec;
  const fs::path p = fs::absolute(dir, ec);
  if (ec) return base::Errorf("mkdir %s: %s", dir, ec.message());
  fs::path at;
  for (const auto& part : p) {
    at /= part;
    if (::mkdir(at.c_str(), kDirMode) == 0) {
      // mkdir takes the umask's bits away from the mode: with 077 the folder would be 0700 and
      // closed to other users. Only a folder made by this call is changed, so existing ones keep
      // their mode.
      if (::chmod(at.c_str(), kDirMode) != 0) return base::Errorf("chmod %s: %s", at.string(), std::strerror(errno));
    } else if (errno != EEXIST) {
      return base::Errorf("mkdir %s: %s", at.string(), std::strerror(errno));
    }
  }
  return {};
}

base::Result<std::string> MarshalExtensionsList(const std::optional<std::vector<std::string>>& entries) {
  return base::json::MarshalIndent(marketplace::ExtensionsList{entries}, "", "  ");
}

base::Error WriteExtensionsList(const std::string& path, const std::optional<std::vector<std::string>>& entries) {
  auto data = MarshalExtensionsList(entries);
  if (!data) return data.error();
  return platform::atomicwriter::WriteFile(path, *data, kFileMode);
}

base::Result<marketplace::ExtensionsList> LoadExtensions(const std::string& path, const Printer& print) {
  auto data = ReadFile(path);
  if (!data) return base::Errorf("reading extensions file %s: %s", path, data.error().Message());
  marketplace::ExtensionsList list;
  if (auto err = base::json::Unmarshal(*data, list)) return base::Errorf("unmarshalling extensions: %s", err.Message());
  std::string shown = "[";
  // The text starts as "[", so a size above 1 means an entry is already there and a blank is due.
  // Entries a and b print as {Extensions:[a b]}, a null list as {Extensions:[]}; the closing
  // bracket comes from the format below.
  for (const auto& e : list.Extensions.value_or(std::vector<std::string>{})) shown += (shown.size() > 1 ? " " : "") + e;
  print(base::Sprintf("extensions loaded from %s: {Extensions:%s]}", path, shown));
  return list;
}

base::Result<LocalMetadata> ReadLocalMetadata(const std::string& repository, const std::string& folder) {
  auto data = ReadFile(folder + "/" + SafeFolderName(repository) + "/metadata.json");
  // The reason for the failed read is dropped, so callers see one error for a first appearance. A
  // decoding error below stays distinct, which lets a broken file be kept.
  if (!data) return ErrMetadataNotExist;
  auto md = marketplace::ParseHubMetadata(*data);
  if (!md) return md.error();
  return LocalMetadata{std::move(*md), std::move(*data)};
}

base::Result<std::string> MarshalMetadata(const marketplace::HubMetadata& md) {
  auto out = base::json::MarshalIndent(md, "", "  ");
  if (!out) return out;
  // A version that has no platforms or labels has none to write: the file says null, as its
  // readers expect of an absent list. The shared records cannot tell absent from empty, so the
  // members are mended in the text; a member name in quotes followed by a bare value can only
  // be a member, never part of a label's text, whose quotes are escaped.
  for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"\"Platforms\": []", "\"Platforms\": null"},
                                 {"\"Labels\": {}", "\"Labels\": null"}}) {
    // Goes through all matches, since the latest and each previous version have these members. The
    // patterns rely on MarshalIndent putting one blank after the colon and empty brackets on the
    // same line; another layout would go unmended. The search resumes behind the inserted text.
    for (size_t at = out->find(from); at != std::string::npos; at = out->find(from, at + to.size())) {
      out->replace(at, from.size(), to);
    }
  }
  return out;
}

base::Error FileWriter::Write(std::optional<base::Time> createdTime, const std::string& repository,
                              std::optional<std::vector<std::string>> categories, const std::string& badge,
                              const marketplace::ExtensionVersion& latest,
                              const std::vector<marketplace::ExtensionVersion>& previous, const Printer& print) const {
  marketplace::HubMetadata md;
  md.CreatedTime = createdTime;
  // An empty list is treated like an absent one, so both leave the member unset.
  if (categories && !categories->empty()) md.Categories = std::move(categories);
  md.PublisherBadge = badge;
  md.LatestVersion = latest;
  md.PreviousVersions = previous;
  const std::string folder = SafeFolderName(repository);
  print(folder);
  const std::string dir = base_ + "/" + folder;
  // The folder has to exist before the file can be written into it. If marshalling then fails, a
  // new folder stays behind without a metadata file.
  if (auto err = MakeFolders(dir)) return err;
  auto data = MarshalMetadata(md);
  if (!data) return data.error();
  return platform::atomicwriter::WriteFile(dir + "/" + fileName_, *data, kFileMode);
}

std::string LastUpdatedText(base::Time t) {
  // The cast drops the fraction of a second, so 03:04:05.9 is written as 03:04:05.
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

base::Error WriteLastUpdated(const std::string& dir, base::Time t) {
  return platform::atomicwriter::WriteFile(dir + "/last-updated", LastUpdatedText(t), kFileMode);
}

}  // namespace norvak::addonward::admin
