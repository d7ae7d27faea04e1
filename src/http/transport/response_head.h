#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessark {

enum class HttpVersion : uint8_t { Unknown, Http10, Http11, Http2, Http3 };

// Header lines held as one text and where each name and value lies in it: a head is copied once,
// as it arrives, and handed on without rebuilding its strings.
class ResponseHeaders {
  struct Entry {
    uint32_t at;  // the name; the value follows it
    uint32_t name_size;
    uint32_t value_size;
  };

 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = ResponseHeaders::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type pair;
      const value_type* operator->() const { return &pair; }
    };

    const_iterator() = default;
    value_type operator*() const { return {{text_ + entry_->at, entry_->name_size},
                                           {text_ + entry_->at + entry_->name_size, entry_->value_size}}; }
    pointer operator->() const { return {**this}; }
    value_type operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++() { ++entry_; return *this; }
    const_iterator operator++(int) { auto old = *this; ++entry_; return old; }
    const_iterator& operator--() { --entry_; return *this; }
    const_iterator operator--(int) { auto old = *this; --entry_; return old; }
    const_iterator& operator+=(difference_type n) { entry_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { entry_ -= n; return *this; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.entry_ - b.entry_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.entry_ == b.entry_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.entry_ <=> b.entry_; }

   private:
    friend class ResponseHeaders;
    const_iterator(const char* text, const Entry* entry) : text_(text), entry_(entry) {}
    const char* text_ = nullptr;
    const Entry* entry_ = nullptr;
  };
  using iterator = const_iterator;

  ResponseHeaders() = default;
  // Names and values as given.
  ResponseHeaders(std::initializer_list<value_type> headers);
  ResponseHeaders(const ResponseHeaders& other);
  ResponseHeaders& operator=(const ResponseHeaders& other);
  // Heads are moved often along a response's way: a move is a few words, and the emptied one's
  // destruction a test.
  ResponseHeaders(ResponseHeaders&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)),
        count_(std::exchange(other.count_, 0)),
        entry_room_(std::exchange(other.entry_room_, 0)),
        text_size_(std::exchange(other.text_size_, 0)),
        text_room_(std::exchange(other.text_room_, 0)) {}
  ResponseHeaders& operator=(ResponseHeaders&& other) noexcept {
    if (this != &other) {
      if (block_) release();
      block_ = std::exchange(other.block_, nullptr);
      count_ = std::exchange(other.count_, 0);
      entry_room_ = std::exchange(other.entry_room_, 0);
      text_size_ = std::exchange(other.text_size_, 0);
      text_room_ = std::exchange(other.text_room_, 0);
    }
    return *this;
  }
  ~ResponseHeaders() {
    if (block_) release();
  }

  void append(std::string_view name, std::string_view value);
  // The name with its ASCII letters in lower case.
  void append_lowered(std::string_view name, std::string_view value);
  // Continues the last value: a space, then `more`. Nothing when there is no header yet.
  void continue_last(std::string_view more);
  // Keeps the room taken.
  void clear();
  void reserve(size_t text_bytes, size_t count);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return {text_data(), entries()}; }
  const_iterator end() const { return {text_data(), entries() + count_}; }
  value_type operator[](size_t i) const { return begin()[static_cast<std::ptrdiff_t>(i)]; }
  // Holds every name and value (and perhaps bytes of none).
  std::string_view text() const { return {text_data(), text_size_}; }
  // The value of the first header of that name, compared byte for byte.
  std::optional<std::string_view> first(std::string_view name) const;
  std::optional<std::string_view> last(std::string_view name) const;

  friend bool operator==(const ResponseHeaders& a, const ResponseHeaders& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  friend class HeaderMap;
  std::string_view name_of(const Entry& e) const { return {text_data() + e.at, e.name_size}; }
  std::string_view value_of(const Entry& e) const { return {text_data() + e.at + e.name_size, e.value_size}; }

  // One block holds both: the entries first, then the text.
  Entry* entries() const { return reinterpret_cast<Entry*>(block_); }
  char* text_data() const { return block_ + entry_room_ * sizeof(Entry); }
  // Room for `count` entries and `bytes` of text in all; what is there is kept.
  void grow(size_t count, size_t bytes);
  char* append_text(std::string_view part);
  static size_t usual_block();
  static char* allocate_block(size_t bytes);
  void release();

  char* block_ = nullptr;
  uint32_t count_ = 0;
  uint32_t entry_room_ = 0;
  uint32_t text_size_ = 0;
  uint32_t text_room_ = 0;
};

