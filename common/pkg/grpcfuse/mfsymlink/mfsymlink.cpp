/*
 * Builds, writes, reads and checks symbolic links kept as fixed-size text files. Symlink has
 * Format build the whole content before it touches the disk; ReadLink loads a file of exactly the
 * right size and leaves the verdict to Parse.
 */
#include "common/pkg/grpcfuse/mfsymlink/mfsymlink.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::grpcfuse::mfsymlink {

namespace winfs = platform::winfs;

const base::Error ErrNotSymlink = base::Error::New("file is not a symlink");
const base::Error ErrNameTooLong = base::Error::New("file name too long");

// The three header lines take 5 + 5 + 33 = 43 bytes, so 1067 leaves 1024 for the target. The
// buffer starts out as zeros, which makes the padding.
base::Result<std::string> Format(std::string_view target) {
  if (target.size() > kMaxTarget) return ErrNameTooLong;
  const std::string text = base::Sprintf("%s\n%04d\n%s\n%s\n", "XSym", target.size(), base::MD5Hex(target), target);
  base::Result<std::string> out(std::string(kFileSize, '\0'));
  // A target of the full 1024 bytes loses its closing line feed, as the format has it.
  std::copy_n(text.begin(), std::min(text.size(), kFileSize), out->begin());
  return out;
}

// Cuts the content at its first four line feeds and ignores what follows the fourth, the padding.
// A target of 1024 bytes has no closing line feed, so its part runs to the end of the content. A
// target holding a line feed is cut short there and fails the length check.
base::Result<std::string> Parse(std::string_view content) {
  std::string_view parts[4];
  size_t n = 0;
  std::string_view rest = content;
  while (n < 4) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      parts[n++] = rest;
      rest = {};
      break;
    }
    parts[n++] = rest.substr(0, nl);
    rest = rest.substr(nl + 1);
  }
  if (n < 4 || parts[0] != "XSym") return ErrNotSymlink;
  std::string_view len = parts[1];
  // from_chars takes no plus sign; with it removed, "+003" reads as 3.
  if (!len.empty() && len[0] == '+') len.remove_prefix(1);
  int64_t want = 0;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), want);
  if (len.empty() || ec != std::errc() || p != len.data() + len.size()) return ErrNotSymlink;
  if (want < 0 || static_cast<uint64_t>(want) != parts[3].size()) return ErrNotSymlink;
  if (parts[2] != base::MD5Hex(parts[3])) return ErrNotSymlink;
  return std::string(parts[3]);
}

base::Error Symlink(std::string_view target, std::string_view path) {
  // Must come before CreateFile, whose CREATE_ALWAYS empties an existing file even if the target
  // is then refused.
  auto content = Format(target);
  if (!content.ok()) return base::NewPathError("symlink", std::string(path), content.error());
  auto f = winfs::CreateFile(path, winfs::GENERIC_READ | winfs::GENERIC_WRITE, winfs::CREATE_ALWAYS, 0);
  if (!f.ok()) return base::NewPathError("open", std::string(path), f.error());
  auto written = winfs::WriteFile(**f, content->data(), content->size(), 0);
  if (!written.ok()) return base::NewPathError("write", std::string(path), written.error());
  if (*written != content->size()) return base::NewPathError("write", std::string(path), base::Error::New("short write"));
  return {};
}

base::Result<std::string> ReadLink(const winfs::Handle& file, std::optional<uint64_t> size) {
  if (!size) {
    auto fi = winfs::GetFileInformationByHandle(file);
    if (!fi.ok()) return fi.error();
    size = fi->size;
  }
  // Settles most files by size alone, without reading them.
  if (*size != kFileSize) return ErrNotSymlink;
  std::string buf(kFileSize, '\0');
  size_t got = 0;
  while (got < kFileSize) {
    auto n = winfs::ReadFile(file, buf.data() + got, kFileSize - got, got);
    if (!n.ok()) return n.error();
    // The file became shorter after its size was taken.
    if (*n == 0) return base::ErrUnexpectedEOF;
    got += *n;
  }
  return Parse(buf);
}

}  // namespace norvak::grpcfuse::mfsymlink
