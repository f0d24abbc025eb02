/*
 * Builds the connection to a node and owns it for the life of a Client. New folds a list of
 * options into channel arguments, credentials, a dialer and interceptors, then opens one gRPC
 * channel that the control client, the content client and the trace exporter all use. Where a
 * dialer applies, from the caller or from the address, the channel goes to a local bridge and the
 * bridge does the dialing. Call hooks run as an interceptor on that channel and can end a call
 * before it is sent. Close lets go of the bridge, control client and channel, after which the
 * accessors return null.
 */
#include "buildengine/client/client.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <grpcpp/grpcpp.h>

#include "base/file.h"
#include "base/format.h"
#include "base/url.h"
#include "buildengine/client/connhelper/connhelper.h"
#include "buildengine/client/dialbridge.h"
#include "buildengine/client/grpchijack.h"
#include "buildengine/util/grpccall/grpccall.h"
#include "buildengine/util/grpcerrors/grpcerrors.h"
#include "buildengine/util/tracing/otlptracegrpc.h"
#include "platform/pipe.h"

namespace norvak::buildengine::client {

using util::grpccall::callContext;

namespace control = api::services::control;
namespace grpcerrors = util::grpcerrors;

namespace {

// The system's roots, as the TLS library of this machine keeps them.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// The number of certificates in PEM text.
int countCertificates(const std::string& pem) {
  // The BIO reads the string's own memory without copying it, so pem has to outlive the loop.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int n = 0;
  // Stops at the end of the text or at the first certificate that does not parse, so the result
  // counts the readable ones before that point. Each certificate is freed at once, as only the
  // number matters.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  BIO_free(bio);
  return n;
}

// Whether the key is a private key in PEM that belongs to the certificate.
bool keyPairMatches(const std::string& certPEM, const std::string& keyPEM) {
  BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  // Only the first certificate in the text is compared, so a chain file must begin with the one
  // the key belongs to. A BIO, certificate or key that could not be made is null and gives false,
  // and the frees below check each pointer for the same reason.
  const bool ok = cert && key && X509_check_private_key(cert, key) == 1;
  if (key) EVP_PKEY_free(key);
  if (cert) X509_free(cert);
  if (kb) BIO_free(kb);
  if (cb) BIO_free(cb);
  return ok;
}

// The name travels beside the credentials because gRPC takes it as a channel argument, which New
// sets.
struct tlsConfig {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  std::string serverName;
};

// Collects the roots from the system and from the caller's file into one PEM text, and adds a
// client certificate if one was named. Files are read and checked here, so a wrong path or a
// mismatched key fails New with a clear message and not a later call with a handshake error.
base::Result<tlsConfig> loadCredentials(const withCredentials& opts) {
  grpc::SslCredentialsOptions ssl;
  if (opts.caCertSystem) {
    // A pool that cannot be read stays empty, as a missing system pool does.
    if (auto roots = base::ReadFile(kSystemRoots); roots.ok()) ssl.pem_root_certs = *roots;
  }
  if (!opts.caCert.empty()) {
    auto ca = base::ReadFile(opts.caCert);
    if (!ca.ok()) return base::Wrap(ca.error(), "could not read ca certificate");
    if (countCertificates(*ca) == 0) return base::Error::New("failed to append ca certs");
    // Without the line break, the END line of the last system certificate and the BEGIN line of
    // the caller's would run together and neither could be parsed.
    if (!ssl.pem_root_certs.empty() && ssl.pem_root_certs.back() != '\n') ssl.pem_root_certs += '\n';
    ssl.pem_root_certs += *ca;
  }
  // Naming either file requires both: with only a certificate given, the key's path is empty, and
  // reading it fails.
  if (!opts.cert.empty() || !opts.key.empty()) {
    auto cert = base::ReadFile(opts.cert);
    if (!cert.ok()) return base::Wrap(cert.error(), "could not read certificate/key");
    auto key = base::ReadFile(opts.key);
    if (!key.ok()) return base::Wrap(key.error(), "could not read certificate/key");
    if (!keyPairMatches(*cert, *key)) {
      return base::Wrap(base::Error::New("tls: private key does not match public key"),
                        "could not read certificate/key");
    }
    ssl.pem_cert_chain = *cert;
    ssl.pem_private_key = *key;
  }
  return tlsConfig{grpc::SslCredentials(ssl), opts.serverName};
}

// Has three outcomes: an error when the lookup fails, an empty optional when the address needs no
// helper, and otherwise the helper's dialer.
base::Result<std::optional<ContextDialer>> resolveDialer(const std::string& address) {
  auto helper = connhelper::GetConnectionHelper(address);
  if (!helper.ok()) return helper.error();
  if (!*helper) return std::optional<ContextDialer>();
  return std::optional<ContextDialer>((*helper)->ContextDialer);
}

// What gRPC dials for an address it resolves itself. A named pipe is a Unix socket of the pipe
// folder on this machine; gRPC reads "unix://" followed by an absolute path, as Unix addresses
// are written.
base::Result<std::string> grpcTarget(const std::string& address, const base::URL& u) {
  if (u.Scheme == "tcp") return u.Host;
  if (u.Scheme == "npipe") {
    auto path = platform::PipeSocketPath(address);
    if (!path.ok()) return path.error();
    return "unix:" + *path;
  }
  return address;
}

// Runs the connection's call hooks when a call sends its metadata. A hook's failure takes the
// call over before it reaches the wire: nothing is sent, no message arrives, and the call's
// status carries the hook's error.
class callHookInterceptor final : public grpc::experimental::Interceptor {
 public:
  callHookInterceptor(std::shared_ptr<const std::vector<CallHook>> hooks, grpc::experimental::ClientRpcInfo* info)
      : hooks_(std::move(hooks)), info_(info) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    using Point = grpc::experimental::InterceptionHookPoints;
    bool takeOver = false;
    if (m->QueryInterceptionHookPoint(Point::PRE_SEND_INITIAL_METADATA)) {
      base::Context ctx = base::Context::Background();
      base::CancelFunc stop = [] {};
      const auto deadline = info_->client_context()->deadline();
      // The largest time point is how gRPC reports a call without a deadline; the hooks then run
      // under a plain background context.
      if (deadline != std::chrono::system_clock::time_point::max()) {
        // The time left is shared by all hooks. With a deadline 5 seconds away, a first hook that
        // takes 3 leaves 2 for the rest.
        std::tie(ctx, stop) = base::WithTimeout(ctx, std::chrono::duration_cast<base::Duration>(
                                                         deadline - std::chrono::system_clock::now()));
      }
      // Hooks run in the order they were added and receive the call's own metadata. The first
      // error stops the ones after it.
      for (const auto& hook : *hooks_) {
        if (auto err = hook(ctx, *m->GetSendInitialMetadata())) {
          failure_ = err.Message();
          takeOver = true;
          break;
        }
      }
      stop();
    }
    // Tests the stored failure and not takeOver, because the receiving points come in a later run
    // of this method than the one in which the hook failed.
    if (failure_) {
      if (m->QueryInterceptionHookPoint(Point::PRE_SEND_MESSAGE)) m->FailHijackedSendMessage();
      if (m->QueryInterceptionHookPoint(Point::PRE_RECV_MESSAGE)) m->FailHijackedRecvMessage();
      if (m->QueryInterceptionHookPoint(Point::PRE_RECV_STATUS)) {
        *m->GetRecvStatus() = grpc::Status(grpc::StatusCode::UNKNOWN, *failure_);
      }
    }
    if (takeOver) {
      // A call may be hijacked only once, and gRPC then runs this interceptor again for the
      // receiving side. That is why takeOver is local to one run, while failure_ lasts as long as
      // the call.
      m->Hijack();
    } else {
      m->Proceed();
    }
  }

