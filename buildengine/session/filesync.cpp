// FileSend's stream is declared with bytes messages, yet a folder export sends dirsync's
// packets on it: both services take their messages as raw buffers and decode them as the
// call needs.
#include "buildengine/session/filesync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include "base/atoi.h"
#include "base/error_stack.h"
#include "base/format.h"
#include "base/time.h"
#include "base/url.h"
#include "platform/filepath.h"
#include "buildengine/session/filesync.pb.h"
#include "buildengine/util/engineutil/engineutil.h"
#include "buildengine/util/grpcerrors/grpcerrors.h"

namespace norvak::buildengine::session {

namespace {

using RawStream = grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

// Replaces out with the whole of the next message. gRPC may hand a message over in several slices,
// so they are joined in order before anything is parsed. A Read that returns false becomes ErrEOF,
// which callers tell apart from other errors with base::Is.
base::Error readRaw(RawStream* s, grpc::ByteBuffer& bb, std::string& out) {
  if (!s->Read(&bb)) return base::ErrEOF;
  std::vector<grpc::Slice> slices;
  if (!bb.Dump(&slices).ok()) return base::Error::New("failed to read message");
  out.clear();
  for (const auto& sl : slices) out.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  return {};
}

// The call's stream as packets.
class packetStream final : public dirsync::Stream {
 public:
  packetStream(grpc::ServerContext* ctx, RawStream* s) : ctx_(ctx), s_(s) {}
  base::Error Send(const dirsync::Packet& p) override {
    // This buffer is local, while bb_ and buf_ belong to Recv alone: dirsync::Send reads requests
    // on a second thread while it writes here, so the two directions must share no state.
    grpc::ByteBuffer bb;
    bool own;
    if (!grpc::SerializationTraits<dirsync::Packet>::Serialize(p, &bb, &own).ok()) {
      return base::Error::New("failed to encode packet");
    }
    if (!s_->Write(bb)) return base::Error::New("failed to send packet: stream closed");
    return {};
  }
  base::Error Recv(dirsync::Packet& p) override {
    if (auto err = readRaw(s_, bb_, buf_)) return err;
    auto d = dirsync::DecodePacket(buf_);
    if (!d.ok()) return d.error();
    p = std::move(*d);
    return {};
  }
  // Cancelling the call makes a blocked Read return false. dirsync::Send relies on this after a
  // failure: it aborts and then joins its reader thread, which would otherwise stay blocked in
  // Recv.
  void Abort() override { ctx_->TryCancel(); }

 private:
  grpc::ServerContext* ctx_;
  RawStream* s_;
  grpc::ByteBuffer bb_;
  std::string buf_;
};

class bytesStream final : public BytesStream {
 public:
  explicit bytesStream(RawStream* s) : s_(s) {}
  base::Error Recv(std::string& data) override {
    if (auto err = readRaw(s_, bb_, buf_)) return err;
    if (!msg_.ParseFromString(buf_)) return base::Error::New("proto: cannot parse invalid wire-format data");
    // The payload is swapped out instead of copied, and msg_ gets the caller's emptied string in
    // return, so large chunks are not duplicated. Whatever data held before is lost.
    data.clear();
    data.swap(*msg_.mutable_data());
    return {};
  }

