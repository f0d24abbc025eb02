// The code editor installed on the host that files are opened in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/describe.h"
#include "base/result.h"

namespace norvak::system::editors {

struct Editor {
  std::string ID;
  std::string Name;
  std::string Command;
};
BOOST_DESCRIBE_STRUCT(Editor, (), (ID, Name, Command))
NORVAK_TAGS(Editor, {"ID", R"(json:"id")"}, {"Name", R"(json:"name")"}, {"Command", R"(json:"command")"})

// The known editors in preference order, their commands looked up afresh ("" when not found).
std::vector<Editor> KnownEditors();

// The editor with the id when its command exists, else the first editor whose command
// exists, else the error "no editor found".
base::Result<Editor> GetOrDefault(std::string_view id);

}  // namespace norvak::system::editors
