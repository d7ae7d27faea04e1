#include "http/transport/response_head.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.h"
#include "http/transport/request_headers.h"

namespace tessark {
namespace {

// Room for the usual head at once, rather than growing it line by line.
constexpr size_t kHeadersReserved = 16;
constexpr size_t kHeadTextReserved = 512;

}  // namespace

// ---- ResponseHeaders

ResponseHeaders::ResponseHeaders(std::initializer_list<value_type> headers) {
  for (const auto& [name, value] : headers) append(name, value);
}

ResponseHeaders::ResponseHeaders(const ResponseHeaders& other) {
  if (other.count_ == 0 && other.text_size_ == 0) return;
  grow(other.count_, other.text_size_);
  std::memcpy(entries(), other.entries(), other.count_ * sizeof(Entry));
  std::memcpy(text_data(), other.text_data(), other.text_size_);
  count_ = other.count_;
  text_size_ = other.text_size_;
}

ResponseHeaders& ResponseHeaders::operator=(const ResponseHeaders& other) {
  if (this != &other) *this = ResponseHeaders(other);
  return *this;
}


namespace {

// A head is made and dropped once a response, nearly always in a block of the size the parser
// reserves: each thread keeps one such block spare rather than going to the heap for it.
struct SpareBlock {
  char* block = nullptr;
  bool gone = false;  // the thread is ending: blocks go back to the heap
  ~SpareBlock() {
    ::operator delete(block);
    block = nullptr;
    gone = true;
  }
};
thread_local SpareBlock t_spare;

}  // namespace

size_t ResponseHeaders::usual_block() { return kHeadersReserved * sizeof(Entry) + kHeadTextReserved; }

char* ResponseHeaders::allocate_block(size_t bytes) {
  if (bytes == usual_block() && t_spare.block) return std::exchange(t_spare.block, nullptr);
  return static_cast<char*>(::operator new(bytes));
}

void ResponseHeaders::release() {
  if (entry_room_ * sizeof(Entry) + text_room_ == usual_block() && !t_spare.block && !t_spare.gone)
    t_spare.block = block_;
  else
    ::operator delete(block_);
  block_ = nullptr;
}

void ResponseHeaders::grow(size_t count, size_t bytes) {
  if (count <= entry_room_ && bytes <= text_room_) return;
  // A head beyond 4 GiB is not one curl hands over; the offsets are 32 bits.
  if (count > UINT32_MAX / 2 || bytes > UINT32_MAX / 2) throw std::length_error("response head too large");
  const size_t entry_room = count <= entry_room_ ? entry_room_ : std::max<size_t>(count, 2 * size_t{entry_room_});
  const size_t text_room = bytes <= text_room_ ? text_room_ : std::max<size_t>(bytes, 2 * size_t{text_room_});
  // The block is aligned for any fundamental type, so the entries at its start are too.
  char* block = allocate_block(entry_room * sizeof(Entry) + text_room);
  if (block_) {
    std::memcpy(block, block_, count_ * sizeof(Entry));
    std::memcpy(block + entry_room * sizeof(Entry), text_data(), text_size_);
    release();
  }
  block_ = block;
  entry_room_ = static_cast<uint32_t>(entry_room);
  text_room_ = static_cast<uint32_t>(text_room);
}

char* ResponseHeaders::append_text(std::string_view part) {
  char* at = text_data() + text_size_;
  if (!part.empty()) std::memcpy(at, part.data(), part.size());
  text_size_ += static_cast<uint32_t>(part.size());
  return at;
}

void ResponseHeaders::append(std::string_view name, std::string_view value) {
  const size_t at = text_size_;
  grow(size_t{count_} + 1, at + name.size() + value.size());
  append_text(name);
  append_text(value);
  entries()[count_++] = {static_cast<uint32_t>(at), static_cast<uint32_t>(name.size()), static_cast<uint32_t>(value.size())};
}

void ResponseHeaders::append_lowered(std::string_view name, std::string_view value) {
  const size_t at = text_size_;
  const size_t end = at + name.size() + value.size();
  if (count_ >= entry_room_ || end > text_room_) grow(size_t{count_} + 1, end);
  char* out = text_data() + at;
  const char* in = name.data();
  const size_t n = name.size();
  // Lowered as it is copied, eight bytes at a time: the high bit of each byte that is A to Z, moved
  // down to 0x20. Seven bits of each byte plus a bias below 0x80 never carry into the next. The last
  // eight may overlap ones already done: lowering twice changes nothing.
  constexpr uint64_t k01 = 0x0101010101010101ull, k80 = 0x8080808080808080ull;
  auto lower8 = [](const char* from, char* to) {
    uint64_t w;
    std::memcpy(&w, from, 8);
    const uint64_t low7 = w & ~k80;
    const uint64_t upper = ~w & ((low7 + k01 * (0x80 - 'A')) ^ (low7 + k01 * (0x7F - 'Z'))) & k80;
    w |= upper >> 2;
    std::memcpy(to, &w, 8);
  };
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) lower8(in + i, out + i);
    if (i != n) lower8(in + n - 8, out + n - 8);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = text::ascii_lower(in[i]);
  }
  text::copy_short(out + n, value.data(), value.size());
  text_size_ = static_cast<uint32_t>(end);
  entries()[count_++] = {static_cast<uint32_t>(at), static_cast<uint32_t>(name.size()), static_cast<uint32_t>(value.size())};
}

