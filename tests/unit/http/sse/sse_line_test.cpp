/*
 * Checks the two steps that turn a response body into SSE lines. The decoder takes chunks cut at
 * arbitrary bytes and gives back complete lines as valid UTF-8; the scanner then sorts a single
 * line into comment, id, retry or ordinary line. The decoder is used in a fixed rhythm: feed a
 * chunk, call next_line() until it is empty, and after the last chunk call finish() and drain once
 * more.
 */
#include "http/sse/sse_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessark {
namespace {

struct ScanCase {
  std::string line;
  SseLine expected;
};

// Empty lines and lines starting with a colon count as comments. A field is recognized only in
// lower case with the colon directly after its name, so "ID:1" and "id :1" stay ordinary lines. An
// id loses its leading white space, Unicode white space included, but keeps what trails: "id:  7
// " gives "7  ".
TEST(ScanSseLine, ClassifiesLines) {
  const std::vector<ScanCase> cases = {
      {"", SseLine::comment()},
      {":", SseLine::comment()},
      {": keep-alive", SseLine::comment()},
      {"a", SseLine::line("a")},
      {"id", SseLine::line("id")},
      {"id 42", SseLine::line("id 42")},
      {"retry", SseLine::line("retry")},
      {"data: x", SseLine::line("data: x")},
      {"event:update", SseLine::line("event:update")},
      {"ID:1", SseLine::line("ID:1")},
      {"Id:1", SseLine::line("Id:1")},
      {"RETRY:5", SseLine::line("RETRY:5")},
      {"Retry:5", SseLine::line("Retry:5")},
      {"id :1", SseLine::line("id :1")},
      {"id:", SseLine::id("")},
      {"id:   ", SseLine::id("")},
      {"id: 42", SseLine::id("42")},
      {"id:  7  ", SseLine::id("7  ")},
      {"id:\xC2\xA0x", SseLine::id("x")},
      {"id:\xE3\x80\x80\xE2\x80\xA8\xE1\x9A\x80y", SseLine::id("y")},
      {"id:\xE2\x80\x8Bz", SseLine::id("\xE2\x80\x8Bz")},  // U+200B is not white space
      {"id:a:b", SseLine::id("a:b")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_sse_line(c.line), c.expected) << c.line;
  }
}

TEST(ScanSseLine, RetryValues) {
  // The number is trimmed on both sides and may have one plus sign and leading zeros. Some
  // literals are written in two pieces because a hex escape takes in all hex digits that follow,
  // so "\xA05000" would be read as one escape.
  const std::vector<std::pair<std::string, uint64_t>> numbers = {
      {"retry:5000", 5000},
      {"retry:  5000  ", 5000},
      {"retry:+5000", 5000},
      {"retry:0005000", 5000},
      {"retry:\t5000\r", 5000},
      {"retry:\xC2\xA0" "5000\xE2\x80\x83", 5000},
      {"retry:\xC2\x85" "7\xE2\x81\x9F", 7},
      {"retry:0", 0},
      {"retry:18446744073709551615", UINT64_MAX},
  };
  for (const auto& [line, ms] : numbers) {
    EXPECT_EQ(scan_sse_line(line), SseLine::retry(ms)) << line;
  }
  // A value that is not a whole uint64_t falls back to an ordinary line with its full text
  // unchanged, rather than to 0 or a clamped number. The limit is exact: 18446744073709551615 is
  // accepted above, and one more is refused here.
  const std::vector<std::string> not_numbers = {
      "retry:",         "retry:   ",     "retry:-5",  "retry:+",     "retry:-",
      "retry:++5",      "retry:+-5",     "retry:5 000", "retry:5s",  "retry:1e3",
      "retry:0x10",     "retry:18446744073709551616", "retry:99999999999999999999",
      "retry:5\xE2\x80\x8B",
  };
  for (const auto& line : not_numbers) {
    EXPECT_EQ(scan_sse_line(line), SseLine::line(line)) << line;
  }
}

// Feeds the chunks, draining lines after each one as the readers do, then ends the body.
std::vector<std::string> decode(const std::vector<std::string>& chunks) {
  SseLineDecoder decoder;
  std::vector<std::string> lines;
  // Copies each returned view into a string of its own before the decoder is called again.
  const auto drain = [&] {
    while (auto line = decoder.next_line()) lines.emplace_back(*line);
  };
  for (const auto& chunk : chunks) {
    decoder.feed(chunk);
    drain();
  }
  // Releases a last line that has no line feed, hence the second drain: "a\nlast" yields "a" after
  // the feed and "last" only now.
  decoder.finish();
  drain();
  return lines;
}

using Lines = std::vector<std::string>;

struct DecodeCase {
  const char* what;
  std::vector<std::string> chunks;
  Lines expected;
};

// Only a line feed ends a line, and all CRs directly before it are dropped, so "a\r\r\n" gives
// "a". A CR followed by other text belongs to the line. As the next chunk decides which it is, a
// CR at the end of a chunk has to wait. At the end of the body trailing CRs are dropped as well,
// and if nothing else is left there is no line.
TEST(SseLineDecoder, LineEnds) {
  const std::vector<DecodeCase> cases = {
      {"LF and CRLF; a lone CR stays", {"a\nb\r\nc\rd\n"}, {"a", "b", "c\rd"}},
      {"CRLF split across chunks", {"a\r", "\nb\n"}, {"a", "b"}},
      {"CRLF split by an empty chunk", {"a\r", "", "\nb\n"}, {"a", "b"}},
      {"CR then more text", {"a\r", "b\n"}, {"a\rb"}},
      {"LF after CRLF is an empty line", {"a\r\n", "\n"}, {"a", ""}},
      {"two CRs before LF", {"a\r\r\n"}, {"a"}},
      {"blank lines, only CRs at the end", {"\n\r\n\r"}, {"", ""}},
      {"line across chunks", {"da", "ta: ", "x\n"}, {"data: x"}},
      {"final line without end", {"a\nlast"}, {"a", "last"}},
      {"body ending in CR", {"a\r"}, {"a"}},
      {"empty body", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.chunks), c.expected) << c.what;
  }
}

