#include "ffi/library_text.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "tessark.h"

namespace tessark::ffi {

char* library_text(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) throw std::bad_alloc();
  size_t n = 0;
  if (std::memchr(text.data(), '\0', text.size()) == nullptr) {
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    n = text.size();
  } else {
    for (char c : text)
      if (c != '\0') out[n++] = c;
  }
  out[n] = '\0';
  return out;
}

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
