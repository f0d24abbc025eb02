#include "cli/context/store/archive.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/regex.h"
#include "base/task.h"
#include "common/pkg/httpclient/pipe.h"
#include "common/pkg/tarcache/tar_reader.h"
#include "engineclient/errdefs/errdefs.h"
#include "platform/filepath.h"

namespace norvak::cli::context::store {

namespace {

constexpr std::string_view kMetaFile = "meta.json";
constexpr std::string_view kTLSDir = "tls";
constexpr std::string_view kNamePattern = "^[a-zA-Z0-9][a-zA-Z0-9_.+-]+$";
constexpr size_t kBlock = 512;

const base::Error ErrZipFormat = base::Error::New("zip: not a valid zip file");
const base::Error ErrZipAlgorithm = base::Error::New("zip: unsupported compression algorithm");
const base::Error ErrZipChecksum = base::Error::New("zip: checksum error");

// ---- export: a ustar writer for the few entries of one context ----

void octal(char* field, size_t width, int64_t v) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
}

std::string headerBlock(std::string_view name, char type, int64_t mode, int64_t size) {
  std::string b(kBlock, '\0');
  std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
  octal(&b[100], 8, mode);
  octal(&b[108], 8, 0);
  octal(&b[116], 8, 0);
  octal(&b[124], 12, size);
  octal(&b[136], 12, 0);
  b[156] = type;
  std::memcpy(&b[257], "ustar\0" "00", 8);
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  std::snprintf(&b[148], 8, "%06o", sum);
  b[155] = ' ';
  return b;
}

std::string padding(int64_t size) { return std::string((kBlock - size % kBlock) % kBlock, '\0'); }

// A header for the entry; names that do not fit the ustar field go in a pax record before it.
std::string tarHeader(std::string_view name, char type, int64_t mode, int64_t size) {
  std::string out;
  if (name.size() > 100) {
    std::string body = " path=" + std::string(name) + "\n";
    // The record's length counts its own digits.
    size_t len = body.size() + 1;
    while (body.size() + std::to_string(len).size() != len) len = body.size() + std::to_string(len).size();
    std::string record = std::to_string(len) + body;
    out += headerBlock("PaxHeaders.0/entry", 'x', 0644, static_cast<int64_t>(record.size()));
    out += record + padding(static_cast<int64_t>(record.size()));
  }
  return out + headerBlock(name, type, mode, size);
}

base::Error writeArchive(std::string_view name, Reader& s, httpclient::PipeWriter& w) {
  auto put = [&](const std::string& bytes) -> base::Error {
    auto r = w.Write(bytes);
    return r.ok() ? base::Error() : r.error();
  };
  auto meta = s.GetMetadata(name);
  if (!meta.ok()) return meta.error();
  auto text = MarshalMetadata(*meta);
  if (!text.ok()) return text.error();
  auto size = static_cast<int64_t>(text->size());
  if (auto err = put(tarHeader(kMetaFile, '0', 0644, size) + *text + padding(size))) return err;
  auto files = s.ListTLSFiles(name);
  if (!files.ok()) return files.error();
  if (auto err = put(tarHeader(kTLSDir, '5', 0700, 0))) return err;
  for (const auto& [endpoint, names] : *files) {
    std::string dir = std::string(kTLSDir) + "/" + endpoint;
    if (auto err = put(tarHeader(dir, '5', 0700, 0))) return err;
    for (const auto& file : names) {
      auto data = s.GetTLSData(name, endpoint, file);
      if (!data.ok()) return data.error();
      auto n = static_cast<int64_t>(data->size());
      if (auto err = put(tarHeader(dir + "/" + file, '0', 0600, n) + *data + padding(n))) return err;
    }
  }
  return put(std::string(2 * kBlock, '\0'));
}

// The reading end of the export, which owns the writing task: closing it (or dropping it)
// makes the task's next write fail, and waits for the task to end.
class exportStream : public httpclient::ReadCloser {
 public:
  exportStream(std::string name, Reader& s) {
    auto [r, w] = httpclient::Pipe();
    reader_ = std::move(r);
    writer_ = std::move(w);
    task_ = base::Task("context export", [name = std::move(name), &s, w = writer_] {
      w->CloseWithError(writeArchive(name, s, *w));
    });
  }
  ~exportStream() override { Close().IgnoreError(); }
  base::Result<size_t> Read(char* buf, size_t n) override { return reader_->Read(buf, n); }
  base::Error Close() override {
    base::Error err = reader_->Close();
    task_.Join();
    return err;
  }