// An incomplete character at the end of a chunk is held until the next one completes it or shows
// that it cannot. A held prefix that fails becomes a single U+FFFD, even if it is two bytes long
// as in "a\xE2\x82". The pair C0 80 is no such prefix, so each of its bytes is replaced
// separately.
TEST(SseLineDecoder, Utf8AcrossChunks) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string smile = "\xF0\x9F\x98\x80";
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<DecodeCase> cases = {
      {"3-byte split 1|2", {"x\xE2", "\x82\xAC\n"}, {"x" + euro}},
      {"3-byte split 2|1", {"\xE2\x82", "\xACy\n"}, {euro + "y"}},
      {"3-byte split 1|1|1", {"\xE2", "\x82", "\xAC\n"}, {euro}},
      {"4-byte split 3|1", {"\xF0\x9F\x98", "\x80\n"}, {smile}},
      {"4-byte split 1|3 after CR", {"a\r\xF0", "\x9F\x98\x80\n"}, {"a\r" + smile}},
      {"held bytes at the end", {"a\xE2\x82"}, {"a" + fffd}},
      {"held byte then a non-continuation", {"\xE2", "A\n"}, {fffd + "A"}},
      {"held byte then LF", {"a\xE2", "\nb\n"}, {"a" + fffd, "b"}},
      {"invalid bytes inside a chunk", {"a\xFF\xE2" "A\xC0\x80\n"}, {"a" + fffd + fffd + "A" + fffd + fffd}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.chunks), c.expected) << c.what;
  }
}

