// One question through the assistant: the thread goes to the service, the streamed answer is
// read line by line, and the service's requests (project references and structure, local tool
// calls, file writes) are served, with the user's consent where it is needed, until the answer
// ends. Every step goes to an output as one JSON object: a terminal app (Run) or, in proxy mode,
// data lines for the desktop UI or an editor (ProxyOut).
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "askmate/common/app.h"
#include "askmate/common/client.h"
#include "askmate/config/config.h"
#include "base/context.h"
#include "base/error.h"

namespace norvak::askmate::ask {

// One step: a JSON object's text.
using OutputFunc = std::function<void(const std::string& text)>;
// Hands on the steps an output holds back: the loop calls it before it may wait.
using FlushFunc = std::function<void()>;
// "yes" or "no" for a question; mustAsk says the user has to be asked whatever the mode.
using ConfirmFunc = std::function<std::string(bool mustAsk, const std::string& question, const std::string& args)>;
using ClientFunc = std::function<base::Result<std::shared_ptr<common::AskClient>>(
    const base::Context& ctx, const config::Config& features, const common::QuillonConfig& cfg)>;
using AppFunc = std::function<std::unique_ptr<common::App>(const base::Context& ctx, const common::QuillonConfig& cfg)>;

// The canned client with --fake; otherwise the service's client through the backend's proxy,
// with the signed-in user's token.
base::Result<std::shared_ptr<common::AskClient>> newClient(const base::Context& ctx, const config::Config& features,
                                                           const common::QuillonConfig& cfg);

// The loop. The thread must hold a message; the caller's thread is appended to.
base::Error proxy(const base::Context& ctx, const OutputFunc& output, const ConfirmFunc& confirm,
                  common::QuillonConfig cfg, const ClientFunc& makeClient = newClient, const FlushFunc& flush = nullptr);

// Each step as "data: <json>" on out; a question that needs consent as a data line with
// "confirmation" and "args", answered by one line of in: only "yes" consents. Lines are
// written whole, those made from one read of the answer together, and always before the loop
// waits for the service, the user or a tool.
base::Error ProxyOut(const base::Context& ctx, std::ostream& out, std::istream& in, const common::QuillonConfig& cfg,
                     const ClientFunc& makeClient = newClient);

// The answer shown by the app newApp makes; the loop's own errors reach the user through the
// statuses it sent.
base::Result<common::AppAnswer> Run(const base::Context& ctx, const common::QuillonConfig& cfg, const AppFunc& newApp,
                                    const ClientFunc& makeClient = newClient);

// A JSON object of one member whose value is the text as a JSON string, {"name": "text"}.
std::string member(std::string_view name, std::string_view text);

}  // namespace norvak::askmate::ask
