/*
 * Builds a whole answer stream in memory from a fixed text. Ask extends the text according to the
 * configured features, then cuts it at spaces into JSON chunks, each on a "data: " line, behind
 * two lines that report files being sent.
 */
#include "askmate/fake/fake.h"

#include "askmate/types/types.h"
#include "base/json.h"

namespace norvak::askmate::fake {

const std::string_view kAnswer = R"(DO_NOT_REMOVE_USED_FOR_CI

	Redis is one of the most popular in-memory data stores: millions of containers run it, and its official image has been pulled more than a billion times. To run it in the background with its port published:

```console
$ norvak run -d --name my-redis -p 6380:6379 redis
```

- `-d` runs the container in the background ([detached mode](https://docs.norvak.com/engine/containers/run/#detached-vs-foreground)).
- `--name my-redis` gives the container a name you can use in later commands ([naming](https://docs.norvak.com/engine/containers/run/#name)).
- `-p 6380:6379` publishes the container's port 6379 on port 6380 of your machine ([publishing ports](https://docs.norvak.com/network/#published-ports)).

Would you like to know how to keep its data in a volume?)";

base::Result<common::Answer> Client::Ask(const base::Context&, const common::QuillonConfig&, const common::StatusFunc&) {
  std::string answer(kAnswer);
  // The first feature named "kubernetes" decides, enabled or not; later ones of that name are not
  // looked at.
  for (const auto& f : configuration_.Features) {
    if (f.Name == "kubernetes") {
      if (f.Enabled) answer += "K8S_ENABLED";
      break;
    }
  }
  std::string stream = "data: {\"sendingFile\": \"file1.txt\"}\ndata: {\"sendingFile\": \"file2.txt\"}\n";
  for (int pass = 0; pass < 2; ++pass) {
    size_t start = 0;
    while (true) {
      size_t space = answer.find(' ', start);
      types::BackendChunk chunk;
      // The space is put back after each word, the last included, so "a b" gives "a " and "b " and
      // the second pass begins apart from the first. Line breaks inside a word are escaped by
      // JSON, which keeps each chunk on one line.
      chunk.Choices = std::vector<types::Choice>{{{answer.substr(start, space - start) + " "}}};
      auto line = base::json::Marshal(chunk);
      if (!line.ok()) return line.error();
      stream += "data: " + *line + "\n";
      if (space == std::string::npos) break;
      start = space + 1;
    }
  }
  return common::Answer{"", "", httpclient::StringBody(std::move(stream))};
}

}  // namespace norvak::askmate::fake
