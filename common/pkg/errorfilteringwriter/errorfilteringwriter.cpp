#include "common/pkg/errorfilteringwriter/errorfilteringwriter.h"

namespace norvak::errorfilteringwriter {
namespace {

class errorFilteringWriter : public ErrorFilteringWriter {
 public:
  errorFilteringWriter(std::shared_ptr<logger::Writer> writer, std::function<base::Error(std::string_view)> filterError)
      : writer(std::move(writer)), filterError(std::move(filterError)) {}

  base::Partial<size_t> Write(std::string_view p) override {
    std::shared_ptr<logger::Writer> to;
    {
      std::lock_guard lock(m);
      if (filterError) {
        if (base::Error err = filterError(p)) errors = base::Join({errors, err});
      }
      to = writer;
    }
    if (!to) return {0, base::ErrClosed};
    return to->Write(p);
  }
  base::Error Close() override {
    std::lock_guard lock(m);
    writer.reset();  // the last reference: the logger's line task ends
    return {};
  }
  std::string Error() override {
    std::lock_guard lock(m);
    return errors ? errors.Message() : "";
  }

 private:
  std::mutex m;
  std::shared_ptr<logger::Writer> writer;
  base::Error errors;
  std::function<base::Error(std::string_view)> filterError;
};

}  // namespace

base::Error FilterLogLevelErrors(std::string_view chunk) {
  size_t at = chunk.find("[F]");
  if (at == std::string_view::npos) at = chunk.find("[E]");
  if (at == std::string_view::npos) return {};
  return base::Error::New(std::string(chunk.substr(at + 3)));
}

std::shared_ptr<ErrorFilteringWriter> New(std::shared_ptr<logger::Writer> writer,
                                          std::function<base::Error(std::string_view)> filterError) {
  return std::make_shared<errorFilteringWriter>(std::move(writer), std::move(filterError));
}

}  // namespace norvak::errorfilteringwriter
