// The assistant service on loopback for tests, over TLS with an authority made for the run:
// each POST "/ask" takes the next turn of a script and answers it, as "data: " lines (text
// pieces, reference and structure requests, tool calls, writes, statuses, suggested commands)
// with the thread and answer identifiers in its headers, or as an error status; lines may come
// slowly. Every request is recorded. It builds and reads the wire with records of its own.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::standins::assistant {

struct Turn {
  int Status = 200;
  // The body of an error status.
  std::string Body;
  std::string ThreadID;
  std::string QuestionAnswerID;
  // Whole lines without their line feed, sent in order; each is flushed on its own.
  std::vector<std::string> Lines;
  // Waited before each line.
  base::Duration Pause{};
};

// Lines of the answer stream.
std::string Text(const std::string& piece);
std::string Fetch(const std::vector<std::string>& names);
std::string FetchProjectStructure();
struct Call {
  std::string ID;
  std::string Name;
  // The arguments as a JSON object's text.
  std::string ArgsJSON = "{}";
};
std::string ToolCalls(const std::vector<Call>& calls);
std::string Write(const std::string& path, const std::string& content);
std::string Status(const std::string& text);
std::string Exec(const std::vector<std::string>& commands);

// A request the service read, with what a test looks at.
struct Asked {
  std::string Authorization;
  std::string ThreadID;
  std::string Body;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start();

  // "https://127.0.0.1:port".
  std::string URL() const { return server_->URL(); }
  const std::string& CACertPEM() const { return ca_; }
  // The CA's certificate as DER, the form a certificate store keeps.
  std::string CACertDER() const;
  // Puts the CA into the "Root" store of the certificate-store folder, as a user who trusts it.
  base::Error TrustIn(const std::string& certStoreDir) const;

  // Appended to the turns still to come. A request after the last turn gets 500.
  void Script(std::vector<Turn> turns);
  std::vector<Asked> Requests() const;

 private:
  Server() = default;
  httpclient::httptest::Reply Handle(const httpclient::httptest::RecordedRequest& r);

  mutable std::mutex mu_;
  std::deque<Turn> turns_;
  std::vector<Asked> asked_;
  std::string ca_;
  std::unique_ptr<httpclient::httptest::Server> server_;
};

}  // namespace norvak::standins::assistant
