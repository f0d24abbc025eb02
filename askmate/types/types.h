// What travels between askmate and the assistant service: the conversation thread, the answer
// stream's chunks, and the steps askmate hands to its output (a terminal app or a proxy client).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "askmate/mcp/mcp.h"
#include "base/json.h"
#include "base/json_any.h"

namespace norvak::askmate::types {

using Any = base::json::Any;
using Data = std::map<std::string, Any>;

struct ToolCall {
  std::string ID;
  std::string Name;
  Data Args;
};
BOOST_DESCRIBE_STRUCT(ToolCall, (), (ID, Name, Args))
NORVAK_TAGS(ToolCall, {"ID", R"(json:"id")"}, {"Name", R"(json:"name")"}, {"Args", R"(json:"args")"})

struct Reference {
  types::Data Data;
};
BOOST_DESCRIBE_STRUCT(Reference, (), (Data))
NORVAK_TAGS(Reference, {"Data", R"(json:"data")"})

struct Message {
  std::string Role;
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  // Absent is written as null: the service tells "none sent" from "an empty list".
  std::optional<std::vector<Reference>> CopilotReferences;

  // Names beginning with "!" go into the reference's data without it, the others into its
  // "files" object, which is written last and so wins over a "!files" entry.
  void AddFiles(const std::map<std::string, Any>& files);
  void AddData(types::Data data);
};
BOOST_DESCRIBE_STRUCT(Message, (), (Role, Content, ToolCalls, ToolCallID, CopilotReferences))
NORVAK_TAGS(Message, {"Role", R"(json:"role")"}, {"Content", R"(json:"content")"},
            {"ToolCalls", R"(json:"tool_calls,omitempty")"}, {"ToolCallID", R"(json:"tool_call_id,omitempty")"},
            {"CopilotReferences", R"(json:"copilot_references")"})

using Thread = std::vector<Message>;

struct Write {
  std::string Path;
  std::string Content;
};
BOOST_DESCRIBE_STRUCT(Write, (), (Path, Content))
NORVAK_TAGS(Write, {"Path", R"(json:"path")"}, {"Content", R"(json:"content")"})

struct Delta {
  std::string Content;
};
BOOST_DESCRIBE_STRUCT(Delta, (), (Content))
NORVAK_TAGS(Delta, {"Content", R"(json:"content")"})

struct Choice {
  types::Delta Delta;
};
BOOST_DESCRIBE_STRUCT(Choice, (), (Delta))
NORVAK_TAGS(Choice, {"Delta", R"(json:"delta")"})

// One data line of the service's answer. Lists the service leaves out stay absent (null).
struct BackendChunk {
  std::string Role;
  std::optional<std::vector<Choice>> Choices;
  std::optional<std::vector<std::string>> Exec;
  std::optional<std::vector<std::string>> Fetch;
  bool FetchProjectStructure = false;
  std::optional<std::vector<types::Write>> Write;
  std::string Status;
  std::optional<std::vector<ToolCall>> ToolCalls;
};
BOOST_DESCRIBE_STRUCT(BackendChunk, (), (Role, Choices, Exec, Fetch, FetchProjectStructure, Write, Status, ToolCalls))
NORVAK_TAGS(BackendChunk, {"Role", R"(json:"role")"}, {"Choices", R"(json:"choices")"}, {"Exec", R"(json:"exec")"},
            {"Fetch", R"(json:"fetch")"}, {"FetchProjectStructure", R"(json:"fetch_project_structure")"},
            {"Write", R"(json:"write")"}, {"Status", R"(json:"status")"}, {"ToolCalls", R"(json:"tool_calls")"})

// One step as the output reads it back.
struct ProxyChunk {
  std::vector<Choice> Choices;
  std::vector<std::string> Exec;
  std::string SendingFile;
  std::string Status;
  std::string QuestionAnswerId;
  bool NeedWorkingDir = false;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(ProxyChunk, (), (Choices, Exec, SendingFile, Status, QuestionAnswerId, NeedWorkingDir, Name))
NORVAK_TAGS(ProxyChunk, {"Choices", R"(json:"choices,omitempty")"}, {"Exec", R"(json:"exec,omitempty")"},
            {"SendingFile", R"(json:"sendingFile,omitempty")"}, {"Status", R"(json:"status,omitempty")"},
            {"QuestionAnswerId", R"(json:"norvakAIQuestionAnswerId,omitempty")"},
            {"NeedWorkingDir", R"(json:"needWorkingDir,omitempty")"}, {"Name", R"(json:"name,omitempty")"})

struct Payload {
  std::vector<Message> Messages;
  std::vector<mcp::Tool> LocalTools;
};
BOOST_DESCRIBE_STRUCT(Payload, (), (Messages, LocalTools))
NORVAK_TAGS(Payload, {"Messages", R"(json:"messages,omitempty")"}, {"LocalTools", R"(json:"local_tools,omitempty")"})

}  // namespace norvak::askmate::types
