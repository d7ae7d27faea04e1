#include "ffi/library_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "tessark.h"

namespace tessark::ffi {
namespace {

#if defined(__GLIBC__)
// A few large texts kept for the next ones. A caller releasing each result before the next
// arrives would otherwise have glibc hand the memory back to the system every time (a freed
// block that, with the freed body, grows the heap's top past its trim threshold) and take page
// faults for all of it again on the next request. Blocks stay malloc's, so free() on them is
// still right.
class LargeBlocks {
 public:
  static constexpr size_t kMin = 32 * 1024;
  static constexpr size_t kMax = 1024 * 1024;

  char* take(size_t bytes) {
    if (bytes < kMin || bytes > kMax) return nullptr;
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < count_; ++i) {
      // Not much larger than asked: a small text must not pin a large block.
      if (blocks_[i].size >= bytes && blocks_[i].size / 2 <= bytes) {
        char* p = blocks_[i].p;
        blocks_[i] = blocks_[--count_];
        return p;
      }
    }
    return nullptr;
  }

  // False when the block is not kept (the caller frees it).
  bool keep(char* p) {
    const size_t size = malloc_usable_size(p);
    if (size < kMin || size > kMax) return false;
    std::lock_guard lock(mu_);
    if (count_ == kSlots) {
      // The oldest makes room: what is freed now is what the next request is likely to need.
      std::free(blocks_[0].p);
      blocks_[0] = blocks_[--count_];
    }
    blocks_[count_++] = {p, size};
    return true;
  }

 private:
  static constexpr size_t kSlots = 4;
  struct Block {
    char* p;
    size_t size;
  };
  std::mutex mu_;
  Block blocks_[kSlots]{};
  size_t count_ = 0;
};

// Never destroyed: texts may be released while the process exits.
LargeBlocks& large_blocks() {
  static auto* blocks = new LargeBlocks();
  return *blocks;
}

char* allocate_text(size_t bytes) {
  if (char* p = large_blocks().take(bytes)) return p;
  return static_cast<char*>(std::malloc(bytes));
}

void free_text(char* p) {
  if (p != nullptr && large_blocks().keep(p)) return;
  std::free(p);
}
#else
char* allocate_text(size_t bytes) { return static_cast<char*>(std::malloc(bytes)); }
void free_text(char* p) { std::free(p); }
#endif

}  // namespace

void LibraryText::Free::operator()(char* p) const { free_text(p); }

LibraryText LibraryText::allocate(size_t size) {
  LibraryText out;
  out.text_.reset(allocate_text(size + 1));
  if (!out.text_) throw std::bad_alloc();
  out.text_.get()[size] = '\0';
  out.size_ = size;
  return out;
}

LibraryText LibraryText::copy_of(std::string_view text) {
  if (text.empty() || std::memchr(text.data(), '\0', text.size()) == nullptr) {
    LibraryText out = allocate(text.size());
    if (!text.empty()) std::memcpy(out.data(), text.data(), text.size());
    return out;
  }
  LibraryText out = allocate(text.size() - static_cast<size_t>(std::count(text.begin(), text.end(), '\0')));
  std::copy_if(text.begin(), text.end(), out.data(), [](char c) { return c != '\0'; });
  return out;
}

char* library_text(std::string_view text) { return LibraryText::copy_of(text).release(); }

}  // namespace tessark::ffi

extern "C" {

TESSARK_EXPORT void tessark_free_event_data(char* event_type, char* data) {
  std::free(event_type);
  tessark::ffi::free_text(data);
}

TESSARK_EXPORT void tessark_free_result(tessark_result* result) {
  if (result == nullptr) return;
  tessark::ffi::free_text(result->data);
}

}  // extern "C"
