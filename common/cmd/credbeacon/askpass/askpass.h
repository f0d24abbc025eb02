// Git's questions (a user name, a password, a key's passphrase, trust in an unknown host key)
// asked of whoever serves the askpass pipe, the desktop, which answers for the user. Every
// request carries the key the desktop gave in the environment, so the pipe's server must be
// the user's own before anything is sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::credbeacon::askpass {

inline const base::Error ErrUnexpectedResponse = base::Error::New("unexpected git response");

struct GitRequestUsername {
  std::string Type = "request-username";
  std::string Host{};
};
BOOST_DESCRIBE_STRUCT(GitRequestUsername, (), (Type, Host))
NORVAK_TAGS(GitRequestUsername, {"Type", R"(json:"type")"}, {"Host", R"(json:"host")"})

struct GitRequestPassword {
  std::string Type = "request-password";
  std::string Host{};
};
BOOST_DESCRIBE_STRUCT(GitRequestPassword, (), (Type, Host))
NORVAK_TAGS(GitRequestPassword, {"Type", R"(json:"type")"}, {"Host", R"(json:"host")"})

struct GitRequestPassphrase {
  std::string Type = "request-passphrase";
  std::string File{};
};
BOOST_DESCRIBE_STRUCT(GitRequestPassphrase, (), (Type, File))
NORVAK_TAGS(GitRequestPassphrase, {"Type", R"(json:"type")"}, {"File", R"(json:"file")"})

struct GitRequestAcceptHostKey {
  std::string Type = "request-accept-host-key";
  std::string Host{};
  std::string Fingerprint{};
};
BOOST_DESCRIBE_STRUCT(GitRequestAcceptHostKey, (), (Type, Host, Fingerprint))
NORVAK_TAGS(GitRequestAcceptHostKey, {"Type", R"(json:"type")"}, {"Host", R"(json:"host")"},
            {"Fingerprint", R"(json:"fingerprint")"})

struct GitResponseUsername {
  std::string Type{};
  std::string Username{};
};
BOOST_DESCRIBE_STRUCT(GitResponseUsername, (), (Type, Username))
NORVAK_TAGS(GitResponseUsername, {"Type", R"(json:"type")"}, {"Username", R"(json:"username")"})

struct GitResponsePassword {
  std::string Type{};
  std::string Password{};
};
BOOST_DESCRIBE_STRUCT(GitResponsePassword, (), (Type, Password))
NORVAK_TAGS(GitResponsePassword, {"Type", R"(json:"type")"}, {"Password", R"(json:"password")"})

struct GitResponsePassphrase {
  std::string Type{};
  std::string Passphrase{};
};
BOOST_DESCRIBE_STRUCT(GitResponsePassphrase, (), (Type, Passphrase))
NORVAK_TAGS(GitResponsePassphrase, {"Type", R"(json:"type")"}, {"Passphrase", R"(json:"passphrase")"})

struct GitResponseAcceptHostKey {
  std::string Type{};
  bool Accepted = false;
};
BOOST_DESCRIBE_STRUCT(GitResponseAcceptHostKey, (), (Type, Accepted))
NORVAK_TAGS(GitResponseAcceptHostKey, {"Type", R"(json:"type")"}, {"Accepted", R"(json:"accepted")"})

base::Result<std::string> RequestUsername(const base::Context& ctx, const std::string& host, const std::string& pipe,
                                          const std::string& key);
base::Result<std::string> RequestPassword(const base::Context& ctx, const std::string& host, const std::string& pipe,
                                          const std::string& key);
base::Result<std::string> RequestPassphrase(const base::Context& ctx, const std::string& file, const std::string& pipe,
                                            const std::string& key);
base::Result<bool> RequestAcceptHostKey(const base::Context& ctx, const std::string& host,
                                        const std::string& fingerprint, const std::string& pipe,
                                        const std::string& key);

// Git's prompt, in one argument with line breaks or in several, as its words.
std::vector<std::string> parseArgs(const std::vector<std::string>& args);

// Which of the four questions a prompt is, and what it asks about.
enum class Question { None, Username, Password, Passphrase, AcceptHostKey };
struct Prompt {
  Question question = Question::None;
  std::string subject;      // host, or the key file of a passphrase
  std::string fingerprint;  // of an unknown host key
};
Prompt Classify(const std::vector<std::string>& words);

// The answer of a decoded response body of the pipe's server, as credbeacon prints it, for the
// question asked; fails when the body is not JSON or not an answer of that question.
base::Result<std::string> DecodeAnswer(Question question, std::string_view body);

}  // namespace norvak::credbeacon::askpass
