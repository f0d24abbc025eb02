/*
 * Talks to a credential helper by running it once per verb. Store, Get, Erase and List prepare the
 * input and hand it to run, which obtains a Program from the caller's ProgramFunc, feeds it and
 * collects its output. If the run fails, the output is compared with the protocol's fixed phrases
 * to choose the error; if it succeeds, Get and List decode the output as JSON. Shell is the
 * Program that starts a real process.
 */
#include "cli/credentialhelper/credentialhelper.h"

#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::cli::credentialhelper {

namespace {

// The three answers a helper gives in words; each belongs to the error class its callers test.
template <typename Category>
struct kindError : base::ErrorImpl, Category {
  // The category base lets errdefs checks recognise the error by type, so the message can stay
  // exactly the protocol's phrase.
  explicit kindError(std::string_view m) : msg(m) {}
  std::string msg;
  std::string Message() const override { return msg; }
};
using errCredentialsNotFound = kindError<engineclient::errdefs::ErrNotFound>;
struct errCredentialsMissingServerURL : kindError<engineclient::errdefs::ErrInvalidParameter> {
  errCredentialsMissingServerURL() : kindError(errCredentialsMissingServerURLMessage) {}
};
struct errCredentialsMissingUsername : kindError<engineclient::errdefs::ErrInvalidParameter> {
  errCredentialsMissingUsername() : kindError(errCredentialsMissingUsernameMessage) {}
};

// The run's failure, or the protocol's own error when the answer is one of its words.
base::Error isValidCredsMessage(const base::Error& runErr, std::string_view answer) {
  // The comparison is exact, so the answer must arrive already trimmed.
  if (IsCredentialsMissingServerURLMessage(answer)) return NewErrCredentialsMissingServerURL();
  if (IsCredentialsMissingUsernameMessage(answer)) return NewErrCredentialsMissingUsername();
  return runErr;
}

// Runs one verb with the given input: the output, or the verb's formatted error.
base::Result<std::string> run(const ProgramFunc& program, std::string_view verb, std::string input,
                              std::string_view errFormat, bool notFoundIsKind) {
  auto cmd = program({std::string(verb)});
  cmd->Input(std::move(input));
  std::string out;
  // The phrases count only after a failed run. With a zero exit status the same text is returned
  // as ordinary output.
  if (auto err = cmd->Output(out)) {
    std::string answer(base::TrimSpace(out));
    // Returned without a prefix so its type survives for IsErrCredentialsNotFound. The error built
    // below keeps just the text of its cause.
    if (notFoundIsKind && IsErrCredentialsNotFoundMessage(answer)) return NewErrCredentialsNotFound();
    err = isValidCredsMessage(err, answer);
    // For "get" failing with "no credentials username" this reads: error getting credentials -
    // err: no credentials username, out: `no credentials username`.
    return base::Error::New(base::Sprintf(std::string(errFormat), err.Message(), answer));
  }
  return out;
}

}  // namespace

base::Error Shell::Output(std::string& out) {
  base::Command cmd(program_, args_);
  cmd.Stderr = base::Stdio::Inherit();
  cmd.Stdout = base::Stdio::Capture(&out);
  // The pipe has to be set up before Start, as the child receives its end when it is launched.
  auto in = cmd.StdinPipe();
  if (!in.ok()) return in.error();
  if (auto err = cmd.Start()) return err;
  // A helper may exit without reading its input; its status tells, not the broken pipe.
  (*in)->Write(input_).IgnoreError();
  (*in)->Close().IgnoreError();
  // The input is closed before waiting. A helper that reads to end of input would otherwise keep
  // running, and this wait with it.
  return cmd.Wait();
}

std::unique_ptr<Shell> createProgramCmdRedirectErr(std::string program, std::vector<std::string> args) {
  return std::make_unique<Shell>(std::move(program), std::move(args));
}

ProgramFunc NewShellProgramFunc(std::string program) {
  // The name is held by value, so the function can outlive its creator, and each call builds a
  // fresh Shell with its own input.
  return [program = std::move(program)](std::vector<std::string> args) -> std::unique_ptr<Program> {
    return createProgramCmdRedirectErr(program, std::move(args));
  };
}

base::Error NewErrCredentialsNotFound() {
  return base::Error(std::make_shared<errCredentialsNotFound>(errCredentialsNotFoundMessage));
}
base::Error NewErrCredentialsMissingServerURL() {
  return base::Error(std::make_shared<errCredentialsMissingServerURL>());
}
base::Error NewErrCredentialsMissingUsername() { return base::Error(std::make_shared<errCredentialsMissingUsername>()); }

bool IsErrCredentialsNotFound(const base::Error& err) { return base::As<errCredentialsNotFound>(err) != nullptr; }
bool IsErrCredentialsNotFoundMessage(std::string_view answer) { return answer == errCredentialsNotFoundMessage; }
bool IsCredentialsMissingServerURLMessage(std::string_view answer) {
  return answer == errCredentialsMissingServerURLMessage;
}
bool IsCredentialsMissingUsernameMessage(std::string_view answer) {
  return answer == errCredentialsMissingUsernameMessage;
}

base::Error Store(const ProgramFunc& program, const Credentials& creds) {
  auto line = base::json::Marshal(creds);
  if (!line.ok()) return line.error();
  // The request is one line of JSON ending in a newline. What the helper prints on success is
  // ignored.
  auto out = run(program, "store", *line + "\n", "error storing credentials - err: %v, out: `%s`", false);
  return out.ok() ? base::Error() : out.error();
}

base::Result<Credentials> Get(const ProgramFunc& program, std::string_view serverURL) {
  auto out = run(program, "get", std::string(serverURL), "error getting credentials - err: %v, out: `%s`", true);
  if (!out.ok()) return out.error();
  Credentials resp;
  // Set before decoding, so an answer without a ServerURL keeps the one asked for, while an answer
  // that has one replaces it.
  resp.ServerURL = std::string(serverURL);
  // A decoding failure is returned as it is, without the "error getting credentials" prefix.
  if (auto err = base::json::Unmarshal(*out, resp)) return err;
  return resp;
}

base::Error Erase(const ProgramFunc& program, std::string_view serverURL) {
  auto out = run(program, "erase", std::string(serverURL), "error erasing credentials - err: %v, out: `%s`", false);
  return out.ok() ? base::Error() : out.error();
}

base::Result<std::map<std::string, std::string>> List(const ProgramFunc& program) {
  // The verb has no request of its own, so a fixed word is sent as input. The answer is a JSON
  // object of strings.
  auto out = run(program, "list", "unused", "error listing credentials - err: %v, out: `%s`", false);
  if (!out.ok()) return out.error();
  std::map<std::string, std::string> resp;
  if (auto err = base::json::Unmarshal(*out, resp)) return err;
  return resp;
}

}  // namespace norvak::cli::credentialhelper
