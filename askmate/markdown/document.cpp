#include "askmate/markdown/document.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

namespace norvak::askmate::markdown {

namespace {

// A parse makes and frees a few hundred small blocks (nodes, literals, line buffers), a few lines
// at a time while an answer streams in: they come from this thread's arena, which is reused once
// no document of it is held any more, instead of from malloc and free one by one.
class Arena {
 public:
  static Arena& mine() {
    thread_local Arena arena;
    return arena;
  }
  ~Arena() {
    for (char* c : chunks_) ::operator delete[](c);
  }

  void* allocate(size_t size) {
    size = (size + kAlign - 1) & ~(kAlign - 1);
    const size_t need = size + kAlign;
    if (need > left_) grow(need);
    char* block = cur_;
    cur_ += need;
    left_ -= need;
    *reinterpret_cast<size_t*>(block) = size;
    return block + kAlign;
  }
  void* reallocate(void* old, size_t size) {
    if (!old) return allocate(size);
    const size_t had = *reinterpret_cast<size_t*>(static_cast<char*>(old) - kAlign);
    if (size <= had) return old;
    void* block = allocate(size);
    std::memcpy(block, old, had);
    return block;
  }
  void hold() { ++documents_; }
  // All blocks are given back at once when the last document held is freed; only the newest
  // (largest) chunk is kept, and not even that after a very large document.
  void release() {
    if (--documents_ > 0) return;
    while (chunks_.size() > 1) {
      ::operator delete[](chunks_.front());
      chunks_.erase(chunks_.begin());
    }
    if (!chunks_.empty() && chunkSize_ > kKeep) {
      ::operator delete[](chunks_.front());
      chunks_.clear();
      chunkSize_ = 0;
    }
    cur_ = chunks_.empty() ? nullptr : chunks_.front();
    left_ = chunks_.empty() ? 0 : chunkSize_;
  }

 private:
  static constexpr size_t kAlign = alignof(std::max_align_t);
  static constexpr size_t kFirst = 64 << 10, kKeep = 4 << 20;

  void grow(size_t need) {
    chunkSize_ = std::max({need, kFirst, 2 * chunkSize_});
    chunks_.push_back(static_cast<char*>(::operator new[](chunkSize_)));
    cur_ = chunks_.back();
    left_ = chunkSize_;
  }

  std::vector<char*> chunks_;
  char* cur_ = nullptr;
  size_t left_ = 0, chunkSize_ = 0;
  int documents_ = 0;
};

void* arenaCalloc(size_t count, size_t size) {
  void* block = Arena::mine().allocate(count * size);
  std::memset(block, 0, count * size);
  return block;
}
void* arenaRealloc(void* block, size_t size) { return Arena::mine().reallocate(block, size); }
void arenaFree(void*) {}

cmark_mem arenaMem{arenaCalloc, arenaRealloc, arenaFree};

}  // namespace

void DocumentDeleter::operator()(cmark_node*) const { Arena::mine().release(); }

// The parser lives in the arena with the document it makes, so making one per document costs no
// more than a few blocks.
Document parse(std::string_view source) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  static cmark_syntax_extension* const table = cmark_find_syntax_extension("table");
  static cmark_syntax_extension* const strikethrough = cmark_find_syntax_extension("strikethrough");
  Arena::mine().hold();
  cmark_parser* parser = cmark_parser_new_with_mem(CMARK_OPT_VALIDATE_UTF8, &arenaMem);
  for (cmark_syntax_extension* ext : {table, strikethrough}) {
    if (ext) cmark_parser_attach_syntax_extension(parser, ext);
  }
  cmark_parser_feed(parser, source.data(), source.size());
  return Document(cmark_parser_finish(parser));
}

}  // namespace norvak::askmate::markdown
