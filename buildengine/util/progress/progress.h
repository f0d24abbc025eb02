// An in-process stream of progress records: a pipe joins one reader with any number of writers
// derived from the writer that a context carries. Writers post records keyed by an identifier;
// the reader takes them in batches, the latest record of each identifier, oldest first, and the
// stream ends once the pipe's owner has cancelled it and every derived writer is closed. A
// multi-writer fans records out to several writers and replays what it has seen to one that
// joins late.
#pragma once

#include <any>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace norvak::buildengine::util::progress {

using Meta = std::map<std::string, std::any>;

struct Progress {
  std::string ID;
  base::Time Timestamp;
  // The payload, owned by the writer that made it; passed on by reference, never looked into.
  std::shared_ptr<const void> Sys;
  // What the writers the record passed through attached; may be null.
  std::shared_ptr<const Meta> meta;
  // One metadata entry.
  const std::any* GetMeta(const std::string& key) const;
};
using ProgressPtr = std::shared_ptr<Progress>;

class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Write(const std::string& id, std::shared_ptr<const void> v) = 0;
  virtual base::Error Close() = 0;
};

// A writer that takes whole records.
class rawProgressWriter {
 public:
  virtual ~rawProgressWriter() = default;
  virtual base::Error WriteRawProgress(const ProgressPtr& p) = 0;
  virtual base::Error Close() = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // The next batch; the cause of ctx once it ends; base::ErrEOF once the stream has ended.
  virtual base::Result<std::vector<ProgressPtr>> Read(const base::Context& ctx) = 0;
};

using WriterOption = std::function<void(Writer&)>;
using WriterFactory =
    std::function<std::tuple<std::shared_ptr<Writer>, bool, base::Context>(const base::Context& ctx)>;

// A new pipe: its reader, ctx carrying its root writer, and the cancel that ends it.
std::tuple<std::shared_ptr<Reader>, base::Context, base::CancelCauseFunc> NewContext(const base::Context& ctx);
base::Context WithProgress(const base::Context& ctx, std::shared_ptr<Writer> w);
// Bound to what ctx carries now: a pipe writer gives a new derived writer (and a context
// carrying it), a multi-writer itself, anything else a writer that drops everything.
WriterFactory FromContext(const base::Context& ctx, std::vector<WriterOption> opts = {});
std::tuple<std::shared_ptr<Writer>, bool, base::Context> NewFromContext(const base::Context& ctx,
                                                                        std::vector<WriterOption> opts = {});

class MultiWriter : public Writer, public rawProgressWriter, public std::enable_shared_from_this<MultiWriter> {
 public:
  // Replays every record seen, by timestamp, then fans out to w too.
  void Add(const std::shared_ptr<Writer>& w);
  void Delete(const std::shared_ptr<Writer>& w);
  base::Error Write(const std::string& id, std::shared_ptr<const void> v) override;
  base::Error WriteRawProgress(const ProgressPtr& p) override;
  base::Error Close() override { return {}; }

 private:
  bool contains(const rawProgressWriter* w);
  base::Error writeRaw(const ProgressPtr& p);

  std::mutex mu_;
  std::vector<ProgressPtr> items_;
  std::map<rawProgressWriter*, std::shared_ptr<Writer>> writers_;
  std::shared_ptr<const Meta> meta_ = std::make_shared<Meta>();
};
std::shared_ptr<MultiWriter> NewMultiWriter();

// A record that passes a writer with metadata of its own gets the writer's entries it lacks.
void mergeMeta(Progress& p, const std::shared_ptr<const Meta>& writerMeta);

}  // namespace norvak::buildengine::util::progress
