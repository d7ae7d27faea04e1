/*
 * Pins the multipart encoder down byte by byte: how a clock reading becomes a boundary, how parts
 * are laid out, how names and types that would break a header are rewritten, and what happens when
 * part data already holds the boundary. Most tests pass a clock with a known reading, so the
 * boundary is known beforehand and whole bodies can be compared with literals built around it.
 * Where no clock is passed the boundary can't be predicted, and the test checks only its shape.
 */
#include "http/client/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessark {
namespace {

// In nanoseconds, the unit of the clock readings. In hex it is 3b9aca00, the tail of the boundary
// below.
constexpr unsigned __int128 kOneSecond = 1'000'000'000;
const std::string kB = "----TessarkMultipart0000000000000000000000003b9aca00";  // boundary at one second

// The reading is captured by value, so the clock stays valid after this call returns. It gives the
// same answer however often the encoder asks, so a redraw can't count on time having passed.
BoundaryClock fixed_clock(unsigned __int128 nanos) {
  return [nanos] { return nanos; };
}

TEST(MultipartBoundary, ClockDigits) {
  // Both ends of the 128-bit range are here: zero must still be padded to 32 digits, and all bits
  // set must fill the 32 digits without being cut to 64 bits.
  const std::vector<std::pair<unsigned __int128, std::string>> cases = {
      {0, "00000000000000000000000000000000"},
      {kOneSecond, "0000000000000000000000003b9aca00"},
      {static_cast<unsigned __int128>(1735689600) * kOneSecond, "00000000000000001816687ec0570000"},
      {~static_cast<unsigned __int128>(0), "ffffffffffffffffffffffffffffffff"},
  };
  for (const auto& [nanos, digits] : cases) {
    EXPECT_EQ(multipart_boundary(nanos), "----TessarkMultipart" + digits);
  }
  const std::string live = encode_multipart({}).content_type;
  // The 52 is 20 characters of fixed prefix plus 32 hex digits. The assertion stops the test on a
  // wrong length, because the last check counts 32 back from the end.
  ASSERT_EQ(live.size(), std::string("multipart/form-data; boundary=").size() + 52);
  EXPECT_TRUE(live.starts_with("multipart/form-data; boundary=----TessarkMultipart"));
  EXPECT_EQ(live.find_first_not_of("0123456789abcdef", live.size() - 32), std::string::npos);
}

TEST(EncodeMultipart, TextAndFileLayout) {
  // The file data needs an explicit length, since a NUL would end a plain literal after "D". It
  // also ends in CR LF, which shows that the encoder adds its own line break and does not reuse
  // one from the data.
  const auto out = encode_multipart({MultipartPart::text("a", "1"),
                                     MultipartPart::file("f", "x.bin", "application/octet-stream",
                                                         std::string("D\0\r\n", 4))},
                                    fixed_clock(kOneSecond));
  EXPECT_EQ(out.content_type, "multipart/form-data; boundary=" + kB);
  EXPECT_EQ(out.body, "--" + kB + "\r\n" +
                          "Content-Disposition: form-data; name=\"a\"\r\n"
                          "\r\n"
                          "1\r\n" +
                          "--" + kB + "\r\n" +
                          "Content-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n"
                          "Content-Type: application/octet-stream\r\n"
                          "\r\n" +
                          std::string("D\0\r\n", 4) + "\r\n" +
                          "--" + kB + "--\r\n");
}

TEST(EncodeMultipart, EmptyListBytesPartAndEmptyValue) {
  const auto empty = encode_multipart({}, fixed_clock(kOneSecond));
  EXPECT_EQ(empty.body, "--" + kB + "--\r\n");
  // 58 is two dashes, the 52 of the boundary, two more dashes and CR LF. With no parts only the
  // closing delimiter is left.
  EXPECT_EQ(empty.body.size(), 58u);

  // A bytes part carries a type but no filename. An empty value still gets its blank line and its
  // own line break, hence the three CR LF in a row.
  const auto out = encode_multipart({MultipartPart::bytes("blob", "image/png", "PNG"), MultipartPart::text("e", "")},
                                    fixed_clock(kOneSecond));
  EXPECT_EQ(out.body, "--" + kB + "\r\n" +
                          "Content-Disposition: form-data; name=\"blob\"\r\n"
                          "Content-Type: image/png\r\n"
                          "\r\n"
                          "PNG\r\n" +
                          "--" + kB + "\r\n" +
                          "Content-Disposition: form-data; name=\"e\"\r\n"
                          "\r\n"
                          "\r\n" +
                          "--" + kB + "--\r\n");
}

TEST(EncodeMultipart, HeaderInjectionIsDefused) {
  const auto out = encode_multipart(
      {MultipartPart::file("n\"a\r\nX-Evil: 1", "a\".txt\n", "text/plain\r\nX-Evil: 2", "v"),
       MultipartPart::bytes("b", "text/x\n", "w")},
      fixed_clock(kOneSecond));
  // Quotes and line breaks in names become %22, %0D and %0A, so the text stays inside its quoted
  // parameter. A type with a control character is not escaped but replaced as a whole, and one
  // trailing line feed is enough for that.
  EXPECT_EQ(out.body, "--" + kB + "\r\n" +
                          "Content-Disposition: form-data; name=\"n%22a%0D%0AX-Evil: 1\"; filename=\"a%22.txt%0A\"\r\n"
                          "Content-Type: application/octet-stream\r\n"
                          "\r\n"
                          "v\r\n" +
                          "--" + kB + "\r\n" +
                          "Content-Disposition: form-data; name=\"b\"\r\n"
                          "Content-Type: application/octet-stream\r\n"
                          "\r\n"
                          "w\r\n" +
                          "--" + kB + "--\r\n");
}

TEST(EncodeMultipart, BoundaryFoundInDataIsDrawnAgain) {
  const unsigned __int128 t = kOneSecond;
  // A clock that does not move: the redraws step past every candidate the data holds.
  const auto stuck = encode_multipart({MultipartPart::text("a", "x" + multipart_boundary(t)),
                                       MultipartPart::file("f", "f", "t/t", multipart_boundary(t + 1) + "\r\n")},
                                      fixed_clock(t));
  // The first part holds the candidate for t and the second the one for t + 1, so t + 2 is the
  // first that is in neither. A search that looked only at the first part would stop at t + 1.
  const std::string chosen = multipart_boundary(t + 2);
  EXPECT_EQ(stuck.content_type, "multipart/form-data; boundary=" + chosen);
  EXPECT_TRUE(stuck.body.starts_with("--" + chosen + "\r\n"));
  EXPECT_TRUE(stuck.body.ends_with("--" + chosen + "--\r\n"));

  // A moving clock: the later reading is used as it is.
  std::vector<unsigned __int128> readings = {t, t + 500};
  size_t next = 0;
  // The first reading gives a boundary that the data holds, and the second, t + 500, must win over
  // the step to t + 1. The index is clamped, so further calls repeat the last reading and never
  // run past the vector.
  const auto moving = encode_multipart({MultipartPart::text("a", multipart_boundary(t))},
                                       [&] { return readings[std::min(next++, readings.size() - 1)]; });
  EXPECT_EQ(moving.content_type, "multipart/form-data; boundary=" + multipart_boundary(t + 500));

  // Names are not data: a boundary there does not make a delimiter.
  const auto in_name = encode_multipart({MultipartPart::text(multipart_boundary(t), "v")}, fixed_clock(t));
  EXPECT_EQ(in_name.content_type, "multipart/form-data; boundary=" + multipart_boundary(t));
}

}  // namespace
}  // namespace tessark