TEST(SseLineDecoder, ReadErrorWritesHeldBytesAndKeepsTheLine) {
  SseLineDecoder decoder;
  decoder.feed("a\xE2");
  EXPECT_FALSE(decoder.next_line());
  // Gives up on the held first byte, which becomes one U+FFFD, but leaves the unfinished line "a"
  // in place. The 82 that follows can no longer complete a character and becomes a second one, and
  // "b" still joins the same line.
  decoder.flush_split_character();
  decoder.feed("\x82" "b\n");
  EXPECT_EQ(decoder.next_line(), std::optional<std::string_view>("a\xEF\xBF\xBD\xEF\xBF\xBD" "b"));
}

TEST(SseLineDecoder, FinalLineOnceThenNothing) {
  SseLineDecoder decoder;
  decoder.feed("tail");
  EXPECT_FALSE(decoder.next_line());
  decoder.finish();
  EXPECT_EQ(decoder.next_line(), std::optional<std::string_view>("tail"));
  EXPECT_FALSE(decoder.next_line());
  // Once finish() has been called the decoder accepts nothing more, so even a complete line is
  // ignored.
  decoder.feed("more\n");
  EXPECT_FALSE(decoder.next_line());
  EXPECT_TRUE(decoder.finished());
}

// Byte-by-byte feeding with lines taken at irregular moments exercises the buffer compaction.
TEST(SseLineDecoder, LongBodyInTinyChunks) {
  // Padding of 0 to 96 characters and three kinds of line end vary where lines fall relative to
  // the moments they are taken. Each line ends in a three-byte character, which single-byte
  // feeding always splits.
  std::string body;
  Lines expected;
  const char* ends[] = {"\n", "\r\n", "\r\r\n"};
  for (int i = 0; i < 3000; ++i) {
    std::string line = "data: " + std::to_string(i) + std::string(i % 97, 'x') + "\xE2\x82\xAC";
    body += line + ends[i % 3];
    expected.push_back(line);
  }
  SseLineDecoder decoder;
  Lines lines;
  for (size_t i = 0; i < body.size(); ++i) {
    decoder.feed(std::string_view(body).substr(i, 1));
    if (i % 7 == 0) {
      while (auto line = decoder.next_line()) lines.emplace_back(*line);
    }
  }
  decoder.finish();
  while (auto line = decoder.next_line()) lines.emplace_back(*line);
  EXPECT_EQ(lines, expected);
}

// A line past the cap ends the decoding, whether its line feed has come or not; the lines before
// it still come out, and nothing is held afterwards.
TEST(SseLineDecoder, LineLongerThanTheCapEndsTheDecoding) {
  const std::string at_cap(kMaxSseLineBytes, 'x');
  for (bool terminated : {true, false}) {
    SCOPED_TRACE(terminated ? "complete" : "unterminated");
    SseLineDecoder decoder;
    // The cap applies to the text without its line end, so a line of exactly kMaxSseLineBytes
    // followed by CR LF still passes.
    decoder.feed("a\n" + at_cap + "\r\n");
    EXPECT_EQ(decoder.next_line(), std::optional<std::string_view>("a"));
    EXPECT_EQ(decoder.next_line()->size(), kMaxSseLineBytes);
    EXPECT_FALSE(decoder.overlong());
    // An unterminated line right at the cap is not too long yet; the single "y" fed next tips it
    // over. From then on neither "c", complete in that same chunk, nor the later "d" comes out.
    decoder.feed("b\n" + at_cap);
    EXPECT_EQ(decoder.next_line(), std::optional<std::string_view>("b"));
    EXPECT_FALSE(decoder.next_line());
    EXPECT_FALSE(decoder.overlong());
    decoder.feed(terminated ? "y\nc\n" : "y");
    EXPECT_FALSE(decoder.next_line());
    EXPECT_TRUE(decoder.overlong());
    decoder.feed("d\n");
    decoder.finish();
    EXPECT_FALSE(decoder.next_line());
  }
  EXPECT_EQ(sse_line_too_long("SSE read: "), "SSE read: line longer than 1048576 bytes");
}

}  // namespace
}  // namespace tessark