void ResponseHeaders::continue_last(std::string_view more) {
  if (count_ == 0) return;
  // The last value ends the text, so it grows in place.
  grow(count_, size_t{text_size_} + 1 + more.size());
  append_text(" ");
  append_text(more);
  entries()[count_ - 1].value_size += static_cast<uint32_t>(1 + more.size());
}

void ResponseHeaders::clear() {
  count_ = 0;
  text_size_ = 0;
}

void ResponseHeaders::reserve(size_t text_bytes, size_t count) { grow(count, text_bytes); }

std::optional<std::string_view> ResponseHeaders::first(std::string_view name) const {
  for (const Entry* e = entries(); e != entries() + count_; ++e)
    if (name_of(*e) == name) return value_of(*e);
  return std::nullopt;
}

std::optional<std::string_view> ResponseHeaders::last(std::string_view name) const {
  for (const Entry* e = entries() + count_; e != entries();) {
    --e;
    if (name_of(*e) == name) return value_of(*e);
  }
  return std::nullopt;
}

// ---- HeaderMap

HeaderMap::HeaderMap(std::initializer_list<value_type> headers) : headers_(headers) { index(false); }

HeaderMap HeaderMap::from_response(ResponseHeaders&& headers) {
  HeaderMap out;
  out.headers_ = std::move(headers);
  out.index(true);
  return out;
}

void HeaderMap::index(bool visible_only) {
  ResponseHeaders::Entry* const entries = headers_.entries();
  const size_t count = headers_.count_;
  const auto* text = reinterpret_cast<const unsigned char*>(headers_.text_data());
  // Entries lie in the text in the order they came, so their offsets order the repeats of a name.
  // Most names differ in their first byte.
  auto less = [text](const ResponseHeaders::Entry& a, const ResponseHeaders::Entry& b) {
    if (a.name_size && b.name_size && text[a.at] != text[b.at]) return text[a.at] < text[b.at];
    const int order = std::string_view(reinterpret_cast<const char*>(text) + a.at, a.name_size)
                          .compare(std::string_view(reinterpret_cast<const char*>(text) + b.at, b.name_size));
    return order != 0 ? order < 0 : a.at < b.at;
  };
  if (count <= 16) {
    // A head's few entries: insertion sort, without std::sort's set-up.
    for (size_t i = 1; i < count; ++i) {
      const ResponseHeaders::Entry e = entries[i];
      size_t j = i;
      for (; j > 0 && less(e, entries[j - 1]); --j) entries[j] = entries[j - 1];
      entries[j] = e;
    }
  } else {
    std::sort(entries, entries + count, less);
  }
  // Usually the whole text is plain, and no value needs a look of its own.
  plain_ = text::needs_no_escape(headers_.text());
  const bool check_each = visible_only && !plain_ && !is_visible_ascii(headers_.text());
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i + 1 < count && headers_.name_of(entries[i]) == headers_.name_of(entries[i + 1])) continue;
    ResponseHeaders::Entry e = entries[i];
    if (check_each && !is_visible_ascii(headers_.value_of(e))) e.value_size = 0;
    entries[kept++] = e;
  }
  headers_.count_ = static_cast<uint32_t>(kept);
}