 private:
  RawStream* s_;
  grpc::ByteBuffer bb_;
  std::string buf_;
  tavro::filesync::v1::BytesMessage msg_;
};

// Collects repeated keys into one list per key. gRPC's string_ref need not end in a zero byte, so
// keys and values are built from pointer and size.
Metadata incoming(grpc::ServerContext* ctx) {
  Metadata md;
  for (const auto& [k, v] : ctx->client_metadata()) md[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
  return md;
}

// The name is the bare service name, looked up in the .proto file that declares BytesMessage. A
// name not found there gives null, which the rawService constructor would dereference.
const google::protobuf::ServiceDescriptor* serviceOf(const char* name) {
  return tavro::filesync::v1::BytesMessage::descriptor()->file()->FindServiceByName(name);
}

// A service of raw bidirectional streams, one handler per method of its description.
class rawService : public grpc::Service {
 public:
  using Handler = std::function<grpc::Status(grpc::ServerContext*, RawStream*)>;
  // Handlers are matched to methods by position: handlers[i] serves the i-th method the
  // description declares. The list must therefore follow the declaration order and be at least as
  // long.
  rawService(const google::protobuf::ServiceDescriptor* desc, std::vector<Handler> handlers)
      : handlers_(std::move(handlers)) {
    for (int i = 0; i < desc->method_count(); ++i) {
      // Builds the gRPC path, "/" + full service name + "/" + method. push_back on a deque leaves
      // existing elements where they are, so the c_str() pointers given out in earlier rounds stay
      // valid; a vector would move its strings as it grew.
      names_.push_back("/" + desc->full_name() + "/" + desc->method(i)->name());
      AddMethod(new grpc::internal::RpcServiceMethod(
          names_.back().c_str(), grpc::internal::RpcMethod::BIDI_STREAMING,
          new grpc::internal::BidiStreamingHandler<rawService, grpc::ByteBuffer, grpc::ByteBuffer>(
              [i](rawService* self, grpc::ServerContext* ctx, RawStream* s) { return self->handlers_[i](ctx, s); },
              this)));
    }
  }

 private:
  std::vector<Handler> handlers_;
  std::deque<std::string> names_;  // the methods keep pointers to their names
};

}  // namespace

std::optional<dirsync::FS> StaticDirSource::LookupDir(const std::string& name) const {
  auto it = dirs_.find(name);
  if (it == dirs_.end()) return std::nullopt;
  return it->second;
}

// A key's values are unescaped when a companion key with the suffix "-encoded" has a first value
// that parses as true. With "dir-name" = "a%2Fb" and "dir-name-encoded" = "true", the result holds
// "dir-name" = "a/b". Without the companion, or if it does not parse, values pass through
// unchanged. The companion keys themselves are copied to the result too.
Metadata decodeOpts(const Metadata& md) {
  Metadata out;
  for (const auto& [k, v] : md) {
    bool escaped = false;
    auto enc = md.find(k + "-encoded");
    if (enc != md.end() && !enc->second.empty()) {
      auto b = base::ParseBool(enc->second.front());
      escaped = b.ok() && *b;
    }
    auto& dst = out[k];
    for (const auto& val : v) {
      if (!escaped) {
        dst.push_back(val);
        continue;
      }
      auto u = base::QueryUnescape(val);
      // A value that cannot be unescaped becomes an empty string instead of being dropped, so the
      // list keeps its length and order.
      dst.push_back(u.ok() ? *u : std::string());
    }
  }
  return out;
}

// ---- FileSync ----

class fsSyncProvider::service final : public rawService {
 public:
  // Both methods lead to the same handle, which tells them apart by the name passed here. The
  // handlers hold p by reference, which works because p owns this service through service_.
  explicit service(fsSyncProvider& p)
      : rawService(serviceOf("FileSync"), {[&p](grpc::ServerContext* ctx, RawStream* s) { return serve(p, "diffcopy", ctx, s); },
                                           [&p](grpc::ServerContext* ctx, RawStream* s) { return serve(p, "tarstream", ctx, s); }}) {}

