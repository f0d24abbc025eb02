// A build engine node for tests: serves the control calls that read and tend a node from a
// scripted state file, records every call, and can answer Unavailable for a while after start,
// Unimplemented for Info (a state without a version) or a scripted error with the node's
// stacks and typed details.
//
//   craftmilld --state state.json --record calls.jsonl --addr npipe:////./pipe/craftmilld
//              --addr tcp://127.0.0.1:0 --tlscert c.pem --tlskey k.pem [--tlscacert ca.pem]
//              [--ready ready.txt] [--config craftmilld.toml] [--debug]
//              [--allow-insecure-entitlement NAME]...
//   craftmilld --version
//
// Without an address it serves /run/craftmilld/craftmilld.sock, as in a build engine image, where
// the command-line tool dials it; a configuration file named must be readable.
//
// Solve checks the graph it is sent as a node does, and solves nothing: it pulls each local
// folder the graph names through the session's FileSync and exports the first one pulled, as
// its result, to every "local" exporter (a tree through FileSend), "tar" exporter (a tar
// stream through FileSend) and "oci" exporter (a one-layer image: written through the
// session's "export" content store with "tar" off, else as an image-layout archive through
// FileSend), recording each transfer; local cache imports
// are read and local cache exports written through their content stores. A Solve without a
// graph or frontend is a build whose frontend runs on the client: it ends when the client
// returns through the frontend gateway (gateway.h). Over a client session's stream it calls
// the session's health service, records the answer and holds the stream until the client
// ends it.
//
// It also takes the client's span exports (the OTLP trace service) on the same addresses and
// records each as a call "Export"; a scripted error for "Export" fails them.
//
// The ready file gets one line per address once all are served: the address as given, a blank
// and the address bound ("tcp://127.0.0.1:41234").
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>

#include <grpcpp/impl/codegen/client_callback.h>
#include <grpcpp/support/sync_stream.h>

#include "buildengine/session/dirsync/dirsync.h"
#include "common/pkg/telemetry/otlp/trace_service.grpc.pb.h"
#include "platform/pipe.h"
#include "standins/craftmilld/content.h"
#include "standins/craftmilld/craftmilld.grpc.pb.h"
#include "standins/craftmilld/gateway.h"
#include "standins/craftmilld/health.grpc.pb.h"

namespace v1 = tavro::craftmill::v1;

namespace {

constexpr const char* kStackTypeURL = "github.com/tavro/craftmill/stack.Stack+json";
constexpr const char* kExitTypeURL = "github.com/tavro/craftmill/gatewayapi.ExitMessage+json";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string toJSON(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return out;
}


namespace dirsync = norvak::buildengine::session::dirsync;

// A folder of its own under TMPDIR, removed with everything in it; an empty path when it
// could not be made.
struct workDir {
  std::string path;
  explicit workDir(const std::string& prefix) {
    const char* tmp = ::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~workDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  workDir(const workDir&) = delete;
  workDir& operator=(const workDir&) = delete;
};

// A client stream of the session's services carrying folder packets.
class packetStream final : public dirsync::Stream {
 public:
  packetStream(const std::shared_ptr<grpc::Channel>& ch, const char* method,
               const std::map<std::string, std::string>& md) {
    for (const auto& [k, v] : md) cc_.AddMetadata(k, v);
    s_.reset(grpc::internal::ClientReaderWriterFactory<dirsync::Packet, dirsync::Packet>::Create(
        ch.get(), grpc::internal::RpcMethod(method, grpc::internal::RpcMethod::BIDI_STREAMING), &cc_));
  }
  norvak::base::Error Send(const dirsync::Packet& p) override {
    return s_->Write(p) ? norvak::base::Error() : norvak::base::Error::New("stream closed");
  }
  norvak::base::Error Recv(dirsync::Packet& p) override { return s_->Read(&p) ? norvak::base::Error() : norvak::base::ErrEOF; }
  void Abort() override { cc_.TryCancel(); }
  // The call's end; err is the transfer's own failure, which comes first.
  grpc::Status Finish(const norvak::base::Error& err) {
    s_->WritesDone();
    auto st = s_->Finish();
    if (err) return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
    return st;
  }

