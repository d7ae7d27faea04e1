#include "ffi/library_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tessark.h"

namespace tessark::ffi {

void LibraryText::Free::operator()(char* p) const { std::free(p); }

LibraryText LibraryText::allocate(size_t size) {
  LibraryText out;
  out.text_.reset(static_cast<char*>(std::malloc(size + 1)));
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
  std::free(data);
}

TESSARK_EXPORT void tessark_free_result(tessark_result* result) {
  if (result == nullptr) return;
  std::free(result->data);
}

}  // extern "C"