 private:
  static grpc::Status serve(fsSyncProvider& p, const char* method, grpc::ServerContext* ctx, RawStream* s) {
    base::Context c = base::Context::Background();
    packetStream ps(ctx, s);
    return util::grpcerrors::StreamServerInterceptor(c, [&] { return p.handle(c, method, incoming(ctx), ps); });
  }
};

fsSyncProvider::fsSyncProvider(std::shared_ptr<const DirSource> dirs) : dirs_(std::move(dirs)) {}
fsSyncProvider::~fsSyncProvider() = default;

std::shared_ptr<fsSyncProvider> NewFSSyncProvider(std::shared_ptr<const DirSource> dirs) {
  return std::make_shared<fsSyncProvider>(std::move(dirs));
}

// The service is built once and reused if Register is called again. The server gets a raw pointer
// while service_ keeps ownership, so the provider must outlive the server's use of it.
void fsSyncProvider::Register(Server& server) {
  if (!service_) service_ = std::make_unique<service>(*this);
  server.RegisterService(service_.get(), serviceOf("FileSync"));
}

// The pair serves one transfer: handle takes it out when it starts sending. Calling this again
// before then replaces both values.
void fsSyncProvider::SetNextProgressCallback(dirsync::ProgressFunc p, std::shared_ptr<base::Channel<base::Error>> done) {
  std::lock_guard lock(mu_);
  p_ = std::move(p);
  doneCh_ = std::move(done);
}

base::Error fsSyncProvider::handle(const base::Context& ctx, const std::string& method, const Metadata& md,
                                   dirsync::Stream& s) {
  // "diffcopy" is the one protocol spoken.
  if (method != "diffcopy") {
    return base::Error(std::make_shared<InvalidSessionError>(base::Error::New("failed to negotiate protocol")));
  }
  Metadata opts = decodeOpts(md);
  auto first = [&](const char* key) {
    auto it = opts.find(key);
    return it == opts.end() || it->second.empty() ? std::string() : it->second.front();
  };
  auto all = [&](const char* key) {
    auto it = opts.find(key);
    return it == opts.end() ? std::vector<std::string>() : it->second;
  };
  const std::string name = first("dir-name");
  auto dir = dirs_->LookupDir(name);
  // The peer picks a folder by its registered name, not by a path, so an unknown name ends the
  // call before any file is touched.
  if (!dir) {
    auto st = util::grpcerrors::FromStatus(
        grpc::Status(grpc::StatusCode::NOT_FOUND, base::Sprintf("no access allowed to dir %q", name)));
    return base::Error(std::make_shared<InvalidSessionError>(st));
  }
  dirsync::FS fs = dirsync::WithPatterns(*dir, all("include-patterns"), all("exclude-patterns"), all("followpaths"));
  dirsync::ProgressFunc progress;
  std::shared_ptr<base::Channel<base::Error>> done;
  {
    // Taking the pair under the lock means two calls at once cannot both get it, and sending then
    // runs without the lock. A call refused above never reaches this point and leaves the pair for
    // the next one. The members are reset explicitly because a moved-from std::function has an
    // unspecified value.
    std::lock_guard lock(mu_);
    progress = std::move(p_);
    done = std::move(doneCh_);
    p_ = nullptr;
    doneCh_ = nullptr;
  }
  base::Error err = dirsync::Send(ctx, s, fs, progress);
  if (err) err = base::WithStack(err);
  // The waiter sees an error followed by the close, or just the close when the transfer succeeded.
  if (done) {
    if (err) done->Send(err, ctx).IgnoreError();  // a done queue that nobody reads loses only the notice
    done->Close();
  }
  return err;
}

// ---- FileSend ----

class fsSyncAttachable::service final : public rawService {
 public:
  explicit service(fsSyncAttachable& a)
      : rawService(serviceOf("FileSend"), {[&a](grpc::ServerContext* ctx, RawStream* s) {
          base::Context c = base::Context::Background();
          // Both wrappers sit on the same call stream, and neither reads until asked. handle uses
          // just one of them per call: packets for a folder target, bytes for a file target.
          packetStream ps(ctx, s);
          bytesStream bs(s);
          return util::grpcerrors::StreamServerInterceptor(c, [&] { return a.handle(c, incoming(ctx), ps, bs); });
        }}) {}
};

fsSyncTarget WithFSSync(int64_t id, FileOutputFunc f) { return {id, "", std::move(f)}; }
fsSyncTarget WithFSSyncDir(int64_t id, std::string outdir) { return {id, std::move(outdir), nullptr}; }

// A target with a callback is stored as a file target even if it also has an outdir, and one with
// neither is dropped. Within each map, a later target with the same id replaces the earlier one.
fsSyncAttachable::fsSyncAttachable(const std::vector<fsSyncTarget>& targets) {
  for (const auto& t : targets) {
    if (t.f) {
      fs_[t.id] = t.f;
    } else if (!t.outdir.empty()) {
      outdirs_[t.id] = t.outdir;
    }
  }
}
fsSyncAttachable::~fsSyncAttachable() = default;

std::shared_ptr<fsSyncAttachable> NewFSSyncTarget(const std::vector<fsSyncTarget>& targets) {
  return std::make_shared<fsSyncAttachable>(targets);
}

void fsSyncAttachable::Register(Server& server) {
  if (!service_) service_ = std::make_unique<service>(*this);
  server.RegisterService(service_.get(), serviceOf("FileSend"));
}

base::Error fsSyncAttachable::handle(const base::Context& ctx, const Metadata& md, dirsync::Stream& packets,
                                     BytesStream& bytes) {
  // A missing or unparsable exporter id leaves 0, so such a call reaches the target registered
  // under 0, if there is one.
  int64_t id = 0;
  if (auto it = md.find(kKeyExporterID); it != md.end() && !it->second.empty()) {
    auto n = base::ParseInt<int64_t>(it->second.front());
    if (n.ok()) id = *n;
  }
  // Folder targets are looked up first, so they win when an id is present in both maps.
  if (auto it = outdirs_.find(id); it != outdirs_.end()) return syncTargetDiffCopy(ctx, packets, it->second);
  auto it = fs_.find(id);
  if (it == fs_.end()) return base::Errorf("exporter %d not found", id);
  std::map<std::string, std::string> meta;
  const std::string prefix = kKeyExporterMetaPrefix;
  for (const auto& [k, v] : md) {
    if (k.compare(0, prefix.size(), prefix) != 0) continue;
    std::string joined;
    // Several values of one key are joined with commas, so "a" and "b" arrive as "a,b", under the
    // key with its prefix removed.
    for (size_t i = 0; i < v.size(); ++i) joined += (i ? "," : "") + v[i];
    meta[k.substr(prefix.size())] = joined;
  }
  auto w = it->second(meta);
  if (!w.ok()) return w.error();
  // A null writer without an error is how the callback declines the output.
  if (!*w) return util::grpcerrors::FromStatus(grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "target already exists"));
  base::Error err;
  std::string data;
  for (;;) {
    auto rerr = bytes.Recv(data);
    if (base::Is(rerr, base::ErrEOF)) break;
    if (rerr) {
      err = base::WithStack(rerr);
      break;
    }
    if (data.empty()) continue;
    auto r = (*w)->Write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    if (r.err) {
      err = base::WithStack(r.err);
      break;
    }
  }
  // The writer is closed on every way out of the loop. An earlier receive or write error takes
  // precedence; otherwise the result of Close is returned, since a writer may report a failed
  // write only then.
  auto cerr = (*w)->Close();
  if (err) return err;
  return cerr;
}

base::Error syncTargetDiffCopy(const base::Context& ctx, dirsync::Stream& s, const std::string& outdir) {
  if (auto err = platform::MkdirAll(outdir, 0700)) return base::Wrap(err, base::Sprintf("failed to create synctarget dest dir %s", outdir));
  dirsync::ReceiveOpt opt;
  opt.merge = true;
  const uint32_t uid = ::getuid(), gid = ::getgid();
  // Replaces the listed owner and group with those of this process, so received entries do not
  // carry ids from the peer's machine. Returning true keeps the entry.
  opt.filter = [uid, gid](dirsync::Stat& st) {
    st.set_uid(uid);
    st.set_gid(gid);
    return true;
  };
  if (auto err = dirsync::Receive(ctx, s, outdir, opt)) return base::WithStack(err);
  return {};
}

base::Error recvDiffCopy(const base::Context& ctx, dirsync::Stream& s, const std::string& dest,
                         const dirsync::ProgressFunc& progress, const dirsync::FilterFunc& filter) {
  auto start = std::chrono::steady_clock::now();
  // The destructor does the logging, so the time is reported on failure as well as success, and on
  // success it includes CloseSend.
  struct logTime {
    const base::Context& ctx;
    std::chrono::steady_clock::time_point start;
    ~logTime() {
      util::engineutil::G(ctx).Debug(
          base::Sprintf("diffcopy took: %v", base::FormatDuration(std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start))));
    }
  } log{ctx, start};
  dirsync::ReceiveOpt opt;
  opt.progress = progress;
  opt.filter = filter;
  if (auto err = dirsync::Receive(ctx, s, dest, opt)) return base::WithStack(err);
  return s.CloseSend();
}

}  // namespace norvak::buildengine::session
