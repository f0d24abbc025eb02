// The Model Context Protocol's messages (revision "2024-11-05") as JSON-RPC 2.0 carries them,
// shared by the MCP client and server: one message a line on standard streams.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Members of any JSON value need the whole JSON library; only the MCP packages include this.
#include "base/json_any.h"

namespace norvak::askmate::mcp {

using Any = base::json::Any;
using Map = std::map<std::string, Any>;

// Both constants are string views, so they need an explicit std::string where an owned string is
// wanted; the message structs below do that with braces, since "=" would not compile.
inline constexpr std::string_view LATEST_PROTOCOL_VERSION = "2024-11-05";
inline constexpr std::string_view JSONRPC_VERSION = "2.0";

// The longest line either side reads from its peer: a tool's result (an image in base64, a
// file) fits many times over; a peer that never sends a line feed cannot exhaust the memory.
inline constexpr size_t kMaxLine = 16 << 20;

// JSON-RPC error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

// Written and read as one flat object: "_meta" (an object) beside the other members.
struct NotificationParams {
  // Unset leaves "_meta" out when written, while a set but empty map writes "_meta":{}.
  std::optional<Map> Meta;
  // A "_meta" key put here is skipped on writing, so it cannot overwrite Meta.
  Map AdditionalFields;
  // Custom because the members of AdditionalFields sit beside "_meta" and not under a key of their
  // own: Meta {"a":1} and a field "level" of "info" give {"_meta":{"a":1},"level":"info"}.
  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);
};

// Has no id member, which is what tells a notification from a request and means no reply is due.
struct JSONRPCNotification {
  std::string JSONRPC{JSONRPC_VERSION};
  std::string Method;
  NotificationParams Params;
};
// The two macros work as a pair: this one lists the fields for Boost.Describe and the next gives
// their JSON keys. A new field has to be named in both, or code that walks the list will not see
// it. The order counts too, since the tests compare whole lines.
BOOST_DESCRIBE_STRUCT(JSONRPCNotification, (), (JSONRPC, Method, Params))
NORVAK_TAGS(JSONRPCNotification, {"JSONRPC", R"(json:"jsonrpc")"}, {"Method", R"(json:"method")"},
            {"Params", R"(json:"params")"})

// A request as the client writes it.
struct JSONRPCRequest {
  std::string JSONRPC{JSONRPC_VERSION};
  // A number, so an answer whose id is the text "1" does not match request 1; the scripted peer
  // test covers this.
  int64_t ID = 0;
  std::string Method;
  // Already encoded JSON, which lets one request type carry the parameters of different methods.
  // Listing tools without a cursor still sends "params":{}, as the text is "{}" and not empty.
  base::json::RawMessage Params;
};
BOOST_DESCRIBE_STRUCT(JSONRPCRequest, (), (JSONRPC, ID, Method, Params))
NORVAK_TAGS(JSONRPCRequest, {"JSONRPC", R"(json:"jsonrpc")"}, {"ID", R"(json:"id")"}, {"Method", R"(json:"method")"},
            {"Params", R"(json:"params,omitempty")"})

struct ErrorObject {
  int Code = 0;
  std::string Message;
  std::optional<Any> Data;
};
BOOST_DESCRIBE_STRUCT(ErrorObject, (), (Code, Message, Data))
NORVAK_TAGS(ErrorObject, {"Code", R"(json:"code")"}, {"Message", R"(json:"message")"},
            {"Data", R"(json:"data,omitempty")"})

// A server's reply: "id" is the request's own JSON text (null when unknown), echoed as it came.
struct JSONRPCResponse {
  std::string JSONRPC{JSONRPC_VERSION};
  // Raw text keeps 7 and "7" distinct, so the sender can match the reply to its request.
  base::json::RawMessage ID;
  base::json::RawMessage Result;
};
// JSONRPC stays first in this list and in that of JSONRPCError: the server's fuzz test aborts on a
// reply that does not begin with {"jsonrpc":"2.0",.
BOOST_DESCRIBE_STRUCT(JSONRPCResponse, (), (JSONRPC, ID, Result))
NORVAK_TAGS(JSONRPCResponse, {"JSONRPC", R"(json:"jsonrpc")"}, {"ID", R"(json:"id")"}, {"Result", R"(json:"result")"})