 private:
  grpc::ClientContext cc_;
  std::unique_ptr<grpc::ClientReaderWriter<dirsync::Packet, dirsync::Packet>> s_;
};

grpc::Status pull(const std::shared_ptr<grpc::Channel>& ch, const std::string& name, const std::string& dest) {
  std::filesystem::create_directories(dest);
  packetStream s(ch, "/tavro.filesync.v1.FileSync/DiffCopy", {{"dir-name", name}});
  auto err = dirsync::Receive(norvak::base::Context::Background(), s, dest, {});
  return s.Finish(err);
}

grpc::Status pushTree(const std::shared_ptr<grpc::Channel>& ch, int id, const std::string& src) {
  packetStream s(ch, "/tavro.filesync.v1.FileSend/DiffCopy", {{"craftmill-attachable-exporter-id", std::to_string(id)}});
  auto fs = dirsync::NewFS(src);
  if (!fs.ok()) return s.Finish(fs.error());
  return s.Finish(dirsync::Send(norvak::base::Context::Background(), s, *fs, nullptr));
}

// Runs GNU tar over src and hands each piece of its archive to each; false when tar failed or
// each refused a piece.
bool tarTree(const std::string& src, const std::function<bool(std::string_view)>& each) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args = {"tar", "-C", src, "--sort=name", "-cf", "-", "."};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, "tar", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return false;
  }
  char buf[64 << 10];
  bool taken = true;
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!each(std::string_view(buf, static_cast<size_t>(n)))) {
      taken = false;
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return taken && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The tree as GNU tar writes it, sent as bytes messages.
grpc::Status pushTar(const std::shared_ptr<grpc::Channel>& ch, int id, const std::string& src) {
  grpc::ClientContext cc;
  cc.AddMetadata("craftmill-attachable-exporter-id", std::to_string(id));
  cc.AddMetadata("exporter-md-name", "context");
  std::unique_ptr<grpc::ClientReaderWriter<v1::BytesMessage, v1::BytesMessage>> s(
      grpc::internal::ClientReaderWriterFactory<v1::BytesMessage, v1::BytesMessage>::Create(
          ch.get(),
          grpc::internal::RpcMethod("/tavro.filesync.v1.FileSend/DiffCopy", grpc::internal::RpcMethod::BIDI_STREAMING),
          &cc));
  v1::BytesMessage m;
  const bool sent = tarTree(src, [&](std::string_view piece) {
    m.set_data(piece.data(), piece.size());
    return s->Write(m);
  });
  s->WritesDone();
  auto st = s->Finish();
  if (!st.ok()) return st;
  if (!sent) return grpc::Status(grpc::StatusCode::INTERNAL, "tar failed");
  return st;
}

// The tree as a one-layer image: into the session's "export" store, or with toTar as an
// image-layout archive through FileSend to exporter id. The answer names its manifest as the
// exporter response does.
grpc::Status pushImage(const std::shared_ptr<grpc::Channel>& ch, const std::string& src, bool toTar, int id,
                       google::protobuf::Map<std::string, std::string>* response) {
  std::string layer;
  if (!tarTree(src, [&](std::string_view piece) {
        layer.append(piece);
        return true;
      })) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "tar failed");
  }
  const std::string config = "{\"architecture\":\"amd64\",\"os\":\"linux\",\"rootfs\":{\"type\":\"layers\","
                             "\"diff_ids\":[\"" + craftmilld::Sha256Digest(layer) + "\"]}}";
  const std::string manifest =
      "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"config\":" +
      craftmilld::DescriptorJSON("application/vnd.oci.image.config.v1+json", config) + ",\"layers\":[" +
      craftmilld::DescriptorJSON("application/vnd.oci.image.layer.v1.tar", layer) + "]}";
  const std::string desc = craftmilld::DescriptorJSON("application/vnd.oci.image.manifest.v1+json", manifest);
  const std::vector<const std::string*> blobs = {&layer, &config, &manifest};
  if (toTar) {
    workDir layout("craftmilld-layout");
    if (layout.path.empty()) return grpc::Status(grpc::StatusCode::INTERNAL, "mkdtemp");
    std::filesystem::create_directories(layout.path + "/blobs/sha256");
    for (const std::string* blob : blobs) {
      std::ofstream(layout.path + "/blobs/sha256/" + craftmilld::Sha256Digest(*blob).substr(7), std::ios::binary)
          << *blob;
    }
    std::ofstream(layout.path + "/oci-layout") << "{\"imageLayoutVersion\":\"1.0.0\"}";
    std::ofstream(layout.path + "/index.json")
        << "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\"manifests\":[" << desc
        << "]}";
    if (auto st = pushTar(ch, id, layout.path); !st.ok()) return st;
  } else {
    for (const std::string* blob : blobs) {
      if (auto st = craftmilld::PutBlob(ch, "export", *blob); !st.ok()) return st;
    }
  }
  (*response)["containerimage.descriptor"] = craftmilld::Base64(desc);
  (*response)["containerimage.digest"] = craftmilld::Sha256Digest(manifest);
  return grpc::Status::OK;
}