 private:
  httpclient::Body reader_;
  std::shared_ptr<httpclient::PipeWriter> writer_;
  base::Task task_;
};

// ---- import ----

base::Error isValidFilePath(std::string_view path) {
  if (path != kMetaFile && !path.starts_with("tls/")) return base::Error::New("unexpected context file");
  // A NUL would end the name early in the system calls that write the file.
  if (platform::Clean(path) != path || path.find('\0') != std::string_view::npos) {
    return base::Error::New("unexpected path format");
  }
  if (path.find('\\') != std::string_view::npos) return base::Error::New("unexpected '\\' in path");
  return {};
}

// What an import gathers before it touches the TLS material of the context.
struct importState {
  std::string_view name;
  Store& store;
  bool haveMeta = false;
  ContextTLSData tls;

  base::Error entry(std::string_view path, std::string data) {
    if (path == kMetaFile) return metadata(data);
    std::string_view rest = path.substr(kTLSDir.size() + 1);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return base::Error::New("archive format is invalid");
    tls.Endpoints[std::string(rest.substr(0, slash))].Files[std::string(rest.substr(slash + 1))] = std::move(data);
    return {};
  }

  base::Error metadata(std::string_view data) {
    static const Config generic = NewConfig(nullptr, {});
    auto meta = ParseMetadata(data, std::string(kMetaFile), generic);
    if (!meta.ok()) return meta.error();
    if (auto err = ValidateContextName(name)) return err;
    meta->Name = std::string(name);
    if (auto err = store.CreateOrUpdate(*meta)) return err;
    haveMeta = true;
    return {};
  }

  base::Error finish() {
    if (!haveMeta) {
      return engineclient::errdefs::InvalidParameter(base::Error::New("invalid context: no metadata found"));
    }
    return store.ResetTLSMaterial(name, &tls);
  }
};

// Serves the bytes looked at to classify the input, then the rest of the input.
class prefixedReader : public httpclient::ReadCloser {
 public:
  prefixedReader(std::string prefix, httpclient::ReadCloser& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (off_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - off_);
      std::memcpy(buf, prefix_.data() + off_, k);
      off_ += k;
      return k;
    }
    return rest_.Read(buf, n);
  }
  base::Error Close() override { return rest_.Close(); }

 private:
  std::string prefix_;
  size_t off_ = 0;
  httpclient::ReadCloser& rest_;
};

base::Result<std::string> readEntry(tarcache::Reader& tr) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = tr.Read(buf, sizeof buf);
    if (!r.ok()) {
      if (base::Is(r.error(), base::ErrEOF)) return out;
      return r.error();
    }
    out.append(buf, *r);
  }
}

base::Error importTar(importState& st, httpclient::ReadCloser& in) {
  LimitedReader limited(in, kImportLimit);
  tarcache::Reader tr(limited);
  for (;;) {
    auto h = tr.Next();
    if (!h.ok()) {
      if (base::Is(h.error(), base::ErrEOF)) break;
      return h.error();
    }
    if (h->Typeflag != '0') continue;
    if (auto err = isValidFilePath(h->Name)) return base::Errorf("%s: %w", h->Name, err);
    auto data = readEntry(tr);
    if (!data.ok()) return data.error();
    if (auto err = st.entry(h->Name, std::move(*data))) return err;
  }
  return st.finish();
}

// ---- a zip archive held in memory ----

uint32_t le16(std::string_view d, size_t at) {
  return static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8;
}
uint32_t le32(std::string_view d, size_t at) { return le16(d, at) | le16(d, at + 2) << 16; }

struct zipEntry {
  std::string name;
  bool regular = true;
  uint32_t method = 0, crc = 0, csize = 0, usize = 0, offset = 0;
};

