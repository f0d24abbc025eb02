#include "common/cmd/corehost/internal/systemproxy/negotiate.h"

#include <gssapi/gssapi.h>

#include <string>
#include <vector>

#include "base/dynlib.h"
#include "base/format.h"
#include "base/strings.h"

namespace norvak::corehost::systemproxy {
namespace {

// SPNEGO, which Negotiate names (RFC 4559): it carries Kerberos here.
gss_OID_desc kSPNEGO = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

// The GSSAPI library, with the Kerberos libraries beneath it, is loaded by the first Negotiate
// rather than by every start of the program: few proxies ask for it, and the loader spent a
// third of a millisecond of each start on those seven libraries. Loaded once, never unloaded.
struct gssLibrary {
  decltype(&::gss_display_status) displayStatus = nullptr;
  decltype(&::gss_release_buffer) releaseBuffer = nullptr;
  decltype(&::gss_release_name) releaseName = nullptr;
  decltype(&::gss_delete_sec_context) deleteSecContext = nullptr;
  decltype(&::gss_import_name) importName = nullptr;
  decltype(&::gss_init_sec_context) initSecContext = nullptr;
  gss_OID hostBasedService = GSS_C_NO_OID;  // the library's GSS_C_NT_HOSTBASED_SERVICE
  std::string error;                        // why it cannot be used; empty when it can
};

gssLibrary loadGSS() {
  gssLibrary g;
  auto lib = base::DynamicLibrary::Open("libgssapi_krb5.so.2");
  if (!lib.ok()) {
    g.error = lib.error().Message();
    return g;
  }
  gss_OID* service = nullptr;
  for (const base::Error& err :
       {lib->Find(g.displayStatus, "gss_display_status"), lib->Find(g.releaseBuffer, "gss_release_buffer"),
        lib->Find(g.releaseName, "gss_release_name"), lib->Find(g.deleteSecContext, "gss_delete_sec_context"),
        lib->Find(g.importName, "gss_import_name"), lib->Find(g.initSecContext, "gss_init_sec_context"),
        lib->Find(service, "GSS_C_NT_HOSTBASED_SERVICE")}) {
    if (err && g.error.empty()) g.error = err.Message();
  }
  if (service != nullptr) g.hostBasedService = *service;
  return g;
}

const gssLibrary& gss() {
  static const gssLibrary g = loadGSS();
  return g;
}

std::string statusText(OM_uint32 status, int type, gss_OID mech) {
  std::string out;
  OM_uint32 ctx = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc msg = GSS_C_EMPTY_BUFFER;
    if (gss().displayStatus(&minor, status, type, mech, &ctx, &msg) != GSS_S_COMPLETE) break;
    if (!out.empty()) out += "; ";
    std::string_view text(static_cast<const char*>(msg.value), msg.length);
    // Some mechanisms count the terminating zero in the length.
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    out.append(text);
    gss().releaseBuffer(&minor, &msg);
  } while (ctx != 0);
  return out;
}

base::Error gssError(std::string_view what, OM_uint32 major, OM_uint32 minor) {
  std::string text = statusText(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
  if (minor != 0) text += ": " + statusText(minor, GSS_C_MECH_CODE, &kSPNEGO);
  return base::Errorf("%s: %s", what, text);
}

}  // namespace

struct negotiateClient::state {
  gss_name_t target = GSS_C_NO_NAME;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  ~state() {
    OM_uint32 minor = 0;
    if (ctx != GSS_C_NO_CONTEXT) gss().deleteSecContext(&minor, &ctx, GSS_C_NO_BUFFER);
    if (target != GSS_C_NO_NAME) gss().releaseName(&minor, &target);
  }
};

negotiateClient::negotiateClient(std::string host) : host_(std::move(host)), s_(std::make_unique<state>()) {}
negotiateClient::~negotiateClient() = default;

base::Result<std::string> negotiateClient::step(std::string_view serverToken) {
  const gssLibrary& g = gss();
  if (!g.error.empty()) return base::Errorf("Negotiate authentication to %s: %s", host_, g.error);
  OM_uint32 major = 0, minor = 0;
  if (s_->target == GSS_C_NO_NAME) {
    std::string service = "HTTP@" + host_;
    gss_buffer_desc name{service.size(), service.data()};
    major = g.importName(&minor, &name, g.hostBasedService, &s_->target);
    if (GSS_ERROR(major)) return gssError("naming the proxy's service " + service, major, minor);
  }
  std::string in;
  if (!serverToken.empty()) {
    auto decoded = base::Base64Decode(serverToken);
    if (!decoded.ok()) return base::Errorf("decoding the proxy's Negotiate token: %w", decoded.error());
    in = std::move(*decoded);
  }
  gss_buffer_desc input{in.size(), in.data()};
  gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
  major = g.initSecContext(&minor, GSS_C_NO_CREDENTIAL, &s_->ctx, s_->target, &kSPNEGO, 0, GSS_C_INDEFINITE,
                               GSS_C_NO_CHANNEL_BINDINGS, in.empty() ? GSS_C_NO_BUFFER : &input, nullptr, &output,
                               nullptr, nullptr);
  std::string token(static_cast<const char*>(output.value), output.length);
  OM_uint32 ignored = 0;
  g.releaseBuffer(&ignored, &output);
  if (GSS_ERROR(major)) return gssError("Negotiate authentication to " + host_, major, minor);
  return base::Base64Encode(token);
}

}  // namespace norvak::corehost::systemproxy
