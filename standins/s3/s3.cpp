/*
 * Accepts path-style PUT uploads over loopback HTTP and remembers what each one carried. Start
 * opens the listener and hands it to the server class, whose constructor registers the routes and
 * runs the serving loop on a task of its own. Each upload goes through put, which adds an entry to
 * puts_ and, if asked, a line to the record file. The mutex guards both, since Puts may be called
 * from another thread while uploads arrive.
 */
#include "standins/s3/s3.h"

#include <openssl/evp.h>

#include <fstream>

#include "base/json.h"
#include "base/json_any.h"
#include "base/task.h"
#include "common/pkg/ipc/server.h"
#include "platform/conn.h"

namespace norvak::standins::s3 {
namespace {

class server final : public Server {
 public:
  server(Options o, std::unique_ptr<netconn::SocketListener> l) : o_(std::move(o)), listener_(std::move(l)) {
    url_ = "http://" + listener_->Address();
    srv_ = ipc::NewServer("S3", "standin");
    // This interceptor returns the next handler unchanged, so unsigned requests reach put as well.
    const std::vector<ipc::InterceptorFunc> any{[](ipc::HandlerFunc next) { return next; }};
    // A key of up to six segments: "incoming/3/<uuid>/<date>.zip" needs four.
    std::string pattern = "/:bucket";
    std::vector<ipc::Route> routes;
    // The pattern grows by one segment a round, from "/:bucket/:k1" to
    // "/:bucket/:k1/:k2/:k3/:k4/:k5/:k6", and each length gets its own route.
    for (int depth = 1; depth <= 6; depth++) {
      pattern += "/:k" + std::to_string(depth);
      routes.push_back({ipc::Method::PUT, pattern, [this](ipc::Session& s) { return put(s); }, any});
    }
    srv_->RegisterRoutes(routes);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    task_ = std::make_unique<base::Task>("s3 stand-in", [this, ctx = ctx] {
      // It ends at Close; a failure before shows in the uploads it never took.
      srv_->Run(ctx, *listener_).IgnoreError();
    });
  }
  // The task uses this object's members, so it must be joined before they are destroyed.
  ~server() override { Close(); }

  std::string URL() const override { return url_; }
  std::vector<Put> Puts() const override {
    std::lock_guard lock(m_);
    return puts_;
  }
  void Close() override {
    // A null task_ means already closed, which lets the destructor call this again after an
    // explicit Close. Cancelling must precede Join, which otherwise waits on a loop nobody told to
    // end.
    if (!task_) return;
    cancel_();
    task_->Join();
    task_.reset();
  }

 private:
  base::Error put(ipc::Session& s) {
    auto& c = s.Context();
    Put p;
    p.bucket = s.Param("bucket");
    std::string path = c.RequestURI();
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    // Skips the bucket and the slashes around it: for "/b/in/x.zip" the bucket has 1 character, so
    // the key starts at 3 and is "in/x.zip". The min keeps substr from throwing on a shorter path.
    p.key = path.substr(std::min(path.size(), p.bucket.size() + 2));
    p.acl = c.RequestHeader().Get("x-amz-acl");
    p.authorization = c.RequestHeader().Get("Authorization");
    p.sha256 = SHA256Hex(c.Body());
    p.size = c.Body().size();
    {
      // Holding the lock over the file write too keeps the lines whole and in the order of puts_.
      std::lock_guard lock(m_);
      puts_.push_back(p);
      if (!o_.recordFile.empty()) {
        base::json::Any line{{"bucket", p.bucket}, {"key", p.key},           {"acl", p.acl},
                             {"signed", !p.authorization.empty()}, {"sha256", p.sha256}, {"size", static_cast<int64_t>(p.size)}};
        if (auto text = base::json::Marshal(line); text.ok()) std::ofstream(o_.recordFile, std::ios::app) << *text << "\n";
      }
    }
    if (o_.refuse) return s.Forbidden(base::Error::New("Access Denied"));
    return s.OK();
  }

  Options o_;
  std::unique_ptr<netconn::SocketListener> listener_;
  std::string url_;
  std::unique_ptr<ipc::Server> srv_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::Task> task_;
  mutable std::mutex m_;
  std::vector<Put> puts_;
};

}  // namespace

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; i++) {
    // High half of the byte first: 0xAF gives 10, then 15, so "af". A digest of 32 bytes becomes
    // 64 characters.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto l = platform::ListenTCP(options.address);
  if (!l.ok()) return l.error();
  return std::unique_ptr<Server>(new server(std::move(options), std::move(*l)));
}

}  // namespace norvak::standins::s3
