#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessark {

// One form-data part. `data` is the value of a Text part and the content of File and Bytes parts.
struct MultipartPart {
  enum class Kind : uint8_t { Text, File, Bytes };

  Kind kind = Kind::Text;
  std::string name;
  std::string filename;      // File only
  std::string content_type;  // File and Bytes
  std::string data;

  static MultipartPart text(std::string name, std::string value) {
    return {Kind::Text, std::move(name), {}, {}, std::move(value)};
  }
  static MultipartPart file(std::string name, std::string filename, std::string content_type, std::string data) {
    return {Kind::File, std::move(name), std::move(filename), std::move(content_type), std::move(data)};
  }
  static MultipartPart bytes(std::string name, std::string content_type, std::string data) {
    return {Kind::Bytes, std::move(name), {}, std::move(content_type), std::move(data)};
  }
};

struct MultipartBody {
  std::string body;
  std::string content_type;  // "multipart/form-data; boundary=..."
};

// Nanoseconds since 1970-01-01 UTC; 0 for a reading before that.
using BoundaryClock = std::function<unsigned __int128()>;
unsigned __int128 wall_clock_nanos();

// "----TessarkMultipart" followed by the nanoseconds as 32 lower-case hex digits.
std::string multipart_boundary(unsigned __int128 nanos);

// Never fails. A boundary that occurs in some part's data is drawn again from a later reading.
MultipartBody encode_multipart(const std::vector<MultipartPart>& parts);
MultipartBody encode_multipart(const std::vector<MultipartPart>& parts, const BoundaryClock& clock);

// The Content-Disposition line of one part, CRLF included. `"`, CR and LF in the name and file
// name are percent-encoded so they cannot end the quoted text or the header.
void write_part_header(std::string& out, std::string_view name, std::optional<std::string_view> filename);

}  // namespace tessark
