// A loopback stand-in of the object storage service that bundles are uploaded to: it takes
// path-style PUTs ("/<bucket>/<key>") and keeps, per request, the bucket, the key, the
// canned access-control list header, whether the request was signed, and the body's SHA-256.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace norvak::standins::s3 {

struct Put {
  std::string bucket;
  std::string key;
  std::string acl;            // the "x-amz-acl" header
  std::string authorization;  // empty for an anonymous put
  std::string sha256;         // lower-case hex of the body
  size_t size = 0;
};

struct Options {
  std::string address = "127.0.0.1:0";
  // Answer every put 403 Access Denied (after recording it).
  bool refuse = false;
  // Appended one JSON line per put when not empty.
  std::string recordFile;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  virtual ~Server() = default;
  // "http://127.0.0.1:<port>".
  virtual std::string URL() const = 0;
  virtual std::vector<Put> Puts() const = 0;
  virtual void Close() = 0;
};

std::string SHA256Hex(std::string_view data);

}  // namespace norvak::standins::s3