class Node final : public v1::Control::Service {
 public:
  Node(v1::State state, std::string record, const std::string& work)
      : state_(std::move(state)),
        record_(std::move(record)),
        gateway_(craftmilld::GatewayHost{[this](const std::string& build, const std::string& name,
                                                const std::string& dest) { return pullFor(build, name, dest); },
                                         [this](const std::string& method, const std::map<std::string, std::string>& f) {
                                           v1::CallRecord rec;
                                           rec.set_method(method);
                                           rec.mutable_metadata()->insert(f.begin(), f.end());
                                           std::lock_guard lock(mu_);
                                           if (!record_.empty()) std::ofstream(record_, std::ios::app) << toJSON(rec) << "\n";
                                         }},
                 {state_.gatewaycaps().begin(), state_.gatewaycaps().end()}, work) {
    start_ = std::chrono::steady_clock::now();
  }

  craftmilld::Gateway& gateway() { return gateway_; }
  // A call of another service on the node's addresses, recorded and scripted as its own are.
  grpc::Status Begin(const std::string& method, grpc::ServerContext* ctx, const google::protobuf::Message& req) {
    return begin(method, ctx, req);
  }

  grpc::Status Info(grpc::ServerContext* ctx, const v1::InfoRequest* req, v1::InfoResponse* res) override {
    if (auto st = begin("Info", ctx, *req); !st.ok()) return st;
    std::lock_guard lock(mu_);
    if (!state_.has_info()) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method Info");
    *res->mutable_craftmillversion() = state_.info();
    return grpc::Status::OK;
  }

  grpc::Status ListWorkers(grpc::ServerContext* ctx, const v1::ListWorkersRequest* req,
                           v1::ListWorkersResponse* res) override {
    if (auto st = begin("ListWorkers", ctx, *req); !st.ok()) return st;
    std::lock_guard lock(mu_);
    *res->mutable_record() = state_.workers();
    return grpc::Status::OK;
  }

  grpc::Status DiskUsage(grpc::ServerContext* ctx, const v1::DiskUsageRequest* req,
                         v1::DiskUsageResponse* res) override {
    if (auto st = begin("DiskUsage", ctx, *req); !st.ok()) return st;
    std::lock_guard lock(mu_);
    *res->mutable_record() = state_.usage();
    return grpc::Status::OK;
  }

  // Frees every record that is not in use (all of them with "all"), one message each.
  grpc::Status Prune(grpc::ServerContext* ctx, const v1::PruneRequest* req,
                     grpc::ServerWriter<v1::UsageRecord>* w) override {
    if (auto st = begin("Prune", ctx, *req); !st.ok()) return st;
    std::vector<v1::UsageRecord> freed;
    {
      std::lock_guard lock(mu_);
      google::protobuf::RepeatedPtrField<v1::UsageRecord> kept;
      for (const auto& r : state_.usage()) {
        if (r.inuse() && !req->all()) {
          *kept.Add() = r;
        } else {
          freed.push_back(r);
        }
      }
      state_.mutable_usage()->Swap(&kept);
    }
    for (const auto& r : freed) {
      if (!w->Write(r)) break;
    }
    return grpc::Status::OK;
  }

