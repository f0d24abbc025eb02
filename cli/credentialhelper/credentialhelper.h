// The client side of the credential-helper protocol: one run of a helper program per verb,
// the request on its standard input, the answer on its standard output.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::cli::credentialhelper {

// One registry's credentials as a helper keeps them. Secret-bearing: never log it.
struct Credentials {
  std::string ServerURL;
  std::string Username;
  std::string Secret;
};
BOOST_DESCRIBE_STRUCT(Credentials, (), (ServerURL, Username, Secret))

// One run of a helper.
class Program {
 public:
  virtual ~Program() = default;
  // Bytes for the program's standard input.
  virtual void Input(std::string data) = 0;
  // Runs the program to completion: what it wrote to standard output, and the run's failure.
  // The output is returned beside a failure too, since the protocol's answers ride on it.
  virtual base::Error Output(std::string& out) = 0;
};

using ProgramFunc = std::function<std::unique_ptr<Program>(std::vector<std::string> args)>;

// The program over an operating-system command. Its standard error is the caller's, so what a
// helper prints there reaches the caller's console or log unchanged.
class Shell : public Program {
 public:
  Shell(std::string program, std::vector<std::string> args) : program_(std::move(program)), args_(std::move(args)) {}
  void Input(std::string data) override { input_ = std::move(data); }
  base::Error Output(std::string& out) override;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::string input_;
};

std::unique_ptr<Shell> createProgramCmdRedirectErr(std::string program, std::vector<std::string> args);
ProgramFunc NewShellProgramFunc(std::string program);

inline constexpr std::string_view errCredentialsNotFoundMessage = "credentials not found in native keychain";
inline constexpr std::string_view errCredentialsMissingServerURLMessage = "no credentials server URL";
inline constexpr std::string_view errCredentialsMissingUsernameMessage = "no credentials username";

base::Error NewErrCredentialsNotFound();
base::Error NewErrCredentialsMissingServerURL();
base::Error NewErrCredentialsMissingUsername();

// By the error's type, through any wrapping, not by its text.
bool IsErrCredentialsNotFound(const base::Error& err);
bool IsErrCredentialsNotFoundMessage(std::string_view answer);
bool IsCredentialsMissingServerURLMessage(std::string_view answer);
bool IsCredentialsMissingUsernameMessage(std::string_view answer);

base::Error Store(const ProgramFunc& program, const Credentials& creds);
base::Result<Credentials> Get(const ProgramFunc& program, std::string_view serverURL);
base::Error Erase(const ProgramFunc& program, std::string_view serverURL);
base::Result<std::map<std::string, std::string>> List(const ProgramFunc& program);

}  // namespace norvak::cli::credentialhelper