base::Result<std::vector<zipEntry>> zipDirectory(std::string_view d) {
  constexpr size_t kEnd = 22;
  if (d.size() < kEnd) return ErrZipFormat;
  size_t lowest = d.size() > kEnd + 0xffff ? d.size() - kEnd - 0xffff : 0;
  size_t end = std::string_view::npos;
  for (size_t at = d.size() - kEnd + 1; at-- > lowest;) {
    if (le32(d, at) == 0x06054b50) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return ErrZipFormat;
  uint32_t count = le16(d, end + 10), size = le32(d, end + 12), offset = le32(d, end + 16);
  // The 64-bit form of the directory is not written for archives a context fits in.
  if (count == 0xffff || offset == 0xffffffff || size_t{offset} + size > end) return ErrZipFormat;
  std::vector<zipEntry> entries;
  size_t at = offset;
  for (uint32_t i = 0; i < count; i++) {
    if (at + 46 > end || le32(d, at) != 0x02014b50) return ErrZipFormat;
    zipEntry e;
    uint32_t creator = le16(d, at + 4) >> 8, external = le32(d, at + 38);
    e.method = le16(d, at + 10);
    e.crc = le32(d, at + 16);
    e.csize = le32(d, at + 20);
    e.usize = le32(d, at + 24);
    size_t nameLen = le16(d, at + 28), extraLen = le16(d, at + 30), commentLen = le16(d, at + 32);
    e.offset = le32(d, at + 42);
    if (at + 46 + nameLen + extraLen + commentLen > end) return ErrZipFormat;
    e.name = std::string(d.substr(at + 46, nameLen));
    if (e.name.ends_with("/")) {
      e.regular = false;
    } else if (creator == 3 || creator == 19) {  // Unix, macOS: a full file mode
      uint32_t type = (external >> 16) & S_IFMT;
      e.regular = type == 0 || type == S_IFREG;
    } else if (creator == 0 || creator == 11 || creator == 14) {  // FAT, NTFS, VFAT
      e.regular = (external & 0x10) == 0;
    }
    entries.push_back(std::move(e));
    at += 46 + nameLen + extraLen + commentLen;
  }
  return entries;
}

// The unpacked bytes of an entry, refused once they would go past *budget.
base::Result<std::string> zipRead(std::string_view d, const zipEntry& e, int64_t* budget) {
  if (size_t{e.offset} + 30 > d.size() || le32(d, e.offset) != 0x04034b50) return ErrZipFormat;
  size_t start = size_t{e.offset} + 30 + le16(d, e.offset + 26) + le16(d, e.offset + 28);
  if (start + e.csize > d.size()) return ErrZipFormat;
  std::string_view packed = d.substr(start, e.csize);
  std::string out;
  if (e.method == 0) {
    if (static_cast<int64_t>(packed.size()) > *budget) return ErrReadLimit;
    out = std::string(packed);
  } else if (e.method == 8) {
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return base::Error::New("zip: cannot start inflating");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      out.append(buf, sizeof buf - zs.avail_out);
      if (static_cast<int64_t>(out.size()) > *budget) {
        inflateEnd(&zs);
        return ErrReadLimit;
      }
      if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return base::ErrUnexpectedEOF;
  } else {
    return ErrZipAlgorithm;
  }
  if (out.size() != e.usize) return ErrZipFormat;
  if (crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())) != e.crc) {
    return ErrZipChecksum;
  }
  *budget -= static_cast<int64_t>(out.size());
  return out;
}

base::Error importZip(importState& st, httpclient::ReadCloser& in) {
  LimitedReader limited(in, kImportLimit);
  auto body = httpclient::ReadAll(limited);
  if (!body.ok()) return body.error();
  auto entries = zipDirectory(*body);
  if (!entries.ok()) return entries.error();
  // Unpacked entries share the allowance of the input, so that a small archive of highly
  // compressed entries cannot make the import hold more than a tar import would.
  int64_t budget = kImportLimit;
  for (const auto& e : *entries) {
    if (!e.regular) continue;
    if (auto err = isValidFilePath(e.name)) return base::Errorf("%s: %w", e.name, err);
    auto data = zipRead(*body, e, &budget);
    if (!data.ok()) return data.error();
    if (auto err = st.entry(e.name, std::move(*data))) return err;
  }
  return st.finish();
}

}  // namespace

base::Result<size_t> LimitedReader::Read(char* buf, size_t n) {
  if (n_ < 0) return ErrReadLimit;
  if (n_ == 0) return base::ErrEOF;
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(n_) + 1) n = static_cast<size_t>(n_ + 1);
  auto r = r_.Read(buf, n);
  if (r.ok()) n_ -= static_cast<int64_t>(*r);
  return r;
}

base::Error ValidateContextName(std::string_view name) {
  static const base::Regexp pattern = base::Regexp::MustCompile(kNamePattern);
  if (name.empty()) return base::Error::New("context name cannot be empty");
  if (name == "default") return base::Error::New("\"default\" is a reserved context name");
  if (!pattern.MatchString(name)) {
    return base::Errorf("context name %q is invalid, names are validated against regexp %q", name, kNamePattern);
  }
  return {};
}

httpclient::Body Export(std::string_view name, Reader& s) {
  return std::make_shared<exportStream>(std::string(name), s);
}

base::Error Import(std::string_view name, Store& s, httpclient::ReadCloser& in) {
  // Enough of the input to tell a zip archive from a tar archive, kept for the reader.
  std::string head(kBlock, '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto r = in.Read(head.data() + got, head.size() - got);
    if (!r.ok()) {
      if (base::Is(r.error(), base::ErrEOF)) break;
      return r.error();
    }
    got += *r;
  }
  head.resize(got);
  const bool zip = head.starts_with(std::string_view("PK\x03\x04", 4));
  prefixedReader rd(std::move(head), in);
  importState st{name, s};
  return zip ? importZip(st, rd) : importTar(st, rd);
}

}  // namespace norvak::cli::context::store
