/*
 * Feeds ResponseHeadParser header lines one at a time and compares the head it has gathered, then
 * checks that ResponseHeaders turned into a HeaderMap reads like a plain std::map. The map tests
 * append name and value pairs directly, without the parser, convert them with from_response and
 * compare the result with as_map, a simple model kept here. Fixed tables cover chosen edge cases,
 * and a seeded generator adds two hundred mixed heads.
 */
#include "http/transport/response_head.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/transport/request_headers.h"

namespace tessark {
namespace {

using Step = ResponseHeadParser::Step;
using Headers = ResponseHeaders;

// The head's fields are expected for unfinished and refused heads too. With lengths 5 and then 6,
// the step is Invalid while the headers still hold the accepted 5, so a refused line must not be
// appended.
struct Case {
  const char* name;
  std::vector<std::string> lines;  // as curl hands them over, line ends included
  Step step;
  uint16_t status;
  HttpVersion version;
  Headers headers;
  std::string invalid;
};

TEST(ResponseHeadParserTest, LinesMakeOneHead) {
  const std::vector<Case> cases = {
      {"plain", {"HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n", "X-A:  b  \r\n", "\r\n"},
       Step::Complete, 200, HttpVersion::Http11, {{"content-type", "text/plain"}, {"x-a", "b"}}, ""},
      {"names lower-cased, order and repeats kept", {"HTTP/2 204\r\n", "X-Twice: one\r\n", "x-TWICE: two\r\n", "\r\n"},
       Step::Complete, 204, HttpVersion::Http2, {{"x-twice", "one"}, {"x-twice", "two"}}, ""},
      {"interim answers are dropped",
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n", "\r\n",
        "HTTP/1.1 201 Created\r\n", "Content-Length: 3\r\n", "\r\n"},
       Step::Complete, 201, HttpVersion::Http11, {{"content-length", "3"}}, ""},
      {"101 is a final answer", {"HTTP/1.1 101 Switching Protocols\r\n", "Upgrade: x\r\n", "\r\n"},
       Step::Complete, 101, HttpVersion::Http11, {{"upgrade", "x"}}, ""},
      {"folded lines continue the header before them",
       {"HTTP/1.1 200 OK\n", "X-Long: one\n", " two\n", "\t three \n", "\n"},
       Step::Complete, 200, HttpVersion::Http11, {{"x-long", "one two three"}}, ""},
      {"a fold before any header is ignored", {"HTTP/1.0 200 OK\r\n", " stray\r\n", "\r\n"},
       Step::Complete, 200, HttpVersion::Http10, {}, ""},
      {"a repeated length that agrees", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5, 5\r\n", "content-length: 5\r\n", "\r\n"},
       Step::Complete, 200, HttpVersion::Http11, {{"content-length", "5, 5"}, {"content-length", "5"}}, ""},
      {"conflicting lengths", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "Content-Length: 6\r\n"},
       Step::Invalid, 200, HttpVersion::Http11, {{"content-length", "5"}}, "conflicting Content-Length values"},
      {"a list that disagrees", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5, 6\r\n"},
       Step::Invalid, 200, HttpVersion::Http11, {}, "invalid Content-Length"},
      {"a length that is no number", {"HTTP/1.1 200 OK\r\n", "Content-Length: 12a\r\n"},
       Step::Invalid, 200, HttpVersion::Http11, {}, "invalid Content-Length"},
      {"an interim length does not count", {"HTTP/1.1 100 Continue\r\n", "Content-Length: 1\r\n", "\r\n",
       "HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "\r\n"},
       Step::Complete, 200, HttpVersion::Http11, {{"content-length", "2"}}, ""},
      {"trailers after the head change nothing", {"HTTP/1.1 200 OK\r\n", "\r\n", "X-Trailer: t\r\n", "HTTP/1.1 500 No\r\n", "\r\n"},
       Step::Complete, 200, HttpVersion::Http11, {}, ""},
      {"not complete without its blank line", {"HTTP/1.1 200 OK\r\n", "X-A: b\r\n"},
       Step::More, 200, HttpVersion::Http11, {{"x-a", "b"}}, ""},
      {"only A to Z are lowered, wherever they stand in a name",
       {"HTTP/1.1 200 OK\r\n", "@AZ[`az{\xC1\xDA-Long-Name-Of-MIXED-Case0189: V\r\n", "X: \r\n", "\r\n"},
       Step::Complete, 200, HttpVersion::Http11,
       {{"@az[`az{\xC1\xDA-long-name-of-mixed-case0189", "V"}, {"x", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHeadParser parser;
    Step step = Step::More;
    // Only the answer to the last line is kept, so lines fed after the blank one must go on
    // answering Complete.
    for (const auto& line : c.lines) step = parser.feed(line);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(parser.head().status, c.status);
    EXPECT_EQ(parser.head().version, c.version);
    EXPECT_EQ(parser.head().headers, c.headers);
    EXPECT_EQ(parser.invalid_reason(), c.invalid);
  }
}

// Names are lowered and values copied in words: every short length, around those widths.
TEST(ResponseHeadParserTest, NamesAndValuesOfEveryShortLength) {
  for (size_t n = 1; n <= 18; ++n)
    for (size_t v = 0; v <= 20; ++v) {
      std::string name, lowered, value;
      for (size_t i = 0; i < n; ++i) {
        // Case alternates by position: three bytes give "aBc" and lowered "abc". With n at most 18
        // the letters never wrap, so a byte copied from the wrong place shows.
        name += static_cast<char>((i % 2 ? 'A' : 'a') + i % 26);
        lowered += static_cast<char>('a' + i % 26);
      }
      // Values are upper case only, so lowering that ran past the name into the value would show
      // in the comparison.
      for (size_t i = 0; i < v; ++i) value += static_cast<char>('A' + i % 26);
      ResponseHeadParser parser;
      parser.feed("HTTP/1.1 200 OK\r\n");
      parser.feed(name + ": " + value + "\r\n");
      parser.feed("X: y\r\n");
      ASSERT_EQ(parser.feed("\r\n"), Step::Complete);
      EXPECT_EQ(parser.head().headers, (ResponseHeaders{{lowered, value}, {"x", "y"}})) << n << " " << v;
    }
}

// A response's header map as it has always read: std::map, last value wins, a value outside
// visible ASCII emptied.
using Lines = std::vector<std::pair<std::string, std::string>>;

// The last value replaces earlier ones whether it is visible or not: after "5" and then a
// non-ASCII value for "a", the 5 does not come back. std::map also sorts by name, which fixes the
// iteration order expected of HeaderMap.
Lines as_map(const Lines& lines) {
  std::map<std::string, std::string> map;
  for (const auto& [name, value] : lines) map.insert_or_assign(name, is_visible_ascii(value) ? value : "");
  return {map.begin(), map.end()};
}

void expect_reads_as_map(const Lines& lines) {
  ResponseHeaders headers;
  for (const auto& [name, value] : lines) headers.append(name, value);
  // A copy reads the same and goes its own way.
  ResponseHeaders copy = headers;
  EXPECT_EQ(copy, headers);
  // The copy is changed and then assigned over, so assignment must drop the extra entry. If the
  // two shared storage, the entry would reach headers as well, and the later comparison of copy
  // with lines would fail.
  copy.append("copy", "only");
  copy = headers;
  EXPECT_EQ(copy, headers);
  // headers is given up here and not read again. The copy is compared with the lines afterwards,
  // so it must not depend on what was moved from.
  const HeaderMap map = HeaderMap::from_response(std::move(headers));
  const auto expected = as_map(lines);
  EXPECT_EQ(Lines(map.begin(), map.end()), expected);
  EXPECT_EQ(Lines(copy.begin(), copy.end()), lines);
  EXPECT_EQ(map.size(), expected.size());
  for (const auto& [name, value] : expected) {
    ASSERT_TRUE(map.contains(name)) << name;
    EXPECT_EQ(map.at(name), value) << name;
    EXPECT_EQ(map.find(name)->first, name);
  }
  for (std::string missing : {"", "0", "zz", "\xff\xff"}) {
    if (std::none_of(expected.begin(), expected.end(), [&](const auto& e) { return e.first == missing; })) {
      EXPECT_EQ(map.find(missing), map.end()) << missing;
      EXPECT_THROW((void)map.at(missing), std::out_of_range);
    }
  }
}

TEST(HeaderMapTest, AResponseReadsAsTheMapOfItsLastVisibleValues) {
  // The fourth head has names that begin alike, to test byte order: "a", then "a" with a zero
  // byte, then "a-", then "ab". Bytes from 0x80 up sort after "z", as std::string compares them as
  // unsigned.
  const std::vector<Lines> heads = {
      {},
      {{"server", "nginx/1.22.1"}, {"date", "Fri, 02 Jan 2026 20:00:00 GMT"}, {"content-type", "application/octet-stream"},
       {"content-length", "5"}, {"last-modified", "Fri, 02 Jan 2026 19:00:00 GMT"}, {"connection", "keep-alive"},
       {"etag", "\"6958a0f0-5\""}, {"accept-ranges", "bytes"}},
      {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"b", "4"}, {"a", "5"}, {"a", "caf\xc3\xa9"}, {"b", "6"}},
      {{"ab", "1"}, {"a", "2"}, {"a-", "3"}, {"\xc3\xa9", "4"}, {"z", "5"}, {"", "6"}, {std::string("a\0", 2), "7"},
       {"\x7f", "8"}, {"A", "9"}},
      // A name that is no text leaves its value alone.
      {{"caf\xc3\xa9", "kept"}, {"x", "tab\tkept"}, {"y", "\x7f"}},
  };
  for (const auto& head : heads) expect_reads_as_map(head);

  // Every byte that is not visible, and its neighbours, at every place of a long value.
  Lines values;
  for (char c : {'\t', '\x1f', ' ', '~', '\x7f', '\x80', '\xff', '\0'})
    for (size_t at = 0; at < 20; ++at) {
      // Eight bytes at twenty places give 160 headers, k0 to k159. Sorted as text, k10 comes
      // before k2, so the map's order differs from the order of appending.
      std::string value(20, 'v');
      value[at] = c;
      values.emplace_back("k" + std::to_string(values.size()), value);
    }
  expect_reads_as_map(values);

  // The seed is fixed and the standard defines this generator's sequence, so each run tests the
  // same heads. Names of at most three bytes from ten characters make repeats likely.
  std::mt19937 random(7);
  const std::string alphabet = std::string("abAB-\t \x7f\x80\"", 10);
  auto text = [&](size_t most) {
    std::string out(random() % (most + 1), ' ');
    for (char& c : out) c = alphabet[random() % alphabet.size()];
    return out;
  };
  for (int i = 0; i < 200; ++i) {
    Lines head(random() % 40);
    for (auto& [name, value] : head) {
      name = text(3);
      value = text(30);
    }
    expect_reads_as_map(head);
  }
}

// Plain: no byte of any name or value that JSON or JavaScript would escape. Each byte that is not,
// alone at every place of a text and so at every place the text is looked at from.
TEST(HeaderMapTest, PlainSaysNoNameOrValueNeedsAnEscape) {
  auto plain = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
  };
  auto check = [&](const Lines& lines) {
    ResponseHeaders headers;
    for (const auto& [name, value] : lines) headers.append(name, value);
    const HeaderMap map = HeaderMap::from_response(std::move(headers));
    // The expectation comes from the lines as appended, not from what the map returns. With no
    // lines all_of is true, so an empty map must be plain.
    EXPECT_EQ(map.plain(), std::all_of(lines.begin(), lines.end(), [&](const auto& l) { return plain(l.first) && plain(l.second); }));
  };
  check({});
  check({{"server", "nginx/1.22.1"}, {"content-type", "application/octet-stream"}, {"content-length", "5"}});
  check({{"etag", "\"6958a0f0-5\""}});
  // Neighbours of the escaped bytes are listed too: '!' and '#' beside the quote, '[' and ']'
  // beside the backslash, space and '~' at the ends of the range. These must leave the map plain.
  for (char c : {'\t', '\x1f', ' ', '!', '"', '#', '[', '\\', ']', '~', '\x7f', '\x80', '\xff', '\0'})
    for (size_t at = 0; at < 40; ++at) {
      std::string text(40, 'v');
      text[at] = c;
      check({{"k", text}});
      // As a name the byte comes last, in lengths from 1 to 40, so the end of a name is tried at
      // each length.
      check({{text.substr(0, at + 1), "v"}});
    }
}

}  // namespace
}  // namespace tessark
