#include "http/transport/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessark {
namespace {

using Step = ResponseHeadParser::Step;
using Headers = ResponseHeaders;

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHeadParser parser;
    Step step = Step::More;
    for (const auto& line : c.lines) step = parser.feed(line);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(parser.head().status, c.status);
    EXPECT_EQ(parser.head().version, c.version);
    EXPECT_EQ(parser.head().headers, c.headers);
    EXPECT_EQ(parser.invalid_reason(), c.invalid);
  }
}

}  // namespace
}  // namespace tessark