  // Checks the graph as a node does before it solves one: every operation has its metadata under
  // its digest, and the last one names the result among them.
  grpc::Status Solve(grpc::ServerContext* ctx, const v1::SolveRequest* req, v1::SolveResponse* res) override {
    if (auto st = begin("Solve", ctx, *req); !st.ok()) return st;
    std::shared_ptr<grpc::Channel> session;
    {
      // A node reaches into the build's session while it solves: the answer waits for the
      // call back into it (or gives up on a session that never came).
      std::unique_lock lock(mu_);
      sessionOfBuild_[req->ref()] = req->session();
      calledCv_.notify_all();
      if (!req->session().empty()) {
        calledCv_.wait_for(lock, std::chrono::seconds(5), [&] { return called_.count(req->session()) > 0; });
        if (auto it = channels_.find(req->session()); it != channels_.end()) session = it->second;
      }
      *res->mutable_exporterresponse() = state_.exporterresponse();
    }
    // A build whose frontend runs on the client ends when the client returns its result.
    if (!req->has_definition() && req->frontend().empty()) {
      return gateway_.WaitReturn(ctx, req->ref(), std::chrono::seconds(60));
    }
    const auto& def = req->definition();
    std::set<std::string> digests;
    for (const auto& bytes : def.def()) {
      std::string dgst = craftmilld::Sha256Digest(bytes);
      if (!def.metadata().count(dgst)) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid definition: no metadata for " + dgst);
      }
      digests.insert(dgst);
    }
    if (def.def().empty()) return grpc::Status::OK;
    v1::Op terminal;
    if (!terminal.ParseFromString(def.def(def.def_size() - 1)) || terminal.inputs_size() != 1 ||
        !digests.count(terminal.inputs(0).digest())) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid definition: no result");
    }
    for (const auto& [dgst, locs] : def.source().locations()) {
      for (const auto& l : locs.locations()) {
        if (l.sourceindex() < 0 || l.sourceindex() >= def.source().infos_size()) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid definition: bad source index");
        }
      }
    }
    return transfer(*req, session, res->mutable_exporterresponse());
  }

  // The local folders of the graph come in through the session and the first goes out again
  // to each exporter that writes to the client; local cache imports are read and local cache
  // exports written through the session's content stores.
  grpc::Status transfer(const v1::SolveRequest& req, const std::shared_ptr<grpc::Channel>& session,
                        google::protobuf::Map<std::string, std::string>* response) {
    std::vector<std::string> locals;
    for (const auto& bytes : req.definition().def()) {
      v1::Op op;
      if (!op.ParseFromString(bytes)) continue;
      const std::string& id = op.source().identifier();
      if (id.rfind("local://", 0) == 0) locals.push_back(id.substr(8));
    }
    auto note = [&](const std::string& what, const std::string& name, const grpc::Status& st) {
      v1::CallRecord rec;
      rec.set_method(what);
      (*rec.mutable_metadata())["name"] = name;
      (*rec.mutable_metadata())["status"] = st.ok() ? "OK" : st.error_message();
      std::lock_guard lock(mu_);
      if (!record_.empty()) std::ofstream(record_, std::ios::app) << toJSON(rec) << "\n";
    };
    if (!session) {
      if (locals.empty()) return grpc::Status::OK;
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no session to pull local sources from");
    }
    if (auto st = caches(req, session, response, note); !st.ok()) return st;
    if (locals.empty()) return grpc::Status::OK;
    workDir dir("craftmilld-solve");
    if (dir.path.empty()) return grpc::Status(grpc::StatusCode::INTERNAL, "mkdtemp");
    const std::string& work = dir.path;
    for (size_t i = 0; i < locals.size(); ++i) {
      auto st = pull(session, locals[i], work + "/" + std::to_string(i));
      note("FileSync", locals[i], st);
      if (!st.ok()) return grpc::Status(st.error_code(), "failed to pull " + locals[i] + ": " + st.error_message());
    }
    const std::string result = work + "/0";
    for (int i = 0; i < req.exporters_size(); ++i) {
      const auto& ex = req.exporters(i);
      grpc::Status st;
      if (ex.type() == "local") {
        st = pushTree(session, i, result);
      } else if (ex.type() == "tar") {
        st = pushTar(session, i, result);
      } else if (ex.type() == "oci" || ex.type() == "norvak") {
        const bool toTar = !ex.attrs().count("tar") || ex.attrs().at("tar") != "false";
        st = pushImage(session, result, toTar, i, response);
      } else {
        continue;
      }
      note("FileSend", ex.type(), st);
      if (!st.ok()) return grpc::Status(st.error_code(), "failed to export to " + ex.type() + ": " + st.error_message());
    }
    return grpc::Status::OK;
  }

  // Each local cache import's manifest is read from its folder's store; each local cache
  // export gets a manifest written into its folder's store, named in the response.
  template <typename Note>
  grpc::Status caches(const v1::SolveRequest& req, const std::shared_ptr<grpc::Channel>& session,
                      google::protobuf::Map<std::string, std::string>* response, const Note& note) {
    for (const auto& im : req.cache().imports()) {
      if (im.type() != "local") continue;
      const std::string src = im.attrs().count("src") ? im.attrs().at("src") : "";
      const std::string dgst = im.attrs().count("digest") ? im.attrs().at("digest") : "";
      std::string manifest;
      auto st = craftmilld::GetBlob(session, "local:" + src, dgst, &manifest);
      note("CacheImport", dgst + " " + std::to_string(manifest.size()), st);
      if (!st.ok()) return grpc::Status(st.error_code(), "failed to import cache: " + st.error_message());
    }
    for (const auto& ex : req.cache().exports()) {
      if (ex.type() != "local") continue;
      const std::string dest = ex.attrs().count("dest") ? ex.attrs().at("dest") : "";
      const std::string layer = "cache of " + req.ref();
      const std::string manifest = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\","
                                   "\"manifests\":[" +
                                   craftmilld::DescriptorJSON("application/vnd.oci.image.layer.v1.tar", layer) + "]}";
      grpc::Status st = craftmilld::PutBlob(session, "local:" + dest, layer);
      if (st.ok()) st = craftmilld::PutBlob(session, "local:" + dest, manifest);
      note("CacheExport", dest, st);
      if (!st.ok()) return grpc::Status(st.error_code(), "failed to export cache: " + st.error_message());
      (*response)["cache.manifest"] =
          craftmilld::DescriptorJSON("application/vnd.oci.image.index.v1+json", manifest);
    }
    return grpc::Status::OK;
  }

  grpc::Status Status(grpc::ServerContext* ctx, const v1::StatusRequest* req,
                      grpc::ServerWriter<v1::StatusResponse>* w) override {
    if (auto st = begin("Status", ctx, *req); !st.ok()) return st;
    v1::StatusScript script;
    {
      std::lock_guard lock(mu_);
      auto it = state_.status().find(req->ref());
      // A build without a script of its own has nothing to tell.
      if (it != state_.status().end()) script = it->second;
    }
    for (const auto& r : script.responses()) {
      if (!w->Write(r)) break;
    }
    if (script.holdopen()) {
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return grpc::Status::OK;
  }

  // Calls back into the client over its session, as a node does, and records what the
  // session's health service answered; then holds the stream until the client ends it.
  grpc::Status Session(grpc::ServerContext* ctx,
                       grpc::ServerReaderWriter<v1::BytesMessage, v1::BytesMessage>* stream) override {
    v1::BytesMessage none;
    if (auto st = begin("Session", ctx, none); !st.ok()) return st;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "socketpair");
    }
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);  // gRPC's transport needs it
    std::thread in([&] {
      v1::BytesMessage m;
      while (stream->Read(&m)) {
        const std::string& d = m.data();
        for (size_t off = 0; off < d.size();) {
          ssize_t n = ::send(sv[1], d.data() + off, d.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      ::shutdown(sv[1], SHUT_RDWR);
    });
    std::thread out([&] {
      char buf[32 << 10];
      for (;;) {
        ssize_t n = ::read(sv[1], buf, sizeof buf);
        if (n <= 0) break;
        v1::BytesMessage m;
        m.set_data(buf, static_cast<size_t>(n));
        if (!stream->Write(m)) break;
      }
    });
    std::string sessionID;
    {
      auto ch = grpc::CreateInsecureChannelFromFd("session", sv[0]);
      auto stub = grpc::health::v1::Health::NewStub(ch);
      grpc::ClientContext cc;
      cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      grpc::health::v1::HealthCheckRequest req;
      grpc::health::v1::HealthCheckResponse res;
      auto st = stub->Check(&cc, req, &res);
      v1::CallRecord rec;
      rec.set_method("SessionHealth");
      (*rec.mutable_metadata())["status"] =
          st.ok() ? grpc::health::v1::HealthCheckResponse::ServingStatus_Name(res.status()) : st.error_message();
      std::lock_guard lock(mu_);
      if (!record_.empty()) std::ofstream(record_, std::ios::app) << toJSON(rec) << "\n";
      auto id = ctx->client_metadata().find("x-norvak-expose-session-uuid");
      if (id != ctx->client_metadata().end()) {
        sessionID = std::string(id->second.data(), id->second.size());
        called_.insert(sessionID);
        channels_[sessionID] = ch;
      }
      calledCv_.notify_all();
    }
    in.join();
    out.join();
    {
      std::lock_guard lock(mu_);
      channels_.erase(sessionID);
    }
    ::close(sv[1]);
    return grpc::Status::OK;
  }

  grpc::Status ListenBuildHistory(grpc::ServerContext* ctx, const v1::BuildHistoryRequest* req,
                                  grpc::ServerWriter<v1::BuildHistoryEvent>* w) override {
    if (auto st = begin("ListenBuildHistory", ctx, *req); !st.ok()) return st;
    std::vector<v1::BuildHistoryRecord> records;
    {
      std::lock_guard lock(mu_);
      for (const auto& r : state_.history()) {
        if (!req->ref().empty() && r.ref() != req->ref()) continue;
        if (req->activeonly() && r.has_completedat()) continue;
        records.push_back(r);
      }
    }
    for (const auto& r : records) {
      v1::BuildHistoryEvent ev;
      ev.set_type(r.has_completedat() ? v1::COMPLETE : v1::STARTED);
      *ev.mutable_record() = r;
      if (!w->Write(ev)) return grpc::Status::OK;
    }
    // Without EarlyExit the stream follows later changes, of which this node makes none.
    if (!req->earlyexit()) {
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return grpc::Status::OK;
  }

  grpc::Status UpdateBuildHistory(grpc::ServerContext* ctx, const v1::UpdateBuildHistoryRequest* req,
                                  v1::UpdateBuildHistoryResponse*) override {
    if (auto st = begin("UpdateBuildHistory", ctx, *req); !st.ok()) return st;
    std::lock_guard lock(mu_);
    auto* h = state_.mutable_history();
    for (int i = 0; i < h->size(); ++i) {
      if (h->Get(i).ref() != req->ref()) continue;
      if (req->delete_()) {
        h->DeleteSubrange(i, 1);
      } else {
        h->Mutable(i)->set_pinned(req->pinned());
      }
      return grpc::Status::OK;
    }
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such record " + req->ref());
  }

 private:
  grpc::Status pullFor(const std::string& build, const std::string& name, const std::string& dest) {
    // The gateway's calls may come before the build's own Solve or its session: a node holds
    // them until both have.
    std::shared_ptr<grpc::Channel> ch;
    {
      std::unique_lock lock(mu_);
      calledCv_.wait_for(lock, std::chrono::seconds(10), [&] {
        auto s = sessionOfBuild_.find(build);
        if (s == sessionOfBuild_.end()) return false;
        auto it = channels_.find(s->second);
        if (it != channels_.end()) ch = it->second;
        return ch != nullptr;
      });
    }
    if (!ch) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no session for build " + build);
    return pull(ch, name, dest);
  }

  // Records the call, then answers Unavailable while the node is still starting, or the
  // method's scripted error.
  grpc::Status begin(const std::string& method, grpc::ServerContext* ctx, const google::protobuf::Message& req) {
    v1::CallRecord rec;
    rec.set_method(method);
    for (const auto& [k, v] : ctx->client_metadata()) {
      (*rec.mutable_metadata())[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    }
    std::lock_guard lock(mu_);
    if (!record_.empty()) {
      std::ofstream out(record_, std::ios::app);
      std::string line = toJSON(rec);
      line.insert(line.size() - 1, std::string(line.size() > 2 ? "," : "") + "\"request\":" + toJSON(req));
      out << line << "\n";
    }
    auto since = std::chrono::steady_clock::now() - start_;
    if (since < std::chrono::milliseconds(state_.unavailablemillis())) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "node is starting");
    }
    auto it = state_.errors().find(method);
    if (it == state_.errors().end()) return grpc::Status::OK;
    return scripted(it->second);
  }

  static grpc::Status scripted(const v1::ScriptedError& e) {
    // The status travels whole in the details, as the framework sends a rich status.
    std::string details;
    {
      // google.rpc.Status: code 1, message 2, details 3 (Any: type_url 1, value 2).
      auto varint = [](std::string& out, uint64_t v) {
        while (v >= 0x80) {
          out += static_cast<char>(v | 0x80);
          v >>= 7;
        }
        out += static_cast<char>(v);
      };
      auto field = [&](std::string& out, int number, const std::string& bytes) {
        varint(out, (static_cast<uint64_t>(number) << 3) | 2);
        varint(out, bytes.size());
        out += bytes;
      };
      auto any = [&](const std::string& url, const std::string& value) {
        std::string a;
        field(a, 1, url);
        field(a, 2, value);
        field(details, 3, a);
      };
      if (e.code() != 0) {
        varint(details, 1 << 3);
        varint(details, static_cast<uint64_t>(static_cast<int64_t>(e.code())));
      }
      if (!e.message().empty()) field(details, 2, e.message());
      for (const auto& s : e.stacks()) any(kStackTypeURL, toJSON(s));
      if (e.hasexitcode()) any(kExitTypeURL, "{\"Code\":" + std::to_string(e.exitcode()) + "}");
      for (const auto& o : e.otherdetails()) any(o.typeurl(), o.value());
    }
    return grpc::Status(static_cast<grpc::StatusCode>(e.code()), e.message(), details);
  }

  std::mutex mu_;
  std::condition_variable calledCv_;
  std::set<std::string> called_;  // sessions whose services the node has called
  std::map<std::string, std::shared_ptr<grpc::Channel>> channels_;  // by session, while it lasts
  std::map<std::string, std::string> sessionOfBuild_;
  v1::State state_;
  std::string record_;
  craftmilld::Gateway gateway_;
  std::chrono::steady_clock::time_point start_;
};

int usage() {
  std::cerr << "usage: craftmilld [--state FILE] [--record FILE] [--addr ADDR...] [--tlscert F --tlskey F "
               "[--tlscacert F]] [--ready FILE] [--config FILE] [--debug] | --version\n";
  return 2;
}

}  // namespace

