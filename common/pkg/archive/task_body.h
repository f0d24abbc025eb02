// A body whose bytes a task of its own writes into a pipe while the body is read. Closing the
// body makes the task's next write fail, and waits for the task to end.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/httpclient/pipe.h"

namespace norvak::archive {

class TaskBody : public httpclient::ReadCloser {
 public:
  // produce writes everything into the pipe; the reader sees its error after the bytes.
  using Producer = std::function<base::Error(httpclient::PipeWriter& out)>;
  // With a buffer, the task goes on writing while the reader is busy with what it read.
  explicit TaskBody(Producer produce, size_t buffer = 0) {
    auto [reader, writer] = buffer > 0 ? httpclient::BufferedPipe(buffer) : httpclient::Pipe();
    reader_ = std::move(reader);
    task_ = std::thread([produce = std::move(produce), writer = std::move(writer)] {
      writer->CloseWithError(produce(*writer));
    });
  }
  ~TaskBody() override {
    if (!closed_) Close().IgnoreError();  // nobody reads any more; the task must still end
  }
  base::Result<size_t> Read(char* buf, size_t n) override { return reader_->Read(buf, n); }
  base::Error Close() override {
    closed_ = true;
    base::Error err = reader_->Close();
    if (task_.joinable()) task_.join();
    return err;
  }

 private:
  httpclient::Body reader_;
  std::thread task_;
  bool closed_ = false;
};

}  // namespace norvak::archive
