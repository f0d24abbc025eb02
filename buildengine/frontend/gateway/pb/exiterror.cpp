#include "buildengine/frontend/gateway/pb/exiterror.h"

#include "base/format.h"
#include "buildengine/util/typeurl/typeurl.h"

namespace norvak::buildengine::frontend::gateway::pb {

std::string ExitError::Message() const {
  if (Err) return Err.Message();
  return base::Sprintf("exit code: %d", ExitCode);
}

ExitMessage ExitError::ToProto() const {
  ExitMessage msg;
  msg.set_code(ExitCode);
  return msg;
}

base::Error NewExitError(uint32_t code, base::Error err) {
  return base::Error(std::make_shared<ExitError>(code, std::move(err)));
}

base::Error WrapError(const ExitMessage& msg, base::Error err) { return NewExitError(msg.code(), std::move(err)); }

base::Error RegisterExitMessage() { return util::typeurl::Register(ExitMessage::descriptor(), kExitMessageTypeURL); }

namespace {

// At start-up, so that the error conversion finds the type by its URL before any call.
[[maybe_unused]] const bool kRegistered = [] {
  RegisterExitMessage().IgnoreError();  // the first registration of a fixed pair cannot clash
  return true;
}();

}  // namespace

}  // namespace norvak::buildengine::frontend::gateway::pb
