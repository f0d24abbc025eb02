/*
 * Checks packets as they come off the wire and builds the description of a folder to send.
 * DecodePacket parses the bytes, then checkPacket holds the name in each STAT, batched or alone,
 * to CheckPath, which the receiver also calls itself. NewFS starts a description; WithPatterns and
 * WithFilter return it with more rules appended.
 */
#include "buildengine/session/dirsync/dirsync.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "common/pkg/patternmatcher/patternmatcher.h"

namespace norvak::buildengine::session::dirsync {

// A peer's name is bounded as the kernel bounds a path.
static constexpr size_t kMaxPath = 4096;

base::Error CheckPath(const std::string& path) {
  if (path.empty()) return base::Error::New("invalid empty path");
  if (path.size() > kMaxPath) return base::Errorf("path too long: %d bytes", static_cast<int>(path.size()));
  // System calls stop at a NUL, so the name opened would differ from the one checked.
  if (path.find('\0') != std::string::npos) return base::Errorf("invalid path %q: holds a NUL", path);
  if (path.front() == '/') return base::Errorf("invalid path %q: not relative", path);
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    // Whole parts are compared, so "b..c" passes; "a/" leaves an empty last part and is refused,
    // as "a//b" is.
    std::string_view part(path.data() + start, (end == std::string::npos ? path.size() : end) - start);
    if (part.empty() || part == "." || part == "..") return base::Errorf("invalid path %q: not a clean name", path);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

static base::Error checkPacket(const Packet& p, bool outer) {
  if (!Packet::PacketType_IsValid(p.type())) return base::Errorf("invalid packet type %d", static_cast<int>(p.type()));
  // A STAT without a stat ends the listing and has no name to check.
  if (p.type() == Packet::STAT && p.has_stat()) {
    if (auto err = CheckPath(p.stat().path())) return err;
  }
  if (p.type() != Packet::BATCH) return {};
  // Also bounds the recursion below to one level.
  if (!outer) return base::Error::New("invalid packet: a batch inside a batch");
  for (const auto& q : p.packets()) {
    if (auto err = checkPacket(q, false)) return err;
  }
  return {};
}

base::Result<Packet> DecodePacket(const std::string& bytes) {
  Packet p;
  if (!p.ParseFromString(bytes)) return base::Error::New("invalid packet: cannot parse");
  if (auto err = checkPacket(p, true)) return err;
  return p;
}

base::Result<FS> NewFS(const std::string& path) {
  struct stat st;
  // Follows links, so the root may be a link to a folder.
  if (::stat(path.c_str(), &st) != 0) return base::PathErrno("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("%s is not a directory", path);
  FS fs;
  fs.root = path;
  return fs;
}

// Works on its own copy of fs; patterns already there stay, ahead of the new ones.
FS WithPatterns(FS fs, const std::vector<std::string>& includes, const std::vector<std::string>& excludes,
                const std::vector<std::string>& followPaths) {
  fs.includes.insert(fs.includes.end(), includes.begin(), includes.end());
  fs.excludes.insert(fs.excludes.end(), excludes.begin(), excludes.end());
  fs.followPaths.insert(fs.followPaths.end(), followPaths.begin(), followPaths.end());
  return fs;
}

FS WithFilter(FS fs, FilterFunc f) {
  fs.filters.push_back(std::move(f));
  return fs;
}

}  // namespace norvak::buildengine::session::dirsync
