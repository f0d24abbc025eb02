// Git's (and its SSH client's) askpass program: the prompt in the arguments becomes a question
// to the desktop over the pipe its environment names, and the answer is the one line printed.
// Nothing but that answer reaches the console, and the answer never reaches the log.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "common/cmd/credbeacon/askpass/askpass.h"
#include "common/pkg/logger/logger.h"

namespace {

using namespace norvak;
using credbeacon::askpass::Question;

base::Result<std::string> run(const std::vector<std::string>& words, const logger::ComponentLogger& log) {
  const char* pipeEnv = std::getenv("NORVAK_DESKTOP_GIT_ASKPASS_PIPE");
  const char* keyEnv = std::getenv("NORVAK_DESKTOP_GIT_ASKPASS_KEY");
  const std::string pipe = pipeEnv ? pipeEnv : "", key = keyEnv ? keyEnv : "";
  if (pipe.empty() || key.empty()) return base::Error::New("missing required environment variables");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(600));
  base::Result<std::string> answer = base::Error::New("invalid arguments");
  const auto prompt = credbeacon::askpass::Classify(words);
  switch (prompt.question) {
    case Question::Username:
      log.Infof("request username for host %s\n", prompt.subject);
      answer = credbeacon::askpass::RequestUsername(ctx, prompt.subject, pipe, key);
      break;
    case Question::Password:
      log.Infof("request password for host %s\n", prompt.subject);
      answer = credbeacon::askpass::RequestPassword(ctx, prompt.subject, pipe, key);
      break;
    case Question::Passphrase:
      log.Infof("request passphrase for file %s\n", prompt.subject);
      answer = credbeacon::askpass::RequestPassphrase(ctx, prompt.subject, pipe, key);
      break;
    case Question::AcceptHostKey: {
      log.Infof("request accept host key for host %s\n", prompt.subject);
      auto accepted = credbeacon::askpass::RequestAcceptHostKey(ctx, prompt.subject, prompt.fingerprint, pipe, key);
      if (accepted.ok()) {
        answer = std::string(*accepted ? "yes" : "no");
      } else {
        answer = accepted.error();
      }
      break;
    }
    case Question::None:
      break;
  }
  cancel();
  return answer;
}

const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

}  // namespace

int main(int argc, char** argv) {
  logger::ProcessLogger()->SetOutput(logger::Discard());
  const auto log = logger::Component("credbeacon");
  std::vector<std::string> args(argv, argv + argc);
  log.Infof("started with args: %v\n", args);
  const auto words = credbeacon::askpass::parseArgs(args);

  // The signals are taken by this thread alone, before the request's task exists; the task
  // wakes it with SIGUSR1 when it is done.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  base::Result<std::string> answer = base::Error::New("no answer");
  base::Task asking("credbeacon", [&] {
    answer = run(words, log);
    ::kill(::getpid(), SIGUSR1);
  });
  int sig = 0;
  sigwait(&stop, &sig);
  if (sig != SIGUSR1) log.Fatalf("interrupted by signal: %s\n", signalName(sig));
  asking.Join();
  if (!answer.ok()) log.Fatalf("error: %v\n", answer.error());
  std::cout << *answer << "\n" << std::flush;
  return 0;
}