 private:
  std::shared_ptr<const std::vector<CallHook>> hooks_;
  grpc::experimental::ClientRpcInfo* info_;
  std::optional<std::string> failure_;
};

class callHookFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit callHookFactory(std::shared_ptr<const std::vector<CallHook>> hooks) : hooks_(std::move(hooks)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    // gRPC owns the returned object and asks for a new one per call, so one call's failure_ cannot
    // leak into another. The list of hooks is shared by them all.
    return new callHookInterceptor(hooks_, info);
  }

 private:
  std::shared_ptr<const std::vector<CallHook>> hooks_;
};

}  // namespace

namespace {
// Leaves cert and key empty, which New reads as "not set", so this option can be joined with
// WithCredentials.
ClientOptPtr serverConfig(std::string serverName, std::string caCert, bool system) {
  auto o = std::make_shared<withCredentials>();
  o->serverName = std::move(serverName);
  o->caCert = std::move(caCert);
  o->caCertSystem = system;
  return o;
}
}  // namespace

ClientOptPtr WithServerConfig(std::string serverName, std::string caCert) {
  return serverConfig(std::move(serverName), std::move(caCert), false);
}

ClientOptPtr WithServerConfigSystem(std::string serverName, std::string caCert) {
  return serverConfig(std::move(serverName), std::move(caCert), true);
}

// Carries the client's own certificate only. The server name and roots come from the server
// options, and New merges them in whichever order they are given.
ClientOptPtr WithCredentials(std::string cert, std::string key) {
  auto o = std::make_shared<withCredentials>();
  o->cert = std::move(cert);
  o->key = std::move(key);
  return o;
}