struct JSONRPCError {
  std::string JSONRPC{JSONRPC_VERSION};
  base::json::RawMessage ID;
  // Takes the place of a result: a reply has one or the other, hence two types instead of one with
  // optional members.
  ErrorObject Error;
};
BOOST_DESCRIBE_STRUCT(JSONRPCError, (), (JSONRPC, ID, Error))
NORVAK_TAGS(JSONRPCError, {"JSONRPC", R"(json:"jsonrpc")"}, {"ID", R"(json:"id")"}, {"Error", R"(json:"error")"})

struct Implementation {
  std::string Name;
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(Implementation, (), (Name, Version))
NORVAK_TAGS(Implementation, {"Name", R"(json:"name")"}, {"Version", R"(json:"version")"})

struct ListChanged {
  // The member may share the struct's name only while the struct has no constructor of its own;
  // declaring one would stop this from compiling. True promises a notification when the list
  // changes.
  bool ListChanged = false;
};
BOOST_DESCRIBE_STRUCT(ListChanged, (), (ListChanged))
NORVAK_TAGS(ListChanged, {"ListChanged", R"(json:"listChanged,omitempty")"})

struct ResourcesCapability {
  bool Subscribe = false;
  bool ListChanged = false;
};
BOOST_DESCRIBE_STRUCT(ResourcesCapability, (), (Subscribe, ListChanged))
NORVAK_TAGS(ResourcesCapability, {"Subscribe", R"(json:"subscribe,omitempty")"},
            {"ListChanged", R"(json:"listChanged,omitempty")"})

struct Empty {};
// No members, yet the type is needed: held in an optional, it stands for a capability that is
// announced by its presence alone, as {}.
BOOST_DESCRIBE_STRUCT(Empty, (), ())

struct ClientCapabilities {
  Map Experimental;
  std::optional<ListChanged> Roots;
  std::optional<Empty> Sampling;
};
BOOST_DESCRIBE_STRUCT(ClientCapabilities, (), (Experimental, Roots, Sampling))
NORVAK_TAGS(ClientCapabilities, {"Experimental", R"(json:"experimental,omitempty")"},
            {"Roots", R"(json:"roots,omitempty")"}, {"Sampling", R"(json:"sampling,omitempty")"})

struct ServerCapabilities {
  Map Experimental;
  // For these optionals presence is the statement: an unset one means the feature is not offered,
  // while a set one with all flags false still offers it without change notices.
  std::optional<Empty> Logging;
  std::optional<ListChanged> Prompts;
  std::optional<ResourcesCapability> Resources;
  std::optional<ListChanged> Tools;
};
BOOST_DESCRIBE_STRUCT(ServerCapabilities, (), (Experimental, Logging, Prompts, Resources, Tools))
NORVAK_TAGS(ServerCapabilities, {"Experimental", R"(json:"experimental,omitempty")"},
            {"Logging", R"(json:"logging,omitempty")"}, {"Prompts", R"(json:"prompts,omitempty")"},
            {"Resources", R"(json:"resources,omitempty")"}, {"Tools", R"(json:"tools,omitempty")"})

struct InitializeParams {
  std::string ProtocolVersion;
  ClientCapabilities Capabilities;
  Implementation ClientInfo;
};
BOOST_DESCRIBE_STRUCT(InitializeParams, (), (ProtocolVersion, Capabilities, ClientInfo))
NORVAK_TAGS(InitializeParams, {"ProtocolVersion", R"(json:"protocolVersion")"},
            {"Capabilities", R"(json:"capabilities")"}, {"ClientInfo", R"(json:"clientInfo")"})

struct InitializeResult {
  Map Meta;
  std::string ProtocolVersion;
  ServerCapabilities Capabilities;
  Implementation ServerInfo;
  std::string Instructions;
};
BOOST_DESCRIBE_STRUCT(InitializeResult, (), (Meta, ProtocolVersion, Capabilities, ServerInfo, Instructions))
NORVAK_TAGS(InitializeResult, {"Meta", R"(json:"_meta,omitempty")"}, {"ProtocolVersion", R"(json:"protocolVersion")"},
            {"Capabilities", R"(json:"capabilities")"}, {"ServerInfo", R"(json:"serverInfo")"},
            {"Instructions", R"(json:"instructions,omitempty")"})

struct ToolInputSchema {
  // Has no default and no omitempty, so a tool that leaves it unset is sent with "type":""; the
  // tools in the tests set "object".
  std::string Type;
  // Maps a parameter's name to its JSON Schema, for instance "message" to {"type":"string"}.
  Map Properties;
  std::vector<std::string> Required;
};
BOOST_DESCRIBE_STRUCT(ToolInputSchema, (), (Type, Properties, Required))
NORVAK_TAGS(ToolInputSchema, {"Type", R"(json:"type")"}, {"Properties", R"(json:"properties,omitempty")"},
            {"Required", R"(json:"required,omitempty")"})

struct Tool {
  // CallToolParams.Name picks a tool by this text, and an unknown one gets an error such as "Tool
  // not found: missing".
  std::string Name;
  std::string Description;
  ToolInputSchema InputSchema;
};
BOOST_DESCRIBE_STRUCT(Tool, (), (Name, Description, InputSchema))
NORVAK_TAGS(Tool, {"Name", R"(json:"name")"}, {"Description", R"(json:"description,omitempty")"},
            {"InputSchema", R"(json:"inputSchema")"})

struct CallToolResult {
  Map Meta;
  // Items are free-form JSON because their shape depends on their "type"; a text item is
  // {"type":"text","text":"Echo: m"}.
  std::vector<Any> Content;
  // Tells a tool that ran and failed from a call that failed: mcpserve's "fail" comes back as a
  // result with true, its "broken" as an error and no result.
  bool IsError = false;
};
BOOST_DESCRIBE_STRUCT(CallToolResult, (), (Meta, Content, IsError))
NORVAK_TAGS(CallToolResult, {"Meta", R"(json:"_meta,omitempty")"}, {"Content", R"(json:"content")"},
            {"IsError", R"(json:"isError,omitempty")"})

// A result of one text item; isError marks a failure, which is still a result.
CallToolResult TextResult(std::string text, bool isError = false);

// Hints on a resource or template. A priority of 0 is not written, so it reads the same as none
// given.
struct Annotations {
  std::vector<std::string> Audience;
  double Priority = 0;
};
BOOST_DESCRIBE_STRUCT(Annotations, (), (Audience, Priority))
NORVAK_TAGS(Annotations, {"Audience", R"(json:"audience,omitempty")"}, {"Priority", R"(json:"priority,omitempty")"})

struct Resource {
  // The mcp:: is needed because the member takes the type's name: inside the struct, a plain
  // Annotations would change meaning once the member is declared.
  std::optional<mcp::Annotations> Annotations;
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MIMEType;
};
BOOST_DESCRIBE_STRUCT(Resource, (), (Annotations, URI, Name, Description, MIMEType))
NORVAK_TAGS(Resource, {"Annotations", R"(json:"annotations,omitempty")"}, {"URI", R"(json:"uri")"},
            {"Name", R"(json:"name")"}, {"Description", R"(json:"description,omitempty")"},
            {"MIMEType", R"(json:"mimeType,omitempty")"})

struct ResourceTemplate {
  std::optional<mcp::Annotations> Annotations;
  std::string URITemplate;
  std::string Name;
  std::string Description;
  std::string MIMEType;
};
BOOST_DESCRIBE_STRUCT(ResourceTemplate, (), (Annotations, URITemplate, Name, Description, MIMEType))
NORVAK_TAGS(ResourceTemplate, {"Annotations", R"(json:"annotations,omitempty")"},
            {"URITemplate", R"(json:"uriTemplate")"}, {"Name", R"(json:"name")"},
            {"Description", R"(json:"description,omitempty")"}, {"MIMEType", R"(json:"mimeType,omitempty")"})

struct PromptArgument {
  std::string Name;
  std::string Description;
  bool Required = false;
};
BOOST_DESCRIBE_STRUCT(PromptArgument, (), (Name, Description, Required))
NORVAK_TAGS(PromptArgument, {"Name", R"(json:"name")"}, {"Description", R"(json:"description,omitempty")"},
            {"Required", R"(json:"required,omitempty")"})

struct Prompt {
  std::string Name;
  std::string Description;
  std::vector<PromptArgument> Arguments;
};
BOOST_DESCRIBE_STRUCT(Prompt, (), (Name, Description, Arguments))
NORVAK_TAGS(Prompt, {"Name", R"(json:"name")"}, {"Description", R"(json:"description,omitempty")"},
            {"Arguments", R"(json:"arguments,omitempty")"})

struct PromptMessage {
  std::string Role;
  Any Content;
};
BOOST_DESCRIBE_STRUCT(PromptMessage, (), (Role, Content))
NORVAK_TAGS(PromptMessage, {"Role", R"(json:"role")"}, {"Content", R"(json:"content")"})

struct ListToolsResult {
  Map Meta;
  // Empty on the last page; otherwise the caller sends it back as PaginatedParams.Cursor to get
  // the next. The other list results page the same way.
  std::string NextCursor;
  std::vector<Tool> Tools;
};
BOOST_DESCRIBE_STRUCT(ListToolsResult, (), (Meta, NextCursor, Tools))
NORVAK_TAGS(ListToolsResult, {"Meta", R"(json:"_meta,omitempty")"}, {"NextCursor", R"(json:"nextCursor,omitempty")"},
            {"Tools", R"(json:"tools")"})

struct ListResourcesResult {
  Map Meta;
  std::string NextCursor;
  std::vector<Resource> Resources;
};
BOOST_DESCRIBE_STRUCT(ListResourcesResult, (), (Meta, NextCursor, Resources))
NORVAK_TAGS(ListResourcesResult, {"Meta", R"(json:"_meta,omitempty")"},
            {"NextCursor", R"(json:"nextCursor,omitempty")"}, {"Resources", R"(json:"resources")"})

struct ListResourceTemplatesResult {
  Map Meta;
  std::string NextCursor;
  std::vector<ResourceTemplate> ResourceTemplates;
};
BOOST_DESCRIBE_STRUCT(ListResourceTemplatesResult, (), (Meta, NextCursor, ResourceTemplates))
NORVAK_TAGS(ListResourceTemplatesResult, {"Meta", R"(json:"_meta,omitempty")"},
            {"NextCursor", R"(json:"nextCursor,omitempty")"}, {"ResourceTemplates", R"(json:"resourceTemplates")"})

struct ListPromptsResult {
  Map Meta;
  std::string NextCursor;
  std::vector<Prompt> Prompts;
};
BOOST_DESCRIBE_STRUCT(ListPromptsResult, (), (Meta, NextCursor, Prompts))
NORVAK_TAGS(ListPromptsResult, {"Meta", R"(json:"_meta,omitempty")"},
            {"NextCursor", R"(json:"nextCursor,omitempty")"}, {"Prompts", R"(json:"prompts")"})

struct GetPromptResult {
  Map Meta;
  std::string Description;
  std::vector<PromptMessage> Messages;
};
BOOST_DESCRIBE_STRUCT(GetPromptResult, (), (Meta, Description, Messages))
NORVAK_TAGS(GetPromptResult, {"Meta", R"(json:"_meta,omitempty")"},
            {"Description", R"(json:"description,omitempty")"}, {"Messages", R"(json:"messages")"})

struct ReadResourceResult {
  Map Meta;
  // Any, since an item holds either text or base64 data under different keys.
  std::vector<Any> Contents;
};
BOOST_DESCRIBE_STRUCT(ReadResourceResult, (), (Meta, Contents))
NORVAK_TAGS(ReadResourceResult, {"Meta", R"(json:"_meta,omitempty")"}, {"Contents", R"(json:"contents")"})

struct Completion {
  std::vector<std::string> Values;
  // Zero is not written, so a total of 0 and an unknown total look alike to the peer.
  int Total = 0;
  bool HasMore = false;
};
BOOST_DESCRIBE_STRUCT(Completion, (), (Values, Total, HasMore))
NORVAK_TAGS(Completion, {"Values", R"(json:"values")"}, {"Total", R"(json:"total,omitempty")"},
            {"HasMore", R"(json:"hasMore,omitempty")"})

struct CompleteResult {
  Map Meta;
  mcp::Completion Completion;
};
BOOST_DESCRIBE_STRUCT(CompleteResult, (), (Meta, Completion))
NORVAK_TAGS(CompleteResult, {"Meta", R"(json:"_meta,omitempty")"}, {"Completion", R"(json:"completion")"})

struct EmptyResult {
  Map Meta;
};
BOOST_DESCRIBE_STRUCT(EmptyResult, (), (Meta))
NORVAK_TAGS(EmptyResult, {"Meta", R"(json:"_meta,omitempty")"})

// Request parameters.
struct PaginatedParams {
  // Empty asks for the first page and drops the key, which is how a plain listing comes to send
  // "params":{}.
  std::string Cursor;
};
BOOST_DESCRIBE_STRUCT(PaginatedParams, (), (Cursor))
NORVAK_TAGS(PaginatedParams, {"Cursor", R"(json:"cursor,omitempty")"})

struct ReadResourceParams {
  std::string URI;
  Map Arguments;
};
BOOST_DESCRIBE_STRUCT(ReadResourceParams, (), (URI, Arguments))
NORVAK_TAGS(ReadResourceParams, {"URI", R"(json:"uri")"}, {"Arguments", R"(json:"arguments,omitempty")"})

struct URIParams {
  std::string URI;
};
BOOST_DESCRIBE_STRUCT(URIParams, (), (URI))
NORVAK_TAGS(URIParams, {"URI", R"(json:"uri")"})

struct GetPromptParams {
  std::string Name;
  // Text values only, unlike the arguments of a tool, which may be any JSON.
  std::map<std::string, std::string> Arguments;
};
BOOST_DESCRIBE_STRUCT(GetPromptParams, (), (Name, Arguments))
NORVAK_TAGS(GetPromptParams, {"Name", R"(json:"name")"}, {"Arguments", R"(json:"arguments,omitempty")"})

struct CallMeta {
  // Any because MCP lets the caller choose text or a number; the peer repeats it in its progress
  // notifications.
  std::optional<Any> ProgressToken;
};
BOOST_DESCRIBE_STRUCT(CallMeta, (), (ProgressToken))
NORVAK_TAGS(CallMeta, {"ProgressToken", R"(json:"progressToken,omitempty")"})

struct CallToolParams {
  std::string Name;
  Map Arguments;
  std::optional<CallMeta> Meta;
};
BOOST_DESCRIBE_STRUCT(CallToolParams, (), (Name, Arguments, Meta))
NORVAK_TAGS(CallToolParams, {"Name", R"(json:"name")"}, {"Arguments", R"(json:"arguments,omitempty")"},
            {"Meta", R"(json:"_meta,omitempty")"})

struct SetLevelParams {
  std::string Level;
};
BOOST_DESCRIBE_STRUCT(SetLevelParams, (), (Level))
NORVAK_TAGS(SetLevelParams, {"Level", R"(json:"level")"})

struct CompleteArgument {
  std::string Name;
  std::string Value;
};
BOOST_DESCRIBE_STRUCT(CompleteArgument, (), (Name, Value))
NORVAK_TAGS(CompleteArgument, {"Name", R"(json:"name")"}, {"Value", R"(json:"value")"})

struct CompleteParams {
  // Points at either a prompt or a resource template; the two have different keys, so it stays
  // untyped.
  Any Ref;
  CompleteArgument Argument;
};
BOOST_DESCRIBE_STRUCT(CompleteParams, (), (Ref, Argument))
NORVAK_TAGS(CompleteParams, {"Ref", R"(json:"ref")"}, {"Argument", R"(json:"argument")"})

// Whole requests as the server decodes them: the method beside its parameters.

struct CallToolRequest {
  // The id and the version are not kept here, so a tool's handler sees the method and parameters
  // only.
  std::string Method;
  CallToolParams Params;
};
BOOST_DESCRIBE_STRUCT(CallToolRequest, (), (Method, Params))
NORVAK_TAGS(CallToolRequest, {"Method", R"(json:"method")"}, {"Params", R"(json:"params")"})

struct ReadResourceRequest {
  std::string Method;
  ReadResourceParams Params;
};
BOOST_DESCRIBE_STRUCT(ReadResourceRequest, (), (Method, Params))
NORVAK_TAGS(ReadResourceRequest, {"Method", R"(json:"method")"}, {"Params", R"(json:"params")"})

struct GetPromptRequest {
  std::string Method;
  GetPromptParams Params;
};
BOOST_DESCRIBE_STRUCT(GetPromptRequest, (), (Method, Params))
NORVAK_TAGS(GetPromptRequest, {"Method", R"(json:"method")"}, {"Params", R"(json:"params")"})

}  // namespace norvak::askmate::mcp
