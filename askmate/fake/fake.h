// The canned answer that stands in for the assistant service in automated runs (--fake): one
// fixed Markdown answer, streamed twice in the service's line format, so that everything after
// the stream runs as usual.
#pragma once

#include <memory>

#include "askmate/common/client.h"
#include "askmate/config/config.h"

namespace norvak::askmate::fake {

// Its first line marks the answer for CI; the run command publishes host port 6380 to 6379.
extern const std::string_view kAnswer;

class Client : public common::AskClient {
 public:
  explicit Client(config::Config configuration) : configuration_(std::move(configuration)) {}
  // No identifiers; the stream is the whole answer in memory. The request is not looked at.
  base::Result<common::Answer> Ask(const base::Context& ctx, const common::QuillonConfig& cfg,
                                   const common::StatusFunc& status) override;

 private:
  config::Config configuration_;
};

}  // namespace norvak::askmate::fake
