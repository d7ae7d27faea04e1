#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace tessark::ffi {

// A NUL-terminated text on the C heap, on its way to a C caller, who releases it with
// tessark_free_event_data. Large payloads are written straight into one, so that the text the
// caller gets is the only copy ever made.
class LibraryText {
 public:
  LibraryText() = default;
  // Room for `size` characters, not yet written, and the terminating NUL. Throws std::bad_alloc.
  static LibraryText allocate(size_t size);
  // library_text(text), owned.
  static LibraryText copy_of(std::string_view text);

  char* data() { return text_.get(); }
  size_t size() const { return size_; }
  std::string_view view() const { return {text_.get(), size_}; }
  bool empty() const { return !text_; }
  // For the receiver; the text is no longer owned here.
  char* release() { return text_.release(); }

 private:
  struct Free {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, Free> text_;
  size_t size_ = 0;
};

// A NUL-terminated copy on the C heap, every NUL byte of `text` left out so the receiver can never
// read a shortened text. Released by tessark_free_event_data. Throws std::bad_alloc.
char* library_text(std::string_view text);

}  // namespace tessark::ffi