ClientOptPtr WithContextDialer(ContextDialer dialer) {
  auto o = std::make_shared<withDialer>();
  o->dialer = std::move(dialer);
  return o;
}

ClientOptPtr WithSessionDialer(SessionDialer dialer) {
  auto o = std::make_shared<withSessionDialer>();
  o->dialer = std::move(dialer);
  return o;
}

ClientOptPtr WithGRPCDialOption(GRPCDialOption opt) {
  auto o = std::make_shared<withGRPCDialOption>();
  o->opt = std::move(opt);
  return o;
}

ClientOptPtr WithCallHook(CallHook hook) {
  auto o = std::make_shared<withCallHook>();
  o->hook = std::move(hook);
  return o;
}

ClientOptPtr WithTracerProvider(telemetry::TracerProvider provider) {
  auto o = std::make_shared<withTracer>();
  o->provider = std::move(provider);
  return o;
}

// The pointer is not owned. The delegate must still be alive when New runs, as New hands it the
// exporter.
ClientOptPtr WithTracerDelegate(TracerDelegate* delegate) {
  auto o = std::make_shared<withTracerDelegate>();
  o->delegate = delegate;
  return o;
}

namespace {

// The node receives this process's spans on the connection of its control API. Nothing here
// can fail the client: a node without a trace service only fails the exports.
void setupDelegatedTracing(const base::Context& ctx, TracerDelegate& delegate, const std::shared_ptr<grpc::Channel>& conn) {
  auto exporter = util::tracing::otlptracegrpc::NewExporter(ctx, util::tracing::otlptracegrpc::NewClient(conn));
  if (!exporter.ok()) return;
  delegate.SetSpanExporter(ctx, *exporter).IgnoreError();
}

}  // namespace

// Works in a fixed order: merge the options, load credentials, choose a dialer, work out target
// and authority, then open the channel and build the clients on it. Any failure before the channel
// returns an error and leaves nothing open. A channel connects lazily, so success here does not
// show that the node is reachable; Wait does that.
base::Result<std::unique_ptr<Client>> New(const base::Context& ctx, const std::string& address,
                                          const std::vector<ClientOptPtr>& opts) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  args.SetMaxSendMessageSize(kMaxMessageSize);

  std::optional<withCredentials> creds;
  std::optional<ContextDialer> dialer;
  SessionDialer sessionDialer;
  std::vector<GRPCDialOption> extra;
  auto hooks = std::make_shared<std::vector<CallHook>>();
  std::optional<telemetry::TracerProvider> tracer;
  TracerDelegate* delegate = nullptr;
  for (const auto& o : opts) {
    if (auto* c = dynamic_cast<const withCredentials*>(o.get())) {
      // Several credential options merge field by field, and an empty field never erases an
      // earlier value. A server option with a name and CA file plus a client option with
      // certificate and key therefore give one complete set. The system flag can only be turned
      // on.
      if (!creds) creds.emplace();
      if (!c->serverName.empty()) creds->serverName = c->serverName;
      if (!c->caCert.empty()) creds->caCert = c->caCert;
      if (!c->cert.empty()) creds->cert = c->cert;
      if (!c->key.empty()) creds->key = c->key;
      creds->caCertSystem = creds->caCertSystem || c->caCertSystem;
    } else if (auto* d = dynamic_cast<const withDialer*>(o.get())) {
      dialer = d->dialer;  // the framework keeps the last dialer
    } else if (auto* s = dynamic_cast<const withSessionDialer*>(o.get())) {
      sessionDialer = s->dialer;
    } else if (auto* g = dynamic_cast<const withGRPCDialOption*>(o.get())) {
      extra.push_back(g->opt);
    } else if (auto* h = dynamic_cast<const withCallHook*>(o.get())) {
      hooks->push_back(h->hook);
    } else if (auto* t = dynamic_cast<const withTracer*>(o.get())) {
      tracer = t->provider;  // an empty provider too: the caller chose it
    } else if (auto* td = dynamic_cast<const withTracerDelegate*>(o.get())) {
      delegate = td->delegate;
    }
  }
  // Without a provider of the caller's, calls are traced when New runs inside a trace.
  if (!tracer && telemetry::SpanContextFromContext(ctx).IsValid()) {
    tracer = telemetry::TracerProviderOf(telemetry::SpanFromContext(ctx));
  }

  std::shared_ptr<grpc::ChannelCredentials> transport = grpc::InsecureChannelCredentials();
  if (creds) {
    auto tls = loadCredentials(*creds);
    if (!tls.ok()) return tls.error();
    transport = tls->creds;
    // The server's certificate is checked against this name in place of the target's, which
    // matters when the target is a bridge or a bare IP address.
    if (!tls->serverName.empty()) args.SetSslTargetNameOverride(tls->serverName);
  }

  // A dialer from the caller wins, and the address is then not looked up for a helper at all.
  if (!dialer) {
    auto helper = resolveDialer(address);
    if (!helper.ok()) return helper.error();
    dialer = *helper;
  }

  const std::string addr = address.empty() ? kDefaultAddress : address;
  auto u = base::ParseURL(addr);
  if (!u.ok()) return u.error();

  // A configured server name takes precedence over the URL's host, so that the authority agrees
  // with the name used for TLS.
  const std::string authority = (creds && !creds->serverName.empty()) ? creds->serverName : u->Host;
  auto target = grpcTarget(addr, *u);
  if (!target.ok()) return target.error();
  // gRPC takes no empty authority: it then names the target's own, as an empty one would.
  if (!authority.empty()) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, authority);
  // Run after the arguments above are set, so a caller's option can replace the message limits,
  // the server name or the authority.
  for (const auto& e : extra) e(args);

  std::unique_ptr<Client> c(new Client());
  std::string dialTarget = *target;
  if (dialer) {
    auto bridge = dialBridge::Start(*dialer, *target);
    if (!bridge.ok()) {
      return base::Wrap(bridge.error(), base::Sprintf("failed to dial %q . make sure craftmilld is running", *target));
    }
    // gRPC now connects to the bridge, while error messages go on naming the original target,
    // which is the one the user knows.
    dialTarget = (*bridge)->Target();
    // Owned by the client from here on, so a later early return destroys the client and closes the
    // bridge with it.
    c->bridge_ = std::move(*bridge);
  }
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> factories;
  // Tracing is listed before the hooks and so sees each outgoing call first, including one that a
  // hook then ends.
  if (tracer) factories.push_back(util::tracing::ClientStatsHandler({*tracer}));
  if (!hooks->empty()) factories.push_back(std::make_unique<callHookFactory>(std::move(hooks)));
  if (factories.empty()) {
    c->conn_ = grpc::CreateCustomChannel(dialTarget, transport, args);
  } else {
    c->conn_ = grpc::experimental::CreateCustomChannelWithInterceptors(dialTarget, transport, args, std::move(factories));
  }
  if (!c->conn_) {
    return base::Errorf("failed to dial %q . make sure craftmilld is running", *target);
  }
  c->control_ = control::NewControlClient(c->conn_);
  c->sessionDialer_ = std::move(sessionDialer);
  if (delegate) setupDelegatedTracing(ctx, *delegate, c->conn_);
  return c;
}

