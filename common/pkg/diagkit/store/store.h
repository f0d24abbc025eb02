// Where gathered diagnostics go: one entry per WriteString, content first, path second.
// Writers report nothing to their callers: a failed entry is logged and lost, and the
// gatherer carries on.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/zipstream/writer.h"

namespace norvak::diagkit::store {

class ArchiveWriter {
 public:
  virtual ~ArchiveWriter() = default;
  virtual base::Error Close() = 0;
  virtual void WriteString(std::string_view content, std::string_view path) = 0;
};

// A ZIP bundle written in one pass to a forward-only sink that it never closes. After
// Close no write reaches the sink, so gatherers still running may call it safely.
class ZipWriter final : public ArchiveWriter {
 public:
  ZipWriter(zipstream::Sink& destination, std::string prefix);
  // Finishes the archive and hands every byte to the destination.
  base::Error Close() override;
  // Compresses outside the lock, so that up to four gatherers compress at once while each
  // entry still lands whole.
  void WriteString(std::string_view content, std::string_view path) override;

 private:
  std::string prefix_;
  std::mutex m_;
  zipstream::Writer zw_;
};
std::unique_ptr<ZipWriter> NewZipWriter(zipstream::Sink& destination, std::string prefix);

// Scrubs every entry's content (never its name) of personal data and secrets.
class ObfuscatedWriter final : public ArchiveWriter {
 public:
  explicit ObfuscatedWriter(std::shared_ptr<ArchiveWriter> inner) : inner_(std::move(inner)) {}
  base::Error Close() override { return inner_->Close(); }
  void WriteString(std::string_view content, std::string_view path) override;

 private:
  std::shared_ptr<ArchiveWriter> inner_;
};

// Drops everything: for programs that carry gatherers without writing a bundle.
class DiscardWriter final : public ArchiveWriter {
 public:
  base::Error Close() override { return {}; }
  void WriteString(std::string_view, std::string_view) override {}
};

// Copies every member of a tar stream into the archive under prefix; members whose names
// would land outside the prefix are left out.
base::Error WriteTar(ArchiveWriter& writer, httpclient::ReadCloser& tar, std::string_view prefix);

// The entry name of a path: ":" and "\" become "/", the path is cleaned and loses its
// leading "/".
std::string rewritePath(std::string_view path);

}  // namespace norvak::diagkit::store
