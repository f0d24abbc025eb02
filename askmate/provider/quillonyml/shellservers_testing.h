// For tests: a quillon-mcp.yml whose services are MCP servers written in the shell of a busybox
// image, so that any engine holding such an image can run them with nothing pulled. Each
// server answers "initialize", lists one tool "<service>_echo" and answers its calls with the
// text "from <service>"; it ends with its input.
#pragma once

#include <string>
#include <vector>

namespace norvak::askmate::provider::quillonyml::testing {

// A service that is not an MCP server may be added by the caller after this text.
inline std::string ShellMCPServices(const std::string& image, const std::vector<std::string>& names) {
  // Compose interpolates the file: "$$" is the shell's "$".
  const std::string script =
      "while read -r line; do\n"
      "  id=$${line#*\\\"id\\\":}; id=$${id%%,*}; id=$${id%%\\}*}\n"
      "  case \"$$line\" in\n"
      "    *'\"method\":\"initialize\"'*) echo '{\"jsonrpc\":\"2.0\",\"id\":'$$id',\"result\":{\"protocolVersion\":"
      "\"2024-11-05\",\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"NAME\",\"version\":\"1\"}}}' ;;\n"
      "    *'\"method\":\"tools/list\"'*) echo '{\"jsonrpc\":\"2.0\",\"id\":'$$id',\"result\":{\"tools\":[{\"name\":"
      "\"NAME_echo\",\"description\":\"NAME\",\"inputSchema\":{\"type\":\"object\"}}]}}' ;;\n"
      "    *'\"method\":\"tools/call\"'*) echo '{\"jsonrpc\":\"2.0\",\"id\":'$$id',\"result\":{\"content\":[{\"type\":"
      "\"text\",\"text\":\"from NAME\"}]}}' ;;\n"
      "  esac\n"
      "done\n";
  std::string yml = "services:\n";
  for (const auto& name : names) {
    yml += "  " + name + ":\n    image: " + image + "\n    command:\n      - sh\n      - -c\n      - |\n";
    std::string body = script;
    for (size_t at; (at = body.find("NAME")) != std::string::npos;) body.replace(at, 4, name);
    for (size_t start = 0; start < body.size();) {
      const size_t end = body.find('\n', start);
      yml += "        " + body.substr(start, end - start) + "\n";
      start = end + 1;
    }
  }
  return yml;
}

}  // namespace norvak::askmate::provider::quillonyml::testing
