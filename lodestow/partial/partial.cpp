/*
 * Turns files on disk into readable layers and derives a model's config, ID, weights path and
 * manifest from the raw bytes and layers it exposes. NewLayer hashes a file once to fill its
 * descriptor, and Uncompressed later reopens the path through OpenFile. Config and Descriptor both
 * go through ConfigFile, which reads and parses the raw config on each call. Failures are wrapped
 * with the step that hit them, so a caller can still test for the cause.
 */
#include "lodestow/partial/partial.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/file.h"
#include "base/format.h"

namespace norvak::lodestow::partial {

const base::Error ErrInvalidForModel = base::Error::New("invalid for model");

namespace {

class fileReader : public ReadCloser {
 public:
  explicit fileReader(int fd) : fd_(fd) {}
  ~fileReader() override { Close().IgnoreError(); }  // closing a read-only file loses nothing
  base::Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    // The descriptor is set to -1 so that a second Close, such as the destructor's after an
    // explicit one, cannot close a number the process has since reused.
    fd_ = -1;
    return {};
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return base::ErrFileClosed;
    for (;;) {
      const ssize_t r = ::read(fd_, buf, n);
      // A signal that interrupts the read before any data arrives is not a failure, so the call is
      // repeated.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Errno(errno);
      // End of file is reported as an error value and not as a count of zero; writeBlob in the
      // store ends its copy on it.
      if (r == 0) return base::ErrEOF;
      return static_cast<size_t>(r);
    }
  }
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    // A whence of 0 counts from the start and 1 from the current position; other values count from
    // the end.
    const off_t r = ::lseek(fd_, offset, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
    if (r < 0) return base::Errno(errno);
    return static_cast<int64_t>(r);
  }

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<ReadCloser>> OpenFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", path, errno);
  return std::unique_ptr<ReadCloser>(std::make_unique<fileReader>(fd));
}

base::Result<std::unique_ptr<ReadCloser>> Layer::Uncompressed() const { return OpenFile(path_); }

base::Result<std::shared_ptr<Layer>> NewLayer(const std::string& path, const std::string& media_type) {
  registry::Digester d;
  int64_t size = 0;
  // Size and digest come from the same pass, so they describe the same bytes, and the file is
  // never held in memory whole.
  if (auto err = base::ReadFileBlocks(path, [&](std::string_view block) {
        d.Write(block.data(), block.size());
        size += static_cast<int64_t>(block.size());
        return base::Error{};
      })) {
    return err;
  }
  return std::make_shared<Layer>(path, types::BlobDescriptor{media_type, size, d.Digest()});
}

base::Result<types::ConfigFile> ConfigFile(const WithRawConfigFile& m) {
  auto raw = m.RawConfigFile();
  if (!raw.ok()) return base::Errorf("get raw config file: %w", raw.error());
  auto cf = types::ParseConfigFile(*raw);
  if (!cf.ok()) return base::Errorf("unmarshal : %w", cf.error());
  return cf;
}

base::Result<types::Config> Config(const WithRawConfigFile& m) {
  auto cf = ConfigFile(m);
  if (!cf.ok()) return base::Errorf("config file: %w", cf.error());
  return cf->Config;
}

base::Result<types::Descriptor> Descriptor(const WithRawConfigFile& m) {
  auto cf = ConfigFile(m);
  if (!cf.ok()) return base::Errorf("config file: %w", cf.error());
  return cf->Descriptor;
}

base::Result<std::string> ID(const WithRawManifest& m) {
  auto raw = m.RawManifest();
  if (!raw.ok()) return base::Errorf("get digest: %w", raw.error());
  return registry::FromBytes(*raw);
}

base::Result<std::string> GGUFPath(const WithLayers& m) {
  auto layers = m.Layers();
  if (!layers.ok()) return base::Errorf("get layers: %w", layers.error());
  for (const auto& l : *layers) {
    auto mt = l->MediaType();
    // A layer whose media type cannot be read is passed over like one of another type.
    if (!mt.ok() || *mt != types::MediaTypeGGUF) continue;
    // The first GGUF layer decides: if it is not a local file the search ends with an error, even
    // if a later layer would be one.
    if (const auto* local = dynamic_cast<const Layer*>(l.get())) return local->Path();
    return base::Error::New("gguf Layer is not available locally");
  }
  return base::Error::New("model does not contain a GGUF layer");
}

base::Result<types::Manifest> ManifestForLayers(const WithLayers& m) {
  auto raw = m.RawConfigFile();
  if (!raw.ok()) return base::Errorf("get raw config file: %w", raw.error());
  types::Manifest out;
  out.Config = {types::MediaTypeModelConfig, static_cast<int64_t>(raw->size()), registry::FromBytes(*raw)};
  auto layers = m.Layers();
  if (!layers.ok()) return base::Errorf("get layers: %w", layers.error());
  for (const auto& l : *layers) {
    auto mt = l->MediaType();
    auto size = l->Size();
    auto digest = l->Digest();
    // Picks the first failure in the order media type, size, digest, or an empty error when all
    // three succeeded.
    base::Error err = !mt.ok() ? mt.error() : !size.ok() ? size.error() : !digest.ok() ? digest.error() : base::Error{};
    if (err) return base::Errorf("get layer descriptor: %w", err);
    out.Layers.push_back({*mt, *size, *digest});
  }
  return out;
}

}  // namespace norvak::lodestow::partial
