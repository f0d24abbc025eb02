// The end of a process run through the gateway as an error: its exit code and the error it came
// with, which crosses the wire as an ExitMessage detail of the call's status.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "buildengine/frontend/gateway/pb/gateway.pb.h"

namespace norvak::buildengine::frontend::gateway::pb {

using tavro::craftmill::v1::frontend::ExitMessage;

// The exit code that stands for a missing exit status.
inline constexpr uint32_t UnknownExitStatus = 255;

// The type URL under which an ExitMessage travels as a typed detail, in its JSON form.
inline constexpr const char* kExitMessageTypeURL = "github.com/tavro/craftmill/gatewayapi.ExitMessage+json";

struct ExitError : base::ErrorImpl {
  uint32_t ExitCode = 0;
  base::Error Err;

  ExitError(uint32_t code, base::Error err) : ExitCode(code), Err(std::move(err)) {}
  // The wrapped error's text, or "exit code: N" without one.
  std::string Message() const override;
  base::Error Unwrap() const override { return Err; }
  // The detail that carries the exit code (not the wrapped error) across the wire.
  ExitMessage ToProto() const;
};

base::Error NewExitError(uint32_t code, base::Error err);

// A new exit error with the message's code around err (the message's own status is not used).
base::Error WrapError(const ExitMessage& msg, base::Error err);

// Registers ExitMessage under kExitMessageTypeURL (once; later calls do nothing).
base::Error RegisterExitMessage();

}  // namespace norvak::buildengine::frontend::gateway::pb