Client::~Client() { Close().IgnoreError(); }  // closing has nothing to report

// The destructor calls this again after an explicit Close, so the bridge's Close must bear a
// second call. The resets are harmless to repeat.
base::Error Client::Close() {
  if (bridge_) bridge_->Close();
  control_.reset();
  conn_.reset();
  return {};
}

// Gives the caller a separate client on the shared channel, or null once the client is closed.
std::unique_ptr<control::ControlClient> Client::ControlClient() const {
  if (!conn_) return nullptr;
  return control::NewControlClient(conn_);
}

// Null after Close. A stub handed out before then holds its own reference to the channel, so the
// channel outlives the reset of conn_.
std::unique_ptr<containerd::services::content::v1::Content::Stub> Client::ContentClient() const {
  if (!conn_) return nullptr;
  return containerd::services::content::v1::Content::NewStub(conn_);
}

// Makes a control client for the dialer alone, so resetting control_ does not take it away.
session::Dialer Client::Dialer() const { return hijackDialer(std::shared_ptr<control::ControlClient>(ControlClient())); }

// Polls Info until the node answers, pausing a second between tries. Only UNAVAILABLE is worth
// another try; any other failure is returned at once, apart from UNIMPLEMENTED, which counts as an
// answer. There is no limit on the tries, so the context must carry one if the caller wants it.
base::Error Client::Wait(const base::Context& ctx) {
  for (;;) {
    auto info = Info(ctx);
    if (info.ok()) return {};
    switch (grpcerrors::Code(info.error())) {
      case grpc::StatusCode::UNIMPLEMENTED:
        return {};  // an engine too old for Info has answered all the same
      case grpc::StatusCode::UNAVAILABLE:
        break;
      default:
        return info.error();
    }
    // True means the context ended during the pause, and its cause is what the caller gets.
    if (ctx.WaitFor(std::chrono::seconds(1))) return ctx.Cause();
    // gRPC lengthens its own delay after each failed connection. Resetting it lets the next Info
    // try to connect at once and keeps the polling near one second.
    if (conn_) grpc::experimental::ChannelResetConnectionBackoff(conn_.get());
  }
}

}  // namespace norvak::buildengine::client
