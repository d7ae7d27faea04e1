/*
 * Builds a multipart/form-data body in memory, together with the content type that names its
 * boundary. The encoder takes a boundary from a clock reading, redraws it while any part's data
 * contains it, then appends the parts to one string reserved up front. The clock is a parameter,
 * so a fixed one gives repeatable output.
 */
#include "http/client/multipart.h"

#include <algorithm>
#include <chrono>

namespace tessark {

namespace {

constexpr std::string_view kBoundaryPrefix = "----TessarkMultipart";
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kContentTypePrefix = "multipart/form-data; boundary=";
constexpr std::string_view kFallbackContentType = "application/octet-stream";

// Other bytes, percent signs included, pass through unchanged: a"b becomes a%22b.
void append_quoted_field(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
}

// A CR or LF would let the value start a header of its own.
std::string_view safe_content_type(std::string_view content_type) {
  // An offending value is replaced whole, not trimmed. The view may point into the argument, which
  // must outlive it.
  return content_type.find_first_of("\r\n") == std::string_view::npos ? content_type : kFallbackContentType;
}

bool occurs_in_data(const std::vector<MultipartPart>& parts, std::string_view boundary) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](const MultipartPart& p) { return p.data.find(boundary) != std::string::npos; });
}

size_t size_bound(const std::vector<MultipartPart>& parts, size_t boundary_size) {
  // Fixed text per part is well under 128 bytes; escaping at most triples a name.
  size_t total = boundary_size + 8;
  for (const auto& p : parts) {
    // A File part needs 78 fixed bytes besides the boundary, so 128 leaves room. The max covers a
    // short type being replaced by the longer fallback.
    total += boundary_size + 128 + 3 * (p.name.size() + p.filename.size()) +
             std::max(p.content_type.size(), kFallbackContentType.size()) + p.data.size();
  }
  return total;
}

}  // namespace

unsigned __int128 wall_clock_nanos() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A negative count cast to unsigned would become a huge number.
  return since_epoch.count() < 0 ? 0 : static_cast<unsigned __int128>(since_epoch.count());
}

std::string multipart_boundary(unsigned __int128 nanos) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kBoundaryPrefix);
  out.resize(kBoundaryPrefix.size() + 32);
  // Digits are filled from the right, lowest four bits first, so small readings keep leading
  // zeros: 255 ends in "ff" after 30 zeros. The length is always 20 + 32 = 52.
  for (size_t i = out.size(); i > kBoundaryPrefix.size(); --i) {
    out[i - 1] = kHex[static_cast<unsigned>(nanos & 0xF)];
    nanos >>= 4;
  }
  return out;
}

void write_part_header(std::string& out, std::string_view name, std::optional<std::string_view> filename) {
  out += "Content-Disposition: form-data; name=\"";
  append_quoted_field(out, name);
  out += '"';
  if (filename) {
    out += "; filename=\"";
    append_quoted_field(out, *filename);
    out += '"';
  }
  out += kCrlf;
}

MultipartBody encode_multipart(const std::vector<MultipartPart>& parts) {
  return encode_multipart(parts, wall_clock_nanos);
}

MultipartBody encode_multipart(const std::vector<MultipartPart>& parts, const BoundaryClock& clock) {
  unsigned __int128 nanos = clock();
  std::string boundary = multipart_boundary(nanos);
  // Each redraw is strictly later, and the data holds only finitely many candidates.
  while (occurs_in_data(parts, boundary)) {
    // The +1 guarantees progress when the clock stands still or steps back: a clock stuck at 5
    // yields 5, 6, 7.
    nanos = std::max(clock(), nanos + 1);
    boundary = multipart_boundary(nanos);
  }

  MultipartBody result;
  result.content_type.reserve(kContentTypePrefix.size() + boundary.size());
  result.content_type.append(kContentTypePrefix).append(boundary);

  std::string& out = result.body;
  out.reserve(size_bound(parts, boundary.size()));
  for (const auto& part : parts) {
    out.append("--").append(boundary).append(kCrlf);
    // A File part with an empty filename still gets filename="", while Bytes parts get no filename
    // at all.
    write_part_header(out, part.name,
                      part.kind == MultipartPart::Kind::File ? std::optional<std::string_view>(part.filename)
                                                             : std::nullopt);
    if (part.kind != MultipartPart::Kind::Text) {
      out.append("Content-Type: ").append(safe_content_type(part.content_type)).append(kCrlf);
    }
    out.append(kCrlf);
    out.append(part.data);
    // This CRLF belongs to the delimiter that follows, so a newline ending the data itself is
    // kept.
    out.append(kCrlf);
  }
  out.append("--").append(boundary).append("--").append(kCrlf);
  return result;
}

}  // namespace tessark