// The client's span exports arrive on the node's own connection.
class TraceReceiver final : public opentelemetry::proto::collector::trace::v1::TraceService::Service {
 public:
  explicit TraceReceiver(Node& node) : node_(node) {}
  grpc::Status Export(grpc::ServerContext* ctx,
                      const opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest* req,
                      opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse*) override {
    return node_.Begin("Export", ctx, *req);
  }

 private:
  Node& node_;
};

int main(int argc, char** argv) {
  std::string statePath, record, cert, key, ca, ready, config;
  std::vector<std::string> addrs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--state") statePath = next();
    else if (a == "--record") record = next();
    else if (a == "--addr") addrs.push_back(next());
    else if (a == "--tlscert") cert = next();
    else if (a == "--tlskey") key = next();
    else if (a == "--tlscacert") ca = next();
    else if (a == "--ready") ready = next();
    else if (a == "--config") config = next();
    else if (a == "--debug") continue;
    // Builders ask for the entitlements a build may then request; this daemon grants none itself.
    else if (a == "--allow-insecure-entitlement") next();
    else if (a.starts_with("--allow-insecure-entitlement=")) continue;
    else if (a == "--version") {
      std::cout << "craftmilld github.com/tavro/craftmill v0.13.2 5e1b3f0\n";
      return 0;
    } else return usage();
  }
  if (!config.empty() && ::access(config.c_str(), R_OK) != 0) {
    std::cerr << "craftmilld: reading " << config << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  if (addrs.empty()) {
    // As in a build engine image: the socket its command-line tool dials by default.
    ::mkdir("/run/craftmilld", 0711);
    addrs.push_back("unix:///run/craftmilld/craftmilld.sock");
  }
  v1::State state;
  if (!statePath.empty()) {
    auto st = google::protobuf::util::JsonStringToMessage(readFile(statePath), &state);
    if (!st.ok()) {
      std::cerr << "craftmilld: reading " << statePath << ": " << st.ToString() << "\n";
      return 1;
    }
  }
  workDir work("craftmilld-gateway");
  if (work.path.empty()) {
    std::cerr << "craftmilld: cannot make a work folder\n";
    return 1;
  }
  Node node(std::move(state), record, work.path);
  grpc::ServerBuilder b;
  std::vector<std::unique_ptr<int>> ports;
  std::vector<std::string> shown;
  for (const auto& addr : addrs) {
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    std::string listen;
    if (addr.rfind("npipe:", 0) == 0) {
      auto path = norvak::platform::PipeSocketPath(addr);
      if (!path.ok()) {
        std::cerr << "craftmilld: " << path.error().Message() << "\n";
        return 1;
      }
      ::unlink(path->c_str());  // a socket left by an earlier run
      listen = "unix:" + *path;
    } else if (addr.rfind("unix://", 0) == 0) {
      listen = "unix:" + addr.substr(7);
      ::unlink(addr.substr(7).c_str());
    } else if (addr.rfind("tcp://", 0) == 0) {
      listen = addr.substr(6);
      if (!cert.empty()) {
        grpc::SslServerCredentialsOptions o(ca.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                                       : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
        o.pem_root_certs = ca.empty() ? "" : readFile(ca);
        o.pem_key_cert_pairs.push_back({readFile(key), readFile(cert)});
        creds = grpc::SslServerCredentials(o);
      }
    } else {
      std::cerr << "craftmilld: unsupported address " << addr << "\n";
      return 1;
    }
    ports.push_back(std::make_unique<int>(0));
    b.AddListeningPort(listen, creds, ports.back().get());
    shown.push_back(listen);
  }
  b.RegisterService(&node);
  b.RegisterService(&node.gateway());
  TraceReceiver traces(node);
  b.RegisterService(&traces);
  auto server = b.BuildAndStart();
  if (!server) {
    std::cerr << "craftmilld: cannot serve\n";
    return 1;
  }
  if (!ready.empty()) {
    std::string lines;
    for (size_t i = 0; i < addrs.size(); ++i) {
      std::string bound = addrs[i];
      if (bound.rfind("tcp://", 0) == 0) {
        bound = "tcp://" + shown[i].substr(0, shown[i].rfind(':') + 1) + std::to_string(*ports[i]);
      }
      lines += addrs[i] + " " + bound + "\n";
    }
    std::string tmp = ready + ".tmp";
    std::ofstream(tmp) << lines;
    ::rename(tmp.c_str(), ready.c_str());
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