HeaderMap::const_iterator HeaderMap::find(std::string_view name) const {
  const ResponseHeaders::Entry* const entries = headers_.entries();
  const ResponseHeaders::Entry* const last = entries + headers_.count_;
  auto it = std::lower_bound(entries, last, name, [this](const ResponseHeaders::Entry& e, std::string_view n) {
    return headers_.name_of(e) < n;
  });
  if (it == last || headers_.name_of(*it) != name) return end();
  return begin() + (it - entries);
}

std::string_view HeaderMap::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("no header of that name");
  return (*it).second;
}

HttpVersion parse_http_version(std::string_view v) {
  if (v == "HTTP/1.1") return HttpVersion::Http11;
  if (v == "HTTP/2" || v == "HTTP/2.0") return HttpVersion::Http2;
  if (v == "HTTP/1.0") return HttpVersion::Http10;
  if (v == "HTTP/3" || v == "HTTP/3.0") return HttpVersion::Http3;
  return HttpVersion::Unknown;
}

namespace {

// Where a header line's name ends: names are short, and the first sixteen bytes hold most.
inline size_t find_colon(std::string_view line) {
#if defined(__SSE2__)
  if (line.size() >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data()));
    const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')));
    if (hits != 0) return static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  return line.find(':');
}

}  // namespace

std::optional<uint64_t> parse_content_length(std::string_view value) {
  // Nearly always a few digits alone.
  if (!value.empty() && value.size() <= 18) {
    uint64_t n = 0;
    size_t i = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) n = n * 10 + static_cast<uint64_t>(value[i] - '0');
    if (i == value.size()) return n;
  }
  std::optional<uint64_t> out;
  for (;;) {
    const size_t comma = value.find(',');
    const std::string_view item = text::trim(value.substr(0, comma), text::kBlanks);
    if (item.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<uint64_t>(c - '0');
      if (n > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return std::nullopt;  // beyond curl_off_t
      n = n * 10 + digit;
    }
    if (out && *out != n) return std::nullopt;
    out = n;
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

ResponseHeadParser::Step ResponseHeadParser::feed(std::string_view line) {
  if (step_ != Step::More) return step_;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  ResponseHead& b = head_;
  if (line.starts_with("HTTP/")) {
    b.status = 0;
    b.version = HttpVersion::Unknown;
    b.headers.clear();
    b.headers.reserve(kHeadTextReserved, kHeadersReserved);
    content_length_.reset();
    auto sp = line.find(' ');
    b.version = parse_http_version(line.substr(0, sp));
    if (sp != std::string_view::npos) {
      unsigned status = 0;
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + static_cast<unsigned>(line[i] - '0');
      b.status = static_cast<uint16_t>(status);
    }
  } else if (line.empty()) {
    if (b.status >= 100 && b.status < 200 && b.status != 101) {
      // An interim answer; the real head follows.
      b.status = 0;
      b.version = HttpVersion::Unknown;
      b.headers.clear();
      content_length_.reset();
    } else if (b.status != 0) {
      step_ = Step::Complete;
    }
  } else if (line.front() == ' ' || line.front() == '\t') {
    b.headers.continue_last(text::trim(line, text::kBlanks));
  } else if (auto colon = find_colon(line); colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    std::string_view value = text::trim(line.substr(colon + 1), text::kBlanks);
    if (name.size() == 14 && text::ascii_iequals(name, "content-length")) {
      auto length = parse_content_length(value);
      if (!length || (content_length_ && *content_length_ != *length)) {
        invalid_ = length ? "conflicting Content-Length values" : "invalid Content-Length";
        step_ = Step::Invalid;
        return step_;
      }
      content_length_ = length;
    }
    b.headers.append_lowered(name, value);
  }
  return step_;
}

}  // namespace tessark
