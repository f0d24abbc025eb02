// Error bodies of failed registry answers: the first byte picks the status (400 + its value),
// the second the content type, the rest is the body.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "registry/client/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  if (size < 2) return 0;
  static const char* kTypes[] = {"", "application/json", "application/json; charset=utf-8", "text/html",
                                 "application/vnd.api+json", "application/json;;"};
  auto r = std::make_shared<httpclient::Response>();
  r->StatusCode = 400 + data[0] % 130;
  r->Status = std::to_string(r->StatusCode) + " Whatever";
  if (auto t = kTypes[data[1] % 6]; *t) r->Header.Set("Content-Type", t);
  if (data[1] & 0x80) r->Header.Add("WWW-Authenticate", R"(Bearer realm="r",error="insufficient_scope")");
  r->Body = httpclient::StringBody(std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
  auto err = registry::client::HandleErrorResponse(r);
  // Every failed answer is an error with a text.
  if (!err || err.Message().empty()) std::abort();
  return 0;
}
