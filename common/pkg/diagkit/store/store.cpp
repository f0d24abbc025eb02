#include "common/pkg/diagkit/store/store.h"

#include <chrono>

#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/tarcache/tar_reader.h"
#include "platform/filepath.h"

namespace norvak::diagkit::store {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log(logger::ProcessLogger());
  return log;
}

// A name that climbs out of the folder it is unpacked into.
bool Escapes(std::string_view name) { return name == ".." || name.starts_with("../"); }

std::string JoinEntry(std::string_view prefix, std::string_view path) {
  if (prefix.empty()) return rewritePath(path);
  return rewritePath(std::string(prefix) + "/" + std::string(path));
}

}  // namespace

std::string rewritePath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == ':' || c == '\\') c = '/';
  }
  p = platform::Clean(p);
  size_t lead = p.find_first_not_of('/');
  return lead == std::string::npos ? std::string() : p.substr(lead);
}

ZipWriter::ZipWriter(zipstream::Sink& destination, std::string prefix)
    : prefix_(std::move(prefix)), zw_(destination, zipstream::Options{.level = 9, .bufferSize = 4096}) {}

std::unique_ptr<ZipWriter> NewZipWriter(zipstream::Sink& destination, std::string prefix) {
  return std::make_unique<ZipWriter>(destination, std::move(prefix));
}

void ZipWriter::WriteString(std::string_view content, std::string_view path) {
  const std::string name = JoinEntry(prefix_, path);
  const auto now = std::chrono::system_clock::now();
  if (Escapes(name)) {
    Log().Warn("zip: Create file ", "entry name leaves the archive's folders: ", name);
    return;
  }
  auto deflated = zipstream::Deflate(content, 9);
  if (!deflated.ok()) {
    Log().Warn("zip: Write file ", deflated.error());
    return;
  }
  std::lock_guard lock(m_);
  if (auto err = zw_.AddDeflated(name, now, deflated.value())) {
    Log().Warn("zip: Create file ", err);
  }
}

base::Error ZipWriter::Close() {
  std::lock_guard lock(m_);
  return zw_.Close();
}

void ObfuscatedWriter::WriteString(std::string_view content, std::string_view path) {
  inner_->WriteString(obfuscate::ObfuscateString(content), path);
}

base::Error WriteTar(ArchiveWriter& writer, httpclient::ReadCloser& tar, std::string_view prefix) {
  tarcache::Reader r(tar);
  for (;;) {
    auto hdr = r.Next();
    if (!hdr.ok()) {
      if (base::Is(hdr.error(), base::ErrEOF)) return {};
      return hdr.error();
    }
    std::string data;
    char buf[65536];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n.ok()) {
        if (base::Is(n.error(), base::ErrEOF)) break;
        Log().Warn("retar: reading data ", n.error());
        return n.error();
      }
      data.append(buf, n.value());
    }
    // Members come from the VM: one that names a place above the prefix would land outside
    // the bundle's folders for whoever unpacks it.
    const std::string joined = platform::Clean(std::string(prefix) + "/" + hdr.value().Name);
    const std::string relative = prefix.empty() ? platform::Clean(hdr.value().Name) : joined;
    if (Escapes(relative) || (!prefix.empty() && !(joined == platform::Clean(prefix) ||
                                                    joined.starts_with(platform::Clean(prefix) + "/")))) {
      Log().Warn("retar: leaving out member outside the archive: ", hdr.value().Name);
      continue;
    }
    writer.WriteString(data, prefix.empty() ? hdr.value().Name : joined);
  }
}

}  // namespace norvak::diagkit::store
