/*
 * Follows requests through the whole client, from joining the URL and merging headers to sending,
 * decoding the answer and classifying errors. Most tests post to an echo endpoint and read their
 * own request back out of the response, so they check what went over the wire and not what was
 * configured. Requests that must be refused before sending carry a key, and the server's count for
 * that key has to stay at zero. Small peers written here and a real lighttpd cover what the
 * fixture server can't show.
 */
#include "http/client/send_request.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/certs.h"
#include "support/fixture_server.h"
#include "support/lighttpd_server.h"
#include "support/ports.h"
#include "transport_test_support.h"

namespace tessark {
namespace {

using testing::FixtureMode;
using testing::FixtureServer;
using namespace transport_test;

TEST(JoinUrl, JoinsAtTheSeamWithoutInsertingAnything) {
  struct Case {
    const char* base;
    const char* url;
    const char* joined;
  } cases[] = {
      {"http://h//", "/p", "http://h/p"},
      {"http://h", "p", "http://hp"},
      {"http://h/", "https://x/y", "https://x/y"},
      {"http://h", "httpfoo", "httpfoo"},  // the prefix alone counts, colon or not
      {"http://h", "HTTP://x/", "http://hHTTP://x/"},
      {"http://h", "htt", "http://hhtt"},
      {"", "/p", "/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_url(c.base, c.url), c.joined) << c.base << " + " << c.url;
}

// One server serves the whole suite and is not reset between tests, so counts and connections add
// up. Tests that count either use keys of their own or compare with a value taken just before.
class SendRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FixtureServer(FixtureMode::Http); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The base ends in a slash on purpose, while the tests pass paths such as /echo, so each request
  // also goes through the trimming in join_url. The extra text must begin with a comma.
  static std::string base_config(const std::string& extra = "") {
    return "{\"base_url\":\"" + server_->origin() + "/\"" + extra + "}";
  }
  static inline FixtureServer* server_ = nullptr;
};

// What the server receives: no header name twice, the request's own header over a default of that
// name in any letter case, and one Content-Type (multipart or MessagePack, else the content type
// argument, else the request's header, else the default).
TEST_F(SendRequestTest, RequestHeadersReplaceDefaultsAndOneContentTypeGoesOut) {
  using Values = std::vector<std::string>;
  // The rows go from a default alone through each kind of override up to MessagePack, which beats
  // the other three sources of a content type. The x-empty header is there because curl reads a
  // name with nothing after the colon as an order to remove that header, so an empty value needs
  // its own treatment to arrive.
  struct Case {
    const char* what;
    std::string config;
    std::map<std::string, std::string> headers;
    std::optional<std::string> content_type;
    bool multipart;
    std::vector<std::pair<std::string, Values>> expected;  // lower-case name, every value it arrived with
  };
  const std::string typed_default = R"(,"default_headers":{"content-type":"text/default","X-Kept":"1"})";
  const Case cases[] = {
      {"a default alone", R"(,"default_headers":{"X-Who":"default"})", {}, {}, false, {{"x-who", {"default"}}}},
      {"request header in another case", R"(,"default_headers":{"X-Who":"default","X-Kept":"1"})",
       {{"x-who", "request"}, {"x-empty", ""}}, {}, false,
       {{"x-who", {"request"}}, {"x-kept", {"1"}}, {"x-empty", {""}}}},
      {"user agent", R"(,"default_headers":{"User-Agent":"default/1"})", {{"USER-AGENT", "mine/2"}}, {}, false,
       {{"user-agent", {"mine/2"}}}},
      {"authorization over a default header", R"(,"default_headers":{"Authorization":"Bearer default"})",
       {{"authorization", "Bearer mine"}}, {}, false, {{"authorization", {"Bearer mine"}}}},
      {"authorization over configured auth", R"(,"bearer_token":"configured")", {{"Authorization", "Bearer mine"}}, {},
       false, {{"authorization", {"Bearer mine"}}}},
      {"configured auth alone", R"(,"bearer_token":"configured")", {}, {}, false,
       {{"authorization", {"Bearer configured"}}}},
      {"content type: default", typed_default, {}, {}, false, {{"content-type", {"text/default"}}, {"x-kept", {"1"}}}},
      {"content type: header over default", typed_default, {{"Content-Type", "text/header"}}, {}, false,
       {{"content-type", {"text/header"}}}},
      {"content type: argument over header and default", typed_default, {{"CONTENT-TYPE", "text/header"}},
       "text/argument", false, {{"content-type", {"text/argument"}}, {"x-kept", {"1"}}}},
      {"content type: argument over header", "", {{"content-type", "text/header"}}, "text/argument", false,
       {{"content-type", {"text/argument"}}}},
      {"content type: argument over default", typed_default, {}, "text/argument", false,
       {{"content-type", {"text/argument"}}}},
      {"content type: MessagePack over all three", typed_default + R"(,"msgpack":true)",
       {{"Content-Type", "text/header"}}, "application/json", false, {{"content-type", {"application/msgpack"}}}},
      {"host: override over a default", R"(,"default_headers":{"Host":"default.test"},"hostname_override":"override.test")",
       {}, {}, false, {{"host", {"override.test"}}}},
      {"host: the request's own over the override", R"(,"hostname_override":"override.test")", {{"host", "mine.test"}},
       {}, false, {{"host", {"mine.test"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(base_config(c.config));
    auto r = request("/echo", HttpMethod::Post);
    r.headers = c.headers;
    r.content_type = c.content_type;
    // The body has to be valid JSON, because the MessagePack row converts it before sending.
    r.body = R"({"a":1})";
    auto res = client.send(std::move(r));
    ASSERT_TRUE(res.has_value()) << res.error().debug();
    std::map<std::string, int> seen;
    // Each name is counted as it comes in, so a second arrival makes the count 2 and fails. This
    // covers headers that the case does not list as well.
    for (const auto& [name, value] : echo_headers(res->body)) EXPECT_EQ(++seen[name], 1) << name << " arrived twice";
    for (const auto& [name, values] : c.expected) EXPECT_EQ(echo_values(res->body, name), values) << name;
  }

  // A multipart body keeps its own type over the default, the request's header and the argument.
  Client client(base_config(typed_default));
  auto form = request("/echo", HttpMethod::Post);
  // All three competing sources are set at once. The form's type must win, because it alone names
  // the boundary that splits the body.
  form.headers = {{"Content-Type", "text/header"}};
  form.content_type = "text/argument";
  form.multipart = std::vector<MultipartPart>{MultipartPart::text("field", "value")};
  auto res = client.send(std::move(form));
  ASSERT_TRUE(res.has_value()) << res.error().debug();
  auto ctype = echo_values(res->body, "content-type");
  // Stops the test if there is not exactly one value, since the next line indexes into the list.
  ASSERT_EQ(ctype.size(), 1u);
  EXPECT_TRUE(ctype[0].starts_with("multipart/form-data; boundary=")) << ctype[0];
}

TEST_F(SendRequestTest, SendsTheBodyAndMethodWithCurlsOwnHeadersTrimmed) {
  Client client(base_config());
  auto r = request("/echo", HttpMethod::Post);
  r.content_type = "text/b";
  r.body = "hi";
  auto res = client.send(std::move(r));
  ASSERT_TRUE(res.has_value()) << res.error().debug();
  EXPECT_EQ(echo_values(res->body, "accept"), (std::vector<std::string>{"*/*"}));
  EXPECT_TRUE(echo_values(res->body, "expect").empty());
  EXPECT_EQ(echo_body(res->body), "hi");
  EXPECT_EQ(json_string(res->body, "method"), "POST");

  // A body without a content type goes without one; a request's own accept replaces the default.
  auto plain = request("/echo", HttpMethod::Put);
  plain.body = "x=1";
  plain.headers = {{"Accept", "text/plain"}};
  auto res2 = client.send(std::move(plain));
  ASSERT_TRUE(res2.has_value()) << res2.error().debug();
  // curl labels post data as application/x-www-form-urlencoded unless told otherwise, and this
  // body even looks like a form, so the missing header has to be the client's doing.
  EXPECT_TRUE(echo_values(res2->body, "content-type").empty());
  EXPECT_EQ(echo_values(res2->body, "accept"), (std::vector<std::string>{"text/plain"}));
  EXPECT_EQ(json_string(res2->body, "method"), "PUT");
}

// HTTP's own rule: a request whose method defines content says how long it is, also when it has
// none; lighttpd refuses a POST without a length (411).
TEST_F(SendRequestTest, MethodsThatDefineContentAreFramedWithoutABody) {
  Client client(base_config());
  const struct {
    HttpMethod method;
    bool framed;
  } cases[] = {{HttpMethod::Post, true}, {HttpMethod::Put, true},    {HttpMethod::Patch, true},
               {HttpMethod::Get, false}, {HttpMethod::Delete, false}};
  for (const auto& c : cases) {
    auto res = client.send(request("/echo", c.method));
    ASSERT_TRUE(res.has_value()) << res.error().debug();
    const std::string method = json_string(res->body, "method");
    // Comparing the whole list checks two things at once: POST, PUT and PATCH send exactly one
    // length of 0, and GET and DELETE send none.
    EXPECT_EQ(echo_values(res->body, "content-length"),
              c.framed ? std::vector<std::string>{"0"} : std::vector<std::string>{})
        << method;
    // An empty body must not be announced as chunked either, which would be the other way to frame
    // it.
    EXPECT_TRUE(echo_values(res->body, "transfer-encoding").empty()) << method;
    EXPECT_TRUE(echo_values(res->body, "content-type").empty()) << method;
    EXPECT_TRUE(echo_values(res->body, "expect").empty()) << method;
  }

  testing::LighttpdServer lighttpd;
  auto posted = client.send(request(lighttpd.url("/hello.txt"), HttpMethod::Post));
  ASSERT_TRUE(posted.has_value()) << posted.error().debug();
  EXPECT_EQ(posted->status, 200) << posted->body;
  EXPECT_EQ(posted->body, "hello from lighttpd\n");
  // The log holds one line with status 200, so the POST was accepted the first time and not only
  // after a 411.
  EXPECT_EQ(lighttpd.access_log(1), (std::vector<std::string>{"POST /hello.txt 200"}));
}

TEST_F(SendRequestTest, HeaderThatIsNoHeaderFailsTheSendAsTransportError) {
  // A bad byte can come from the request, a default header, the Host override or the content type
  // argument, and each has to be caught. In the NUL row the literal is split, because \0 followed
  // directly by 2 would be read as a single octal escape; the length of 3 keeps the NUL in the
  // string.
  struct Case {
    const char* what;
    std::string extra_config;
    std::map<std::string, std::string> headers;
    std::optional<std::string> content_type;
  } cases[] = {
      {"CR LF in a value", "", {{"x-a", "1\r\nx-b: 2"}}, {}},
      {"NUL in a value", "", {{"x-a", std::string("1\0" "2", 3)}}, {}},
      {"DEL in a value", "", {{"x-a", "1\x7f"}}, {}},
      {"space in a name", "", {{"x a", "1"}}, {}},
      {"empty name", "", {{"", "1"}}, {}},
      {"control byte in a default header", R"(,"default_headers":{"x-d":"a\u0001"})", {}, {}},
      {"line feed in the Host override", R"(,"hostname_override":"h\nx")", {}, {}},
      {"line feed in the content type", "", {}, std::string("text/plain\nx-b: 2")},
  };
  int i = 0;
  for (const auto& c : cases) {
    Client client(base_config(c.extra_config));
    // Each case has its own key, so a count of zero below speaks for that case alone.
    const std::string key = "badheader" + std::to_string(i++);
    auto r = request("/echo?key=" + key);
    r.headers = c.headers;
    r.content_type = c.content_type;
    r.body = "b";
    auto res = client.send(std::move(r));
    ASSERT_FALSE(res.has_value()) << c.what;
    EXPECT_EQ(res.error().kind(), TessarkError::Kind::TransportError) << c.what << ": " << res.error().debug();
    // An error is not enough: the request must not have reached the server in any form, not even
    // with the bad header left out.
    EXPECT_EQ(server_->count(key), 0) << c.what;
  }
  // Tab and bytes above 0x7F are fine in a value.
  Client client(base_config());
  auto r = request("/echo");
  // The value holds a UTF-8 letter and a tab, so the check for control bytes must not be widened
  // to everything outside printable ASCII.
  r.headers = {{"x-a", "caf\xc3\xa9\tau lait"}};
  EXPECT_TRUE(client.send(std::move(r)).has_value());
}

TEST_F(SendRequestTest, CallersFramingHeadersThatDisagreeWithTheBodyAreRefusedBeforeSending) {
  // A caller may name a length only if it is plain decimal digits and equals the size of the body,
  // so 03, +3 and 3x are refused for a body of 3. Transfer-Encoding is refused whatever its value,
  // even "identity" with no body. In the first row a length of 1 would end the body after one
  // byte, and a server could read the rest as another request on the same connection.
  struct Case {
    const char* what;
    std::string extra_config;
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;
    bool multipart = false;
  } cases[] = {
      {"shorter length", "", {{"Content-Length", "1"}}, "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"longer length, lower case", "", {{"content-length", "99"}}, "abc"},
      {"length without a body", "", {{"CONTENT-LENGTH", "5"}}, std::nullopt},
      {"length that is no number", "", {{"Content-Length", "3x"}}, "abc"},
      {"length with a leading zero", "", {{"Content-Length", "03"}}, "abc"},
      {"signed length", "", {{"Content-Length", "+3"}}, "abc"},
      {"length among default headers", R"(,"default_headers":{"Content-Length":"0"})", {}, "abc"},
      {"default and request lengths differ", R"(,"default_headers":{"Content-Length":"3"})",
       {{"content-length", "4"}}, "abc"},
      {"length of a multipart body", "", {{"Content-Length", "1"}}, std::nullopt, true},
      {"chunked", "", {{"Transfer-Encoding", "chunked"}}, "abc"},
      {"transfer coding without a body", "", {{"transfer-encoding", "identity"}}, std::nullopt},
      {"transfer coding among default headers", R"(,"default_headers":{"TRANSFER-ENCODING":"chunked"})", {}, "abc"},
  };
  int i = 0;
  for (const auto& c : cases) {
    Client client(base_config(c.extra_config));
    const std::string key = "framing" + std::to_string(i++);
    // The server has been used by other tests, so the count is taken before each case and compared
    // afterwards, not expected to be zero.
    const long connections = server_->stats().connections;
    auto r = request("/echo?key=" + key, HttpMethod::Post);
    r.headers = c.headers;
    r.body = c.body;
    // The row with a multipart body has no plain body, and the length it gives must be compared
    // with the encoded form, not with the missing text.
    if (c.multipart) r.multipart = std::vector<MultipartPart>{MultipartPart::text("a", "b")};
    auto res = client.send(std::move(r));
    ASSERT_FALSE(res.has_value()) << c.what << ": " << res->status;
    EXPECT_EQ(res.error().kind(), TessarkError::Kind::TransportError) << c.what << ": " << res.error().debug();
    const std::string text = res.error().display();
    // The message has to name the header at fault, so that the caller can tell which one to
    // remove.
    EXPECT_TRUE(text.contains("Content-Length header") || text.contains("Transfer-Encoding header"))
        << c.what << ": " << text;
    EXPECT_EQ(server_->count(key), 0) << c.what;
    EXPECT_EQ(server_->stats().connections, connections) << c.what << ": nothing may reach the server";
  }

  // A length equal to the body's goes out once, however often and in whichever case it was given.
  Client client(base_config(R"(,"default_headers":{"content-length":"3"})"));
  auto r = request("/echo", HttpMethod::Post);
  // The default and the request both give 3, in different letter case and with spaces around one
  // of them. They count as the same length, and a single header without the spaces goes out.
  r.headers = {{"Content-Length", " 3 "}};
  r.body = "abc";
  auto res = client.send(std::move(r));
  ASSERT_TRUE(res.has_value()) << res.error().debug();
  EXPECT_EQ(echo_values(res->body, "content-length"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(echo_body(res->body), "abc");
  auto empty = request("/echo");
  empty.headers = {{"Content-Length", "0"}};
  // A fresh client is needed, since the one above has a default length of 3, which would
  // contradict an empty body.
  Client plain(base_config());
  auto res2 = plain.send(std::move(empty));
  ASSERT_TRUE(res2.has_value()) << res2.error().debug();
  EXPECT_EQ(echo_values(res2->body, "content-length"), (std::vector<std::string>{"0"}));
}

// Reads one request head per connection on 127.0.0.1 and answers with the number of its header lines.
class HeadCounter {
 public:
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one it
  // was. The thread starts last, when the socket is listening and the port is known. A client that
  // connects before the first accept simply waits in the queue.
  HeadCounter() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread normally sits in accept, and shutting the listening socket down makes that call
  // fail, so the loop ends. The descriptor is closed only after the join; closed earlier, its
  // number could be given to another file while the thread still used it.
  ~HeadCounter() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int connections() const { return connections_; }

 private:
  // Handles one connection at a time until accept fails, which is how the destructor stops it.
  void serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Counted before a byte is read, so a connection on which no request follows is counted too.
      // The test depends on this to show that a refused request never connected.
      ++connections_;
      std::string head;
      char buf[65536];
      ssize_t n = 0;
      while (head.find("\r\n\r\n") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0) head.append(buf, n);
      // The first CR LF ends the request line, and the double one marks the end of the last
      // header. If both are at the same place, there are no headers.
      const size_t first = head.find("\r\n"), end = head.find("\r\n\r\n");
      long lines = 0;
      if (end != std::string::npos && end > first) {
        lines = 1;
        // Each further CR LF before the end starts another header. For "GET / HTTP/1.1", "A: 1"
        // and "B: 2" the breaks are at 14, 20 and 26, with the end at 26: the count starts at 1,
        // the break at 20 makes it 2, and 26 is no longer below the end.
        for (size_t at = head.find("\r\n", first + 2); at < end; at = head.find("\r\n", at + 2)) ++lines;
      }
      const std::string body = std::to_string(lines);
      // The answer carries its own length and closes the connection, so the client gets a complete
      // response and needs a new connection for another request.
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, answer.data(), answer.size());
      close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  // Written by the server thread and read by the test while that thread runs, hence atomic.
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(SendRequestHeads, ManyHeadersAllGoOutAndAHeadTooLargeIsRefusedUnsent) {
  HeadCounter peer;
  Client client("{}");
  auto r = request(peer.url());
  // With ": v" and the line break these headers take 638890 bytes, below the limit of 1000000 that
  // the refusal further down names.
  for (int i = 0; i < 50000; ++i) r.headers.emplace("x-h" + std::to_string(i), "v");
  auto res = client.send(std::move(r));
  ASSERT_TRUE(res.has_value()) << res.error().debug();
  // The 50000 given and the Host, Accept and Accept-Encoding that curl adds.
  EXPECT_EQ(res->body, "50003");
  EXPECT_EQ(peer.connections(), 1);

  auto big = request(peer.url());
  // Twice as many headers come to 1288890 bytes, so this head is over the limit.
  for (int i = 0; i < 100000; ++i) big.headers.emplace("x-h" + std::to_string(i), "v");
  auto refused = client.send(std::move(big));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TessarkError::Kind::TransportError);
  EXPECT_TRUE(refused.error().display().contains("request headers exceed the limit of 1000000 bytes"))
      << refused.error().display();
  // Still the one connection of the first request: the size is checked before the client connects.
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(SendRequestTest, MessagePackRequestBodies) {
  Client client(base_config(R"(,"msgpack":true)"));
  // Every request made here carries the key "mp", so the count below covers all of them. The body
  // is JSON text that the client is expected to convert.
  auto with_body = [](std::string body, std::optional<std::string> ctype = "application/json") {
    auto r = request("/echo?key=mp", HttpMethod::Post);
    r.body = std::move(body);
    r.content_type = std::move(ctype);
    return r;
  };
  auto res = client.send(with_body(R"({"a":1})"));
  ASSERT_TRUE(res.has_value()) << res.error().debug();
  // A map with one entry, a one-character string and the number 1. The literal is split because
  // "a" is a hex digit and would otherwise be taken into the escape before it.
  EXPECT_EQ(echo_body(res->body), "\x81\xa1" "a\x01");
  EXPECT_EQ(echo_values(res->body, "content-type"), (std::vector<std::string>{"application/msgpack"}));

  // White space after the JSON value is accepted, while the loop below shows that anything else
  // after it is an error, as is an empty body.
  EXPECT_TRUE(client.send(with_body("{\"a\":1} \r\n\t")).has_value());

  for (const char* bad : {"{\"a\":1} x", ""}) {
    auto failed = client.send(with_body(bad));
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_EQ(failed.error().kind(), TessarkError::Kind::Internal);
    EXPECT_TRUE(failed.error().text().starts_with("msgpack encode: invalid JSON body: ")) << failed.error().text();
  }
  // Only the two good bodies arrived; the failed conversions sent nothing. The check has to stand
  // before the form below, which uses the same key and would raise the count.
  EXPECT_EQ(server_->count("mp"), 2);

  // No body: the content type still goes. Multipart ignores body, content type and msgpack.
  auto no_body = request("/echo", HttpMethod::Post);
  no_body.content_type = "text/x";
  auto res2 = client.send(std::move(no_body));
  ASSERT_TRUE(res2.has_value());
  EXPECT_EQ(echo_values(res2->body, "content-type"), (std::vector<std::string>{"text/x"}));

  // This text would fail the conversion, so the success below shows that the body is not even
  // looked at when there are parts.
  auto form = with_body("not json");
  form.multipart = std::vector<MultipartPart>{MultipartPart::text("field", "value")};
  auto res3 = client.send(std::move(form));
  ASSERT_TRUE(res3.has_value()) << res3.error().debug();
  auto ctype = echo_values(res3->body, "content-type");
  ASSERT_EQ(ctype.size(), 1u);
  EXPECT_TRUE(ctype[0].starts_with("multipart/form-data; boundary=")) << ctype[0];
  EXPECT_NE(echo_body(res3->body).find("value"), std::string::npos);
}

// Only builds the request and never sends it, so nothing has to listen at the address. The config
// turns on MessagePack and a Host override, and the two options passed to build_request switch
// both off for this one request.
TEST_F(SendRequestTest, StreamedBuildKeepsTheBodyRawAndAddsNoHost) {
  auto cfg = config(R"({"msgpack":true,"hostname_override":"h.test","response_timeout_ms":1234})");
  auto r = request("http://127.0.0.1:1/x", HttpMethod::Post);
  r.body = R"({"a":1})";
  r.content_type = "application/json";
  auto built = build_request(*cfg, std::move(r), {.msgpack_body = false, .host_override = false});
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(*built->body(), R"({"a":1})");
  // The content type is the only header: it stays JSON to match the unconverted body, and no Host
  // was added.
  EXPECT_EQ(built->headers(), (HeaderList{{"content-type", "application/json"}}));
  // The request sets no time-out of its own, so it takes the configured response time-out.
  EXPECT_EQ(built->timeout_ms(), 1234u);
}

TEST_F(SendRequestTest, MessagePackResponsesAreDecodedOnlyWhenTheyAreMessagePack) {
  // The literal is split before "a" and "b", as both are hex digits and would lengthen the escape
  // in front of them.
  const std::string packed = "\x82\xa1" "a\x02\xa1" "b\x01";  // written for {"a":2,"b":1}
  // Decoding depends on the response's content type, and a vendor type that contains msgpack
  // counts as well. The match is case-sensitive, so "application/MsgPack" leaves the bytes packed,
  // as does having the mode off. An empty body stays empty and is no error, but bytes left over
  // after the first value are.
  struct Case {
    const char* what;
    bool msgpack;
    std::string path;
    std::string body;  // expected; empty with `error` set
    std::string error = {};
  } cases[] = {
      {"plain type", true, "/msgpack?json=" + std::string("%7B%22b%22%3A1%2C%22a%22%3A2%7D"), R"({"a":2,"b":1})"},
      {"vendor type", true, "/msgpack?json=%7B%22a%22%3A2%2C%22b%22%3A1%7D&ctype=application/vnd.x-msgpack%2Bv2",
       R"({"a":2,"b":1})"},
      {"capitals", true, "/msgpack?json=%7B%22a%22%3A2%2C%22b%22%3A1%7D&ctype=application/MsgPack", packed},
      {"mode off", false, "/msgpack?json=%7B%22a%22%3A2%2C%22b%22%3A1%7D", packed},
      {"empty body", true, "/msgpack?b64=", ""},
      {"two values", true, "/msgpack?b64=AQI=", "", "msgpack decode: 1 trailing bytes (consumed 1/2)"},
  };
  for (const auto& c : cases) {
    Client client(base_config(c.msgpack ? R"(,"msgpack":true)" : ""));
    auto res = client.get(c.path);
    // An expected error text marks the cases that must fail. They have no response body to
    // compare, so the loop moves on.
    if (!c.error.empty()) {
      ASSERT_FALSE(res.has_value()) << c.what;
      EXPECT_EQ(res.error().kind(), TessarkError::Kind::Internal) << c.what;
      EXPECT_EQ(res.error().text(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(res.has_value()) << c.what << ": " << res.error().debug();
    EXPECT_EQ(res->body, c.body) << c.what;
  }
}

TEST_F(SendRequestTest, StatusesAndResponseHeaders) {
  Client client(base_config(R"(,"msgpack":true)"));
  auto not_found = client.get("/msgpack?status=404");
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().kind(), TessarkError::Kind::HttpError);
  EXPECT_EQ(not_found.error().status(), 404);
  // An error body is not decoded, even in MessagePack mode. Its first byte is not valid UTF-8 and
  // turns into the replacement character, whose encoding is EF BF BD.
  EXPECT_TRUE(not_found.error().body().starts_with("\xEF\xBF\xBD")) << "raw MessagePack as lossy text";

  auto broken = client.get("/status/500?b64=/yBvaw==");  // 0xFF " ok"
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().body(), "\xEF\xBF\xBD ok");

  auto ok = client.get("/status/399?header=X-Rep:1&header=X-Rep:2&header=X-Rep:3&header=X-Hi:caf%C3%A9");
  ASSERT_TRUE(ok.has_value()) << ok.error().debug();
  // 399 is still a success, so the error range starts at 400.
  EXPECT_EQ(ok->status, 399);
  // The header map keeps one value for each name, and with repeated headers the last one wins.
  EXPECT_EQ(ok->headers.at("x-rep"), "3");
  // A value with bytes outside ASCII comes back empty, but the name stays in the map, so at() does
  // not throw.
  EXPECT_EQ(ok->headers.at("x-hi"), "");
}

TEST(SendRequestFailures, AreClassifiedByWhatHappened) {
  FixtureServer http(FixtureMode::Http);
  FixtureServer selfsigned(testing::FixtureOptions{.mode = FixtureMode::Https, .leaf = "selfsigned"});
  // Accepts TCP connections (the kernel does) and never says a word: a TLS handshake stalls.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto silent_port = silent.local_endpoint().port();
  // The two limits are a hundredfold apart, so the value reported in an error shows which one
  // elapsed.
  const std::string timeouts = R"({"connect_timeout_ms":300,"response_timeout_ms":30000})";
  Client client(timeouts);

  auto refused = client.get("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TessarkError::Kind::ConnectionError) << refused.error().debug();
  EXPECT_EQ(refused.error().host(), "127.0.0.1");

  auto untrusted = client.get(selfsigned.url("/echo"));
  ASSERT_FALSE(untrusted.has_value());
  // The certificate is signed by itself and the client has been given no CA for it, so the failure
  // is a TLS error and not a general connection error.
  EXPECT_EQ(untrusted.error().kind(), TessarkError::Kind::TlsError) << untrusted.error().debug();

  auto stalled_connect = client.get("https://127.0.0.1:" + std::to_string(silent_port) + "/");
  ASSERT_FALSE(stalled_connect.has_value());
  // The TCP connection succeeds here and only the handshake hangs, so the connect limit has to
  // cover TLS as well. Otherwise the client would wait for the 30 seconds of the response limit.
  EXPECT_EQ(stalled_connect.error().kind(), TessarkError::Kind::ConnectionTimeout) << stalled_connect.error().debug();
  EXPECT_EQ(stalled_connect.error().millis(), 300u);

  // The request's own time-out elapses; the error names that limit, not the configured one.
  auto before_head = request(http.url("/stall-before-head"));
  before_head.timeout_ms = 300;
  auto stalled = client.send(std::move(before_head));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind(), TessarkError::Kind::RequestTimeout) << stalled.error().debug();
  EXPECT_EQ(stalled.error().millis(), 300u);
  EXPECT_EQ(stalled.error().display(), "request timeout after 300ms");

  auto after_head = request(http.url("/stall-after-head?bytes=3"));
  after_head.timeout_ms = 300;
  auto cut = client.send(std::move(after_head));
  ASSERT_FALSE(cut.has_value());
  // Once the head has arrived, a time-out is no longer a RequestTimeout but a failure to read the
  // body, and the text says so.
  EXPECT_EQ(cut.error().kind(), TessarkError::Kind::Internal) << cut.error().debug();
  EXPECT_TRUE(cut.error().text().starts_with("read body: ")) << cut.error().text();

  auto at_once = request(http.url("/echo?key=zero"));
  // Zero means that the time is already up. curl takes a time-out of 0 as no limit, so the value
  // can't simply be passed on to it.
  at_once.timeout_ms = 0;
  auto expired = client.send(std::move(at_once));
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().kind(), TessarkError::Kind::RequestTimeout);
  EXPECT_EQ(expired.error().millis(), 0u);
  // The request expired before anything was sent.
  EXPECT_EQ(http.count("zero"), 0);

  // The config has no base URL, so this path stays without a scheme and a host and can't be sent.
  auto relative = client.get("/no/base");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().kind(), TessarkError::Kind::TransportError) << relative.error().debug();
}

// A status line that cannot be read is the server's fault, never the caller's.
TEST(SendRequestFailures, UnreadableStatusLineIsAnInvalidResponse) {
  FixtureServer http(FixtureMode::Http);
  Client client("{}");
  // The answers fail in different ways: letters for the status, a status of 000, no status at all,
  // an unknown protocol version and a line that is not HTTP. All of them must end in the same
  // error.
  for (const char* answer : {"HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 000 OK\r\nContent-Length: 0\r\n\r\n",
                             "HTTP/1.1\r\n\r\n", "HTTP/9.7 200 OK\r\n\r\n", "garbage\r\n\r\n"}) {
    SCOPED_TRACE(answer);
    // The answer travels as base64 in the query, and it is escaped because base64 may contain plus
    // signs, slashes and equals signs, which mean something else there.
    auto res = client.get(http.url("/raw?b64=" + testing::query_escape(base64::encode(answer))));
    ASSERT_FALSE(res.has_value()) << "status " << res->status;
    // Compares the whole error and not just its kind, so the text is pinned too.
    EXPECT_EQ(res.error(), TessarkError::transport_error("error sending request: invalid HTTP response: malformed status line"))
        << res.error().debug();
  }
}

// curl inflates all it has read in one go, without looking at the clock: 1 KiB of gzip per MiB of
// zeros kept it busy long past the time-out, and the request used to succeed.
TEST(SendRequestFailures, TimeOutCoversInflatingTheBody) {
  FixtureServer http(FixtureMode::Http);
  Client client("{}");
  // Both requests below use the same limit of 400 ms, so that their errors can be compared word
  // for word.
  auto timed = [&](const std::string& path) {
    auto r = request(http.url(path));
    r.timeout_ms = 400;
    return client.send(std::move(r));
  };
  // The head arrives at once, the compressed body well before the time-out.
  auto bomb = timed("/gzip-bomb/1024?pause=200");
  // On failure the message gives the size of the inflated body, which tells how far the client got
  // past its limit.
  ASSERT_FALSE(bomb.has_value()) << "a body of " << bomb->body.size() << " bytes";
  // An ordinary time-out in the middle of a body serves as the reference.
  auto stalled = timed("/stall-after-head?bytes=3");
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(bomb.error().kind(), TessarkError::Kind::Internal) << bomb.error().debug();
  // A caller can't tell the two apart: time lost in inflating is reported exactly like time lost
  // in waiting for the server.
  EXPECT_EQ(bomb.error().display(), stalled.error().display());
  EXPECT_EQ(bomb.error().text(), "read body: error reading response body: operation timed out");
}

}  // namespace
}  // namespace tessark