// Headers by name: one value per name, names in ascending byte order, as std::map<std::string,
// std::string> would hold them. Made from a response's ResponseHeaders in place, without copying them.
class HeaderMap {
 public:
  using value_type = ResponseHeaders::value_type;
  using const_iterator = ResponseHeaders::const_iterator;
  using iterator = const_iterator;

  HeaderMap() = default;
  // A later value of a name replaces an earlier one.
  HeaderMap(std::initializer_list<value_type> headers);
  template <std::ranges::input_range R>
    requires(!std::same_as<std::remove_cvref_t<R>, HeaderMap> &&
             std::convertible_to<decltype(std::ranges::begin(std::declval<const R&>())->first), std::string_view> &&
             std::convertible_to<decltype(std::ranges::begin(std::declval<const R&>())->second), std::string_view>)
  HeaderMap(const R& headers) {  // NOLINT: implicit, as a map converts
    for (const auto& [name, value] : headers) headers_.append(name, value);
    index(false);
  }

  // The headers of a response as callers get them: the last value of a name wins, and a value with
  // a byte outside tab and 0x20-0x7E becomes "". Names are compared as they are (the parse lowered them).
  static HeaderMap from_response(ResponseHeaders&& headers);

  size_t size() const { return headers_.size(); }
  bool empty() const { return headers_.empty(); }
  const_iterator begin() const { return headers_.begin(); }
  const_iterator end() const { return headers_.end(); }
  const_iterator find(std::string_view name) const;
  // Holds every name and value (and perhaps bytes of none).
  std::string_view text() const { return headers_.text(); }
  bool contains(std::string_view name) const { return find(name) != end(); }
  // Every name and value is printable ASCII without a quote or a backslash: JSON and JavaScript
  // take them as they are. False says only that some byte of text() may not be.
  bool plain() const { return plain_; }
  // Throws std::out_of_range when there is no such name.
  std::string_view at(std::string_view name) const;
  void clear() {
    headers_.clear();
    plain_ = true;
  }

  friend bool operator==(const HeaderMap& a, const HeaderMap& b) { return a.headers_ == b.headers_; }

 private:
  // Sorts by name and keeps the last of each name; `visible_only` empties the other values.
  void index(bool visible_only);
  ResponseHeaders headers_;
  bool plain_ = true;
};

struct ResponseHead {
  uint16_t status = 0;
  HttpVersion version = HttpVersion::Unknown;
  // Every header in arrival order: lower-case name, value without surrounding blanks.
  ResponseHeaders headers;
};

// The lines of a response head, one at a time, as curl's header callback hands them over. Interim
// answers (1xx but 101) are dropped and the next head starts afresh; a folded line continues the
// header before it; a Content-Length that is not one number, or two that differ, make the head
// invalid (curl would skip a length it cannot read and take the body up to the close as
// complete). Once complete or invalid, later lines (trailers) change nothing.
class ResponseHeadParser {
 public:
  enum class Step : uint8_t { More, Complete, Invalid };

  // `line` with or without its line end.
  Step feed(std::string_view line);
  Step step() const { return step_; }
  // The head as far as it has come; taken once complete.
  ResponseHead& head() { return head_; }
  std::optional<uint64_t> content_length() const { return content_length_; }
  // Why the head is invalid.
  const std::string& invalid_reason() const { return invalid_; }

 private:
  ResponseHead head_;
  std::optional<uint64_t> content_length_;
  std::string invalid_;
  Step step_ = Step::More;
};

HttpVersion parse_http_version(std::string_view text);
// A Content-Length value: one number, or a list that repeats one number; nullopt otherwise.
std::optional<uint64_t> parse_content_length(std::string_view value);

}  // namespace tessark
