// The progress of a long extension operation as small JSON events on the response of the
// request that started it, each flushed at once. The end of the response ends the operation.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvak::extensions::jsonstream {

// What the stream needs of an HTTP response.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(std::string_view key, std::string_view value) = 0;
  virtual void WriteHeader(int status) = 0;
  virtual base::Error Write(std::string_view data) = 0;
  virtual base::Error Flush() = 0;
};

// The progress sink of one operation.
class JsonStream {
 public:
  virtual ~JsonStream() = default;
  virtual void Send(const std::string& message) = 0;
  // err must be present.
  virtual void SendError(const base::Error& err) = 0;
};

// Sets the content type, answers 200 at once and returns the stream: from here on the
// request's status is 200 whatever follows.
std::unique_ptr<JsonStream> StartNew(std::shared_ptr<ResponseWriter> w);

}  // namespace norvak::extensions::jsonstream
