/*
 * Checks how a transport failure becomes a TessarkError, first with errors built by hand and then
 * with real ones. The table feeds made-up curl codes, phases and retry wrappers to classify_error
 * and compares the whole result. The fixture starts real transfers on a curl multi, waits for the
 * head that must not come, and classifies the error it gets instead. Two smaller tests cover the
 * helpers that join the texts of an error chain and cut the host out of a URL.
 */
#include "http/client/classify_error.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>

#include "core/os_error.h"
#include "http/transport/curl_multi.h"
#include "runtime/runtime.h"
#include "http/transport/redirect_policy.h"
#include "support/fixture_server.h"
#include "support/ports.h"

namespace tessark {
namespace {

using Kind = TessarkError::Kind;
// Two different values, so a result shows which limit was reported. They are only handed to
// classify_error and never set on a transfer: a request that really stops after 300 ms is still
// expected to report 2222.
constexpr uint64_t kConnectMs = 1111;
constexpr uint64_t kResponseMs = 2222;

// Takes the error by value and hands it back, so a table entry can build and adjust it in one
// expression.
TransportError with_url(TransportError e, std::string url) {
  e.set_url(std::move(url));
  return e;
}

TransportError with_cause(TransportError e, std::string cause) {
  e.add_cause(std::move(cause));
  return e;
}

TEST(ClassifyErrorTest, RuleTable) {
  struct Case {
    const char* name;
    // Builds the error when its case runs, so that classify_error gets a fresh one it may consume.
    std::function<ChainError()> make;
    TessarkError expected;
  };
  // The entries also fix which rule wins. A time-out while connecting beats the words "dns tls" in
  // its cause. With limits of 5000 ms to connect and 100 ms in total, the total one must have
  // fired, so the result is a request time-out although the phase is still Connecting. Words are
  // matched inside other words and in either case, as "outlsider" shows. Three retries are
  // reported as 4 attempts, and a count already at the 32-bit maximum stays there instead of
  // wrapping to 0.
  const Case cases[] = {
      {"time-out while connecting wins over DNS and TLS words",
       [] { return with_cause(TransportError::from_curl(CURLE_OPERATION_TIMEDOUT, 0, TransferPhase::Connecting), "dns tls"); },
       TessarkError::connection_timeout(kConnectMs)},
      {"time-out after connecting",
       [] { return TransportError::from_curl(CURLE_OPERATION_TIMEDOUT, 0, TransferPhase::Requesting); },
       TessarkError::request_timeout(kResponseMs)},
      {"total time-out shorter than the connect one fires first",
       [] { return TransportError::from_curl(CURLE_OPERATION_TIMEDOUT, 0, TransferPhase::Connecting, {5000, 100}); },
       TessarkError::request_timeout(kResponseMs)},
      {"OS connect time-out",
       [] { return TransportError::from_curl(CURLE_COULDNT_CONNECT, ETIMEDOUT, TransferPhase::Connecting); },
       TessarkError::connection_timeout(kConnectMs)},
      {"expired total time-out", [] { return TransportError::expired(false); }, TessarkError::request_timeout(kResponseMs)},
      {"expired connect time-out", [] { return TransportError::expired(true); }, TessarkError::connection_timeout(kConnectMs)},
      {"failed lookup, IPv6 host with brackets and credentials",
       [] { return with_url(TransportError::from_curl(CURLE_COULDNT_RESOLVE_HOST, 0, TransferPhase::Connecting),
                            "http://u:p@[::1]:8080/x?y"); },
       TessarkError::dns_error("[::1]", "error sending request: error trying to connect: dns error: "
                                        "failed to lookup address information")},
      {"lookup hook failure without URL",
       [] { return TransportError::name_lookup("no record found for name"); },
       TessarkError::dns_error("unknown", "error sending request: error trying to connect: dns error: "
                                          "no record found for name")},
      {"upper-case DNS in any text", [] { return TransportError::builder("upstream DNS refused"); },
       TessarkError::dns_error("unknown", "builder error: upstream DNS refused")},
      {"certificate failure while connecting",
       [] { return with_url(TransportError::from_curl(CURLE_PEER_FAILED_VERIFICATION, 0, TransferPhase::Connecting),
                            "https://example.test/"); },
       TessarkError::tls_error("error sending request: error trying to connect: tls handshake failed: "
                               "invalid peer certificate: verification failed")},
      {"a word merely containing t-l-s", [] { return TransportError::builder("outlsider"); },
       TessarkError::tls_error("builder error: outlsider")},
      {"refused connection",
       [] { return with_url(TransportError::from_curl(CURLE_COULDNT_CONNECT, ECONNREFUSED, TransferPhase::Connecting),
                            "http://127.0.0.1:9/a"); },
       TessarkError::connection_error("127.0.0.1", "error sending request: error trying to connect: tcp connect "
                                                   "error: " + os_error_with_code(ECONNREFUSED))},
      {"empty reply", [] { return TransportError::from_curl(CURLE_GOT_NOTHING, 0, TransferPhase::Requesting); },
       TessarkError::transport_error("error sending request: connection closed before message completed")},
      {"URL rejected by the library", [] { return TransportError::from_curl(CURLE_URL_MALFORMAT, 0, TransferPhase::Connecting); },
       TessarkError::transport_error(std::string("builder error: ") + curl_easy_strerror(CURLE_URL_MALFORMAT))},
      {"retries exhausted",
       [] { return RetryError::with_retries(3, TransportError::from_curl(CURLE_OPERATION_TIMEDOUT, 0, TransferPhase::Requesting)); },
       TessarkError::retry_exhausted(4, TessarkError::request_timeout(kResponseMs))},
      {"nested retry layers",
       [] { return RetryError::with_retries(1, RetryError::with_retries(2, TransportError::builder("x"))); },
       TessarkError::retry_exhausted(2, TessarkError::retry_exhausted(3, TessarkError::transport_error("builder error: x")))},
      {"retry count at the maximum",
       [] { return RetryError::with_retries(std::numeric_limits<uint32_t>::max(), TransportError::builder("x")); },
       TessarkError::retry_exhausted(std::numeric_limits<uint32_t>::max(), TessarkError::transport_error("builder error: x"))},
      {"not retried: classified as if there were no retry layer",
       [] { return RetryError::error(with_url(TransportError::from_curl(CURLE_COULDNT_CONNECT, 0, TransferPhase::Connecting), "http://h:1")); },
       TessarkError::connection_error("h", "error sending request: error trying to connect: tcp connect error: "
                                           "could not connect to server")},
  };
  for (const auto& c : cases) {
    TessarkError got = classify_error(c.make(), kConnectMs, kResponseMs);
    EXPECT_EQ(got, c.expected) << c.name << "\n  got:      " << got.debug() << "\n  expected: " << c.expected.debug();
  }
}

TEST(ClassifyErrorTest, ChainTextDropsOnlyImmediateRepeats) {
  // The second A equals the text just before it and is dropped; the last A stays because B stands
  // between them.
  std::vector<std::string> texts{"A", "A", "B", "A"};
  EXPECT_EQ(error_chain_text(texts), "A: B: A");
  EXPECT_EQ(error_chain_text(std::vector<std::string>{}), "");
  // The retry layer's wrapper with retries has no cause; without retries it is its inner error.
  auto with = RetryError::with_retries(3, TransportError::builder("x"));
  EXPECT_EQ(with->display(), "Request failed after 3 retries");
  EXPECT_EQ(with->chain(), std::vector<std::string>{"Request failed after 3 retries"});
  auto plain = RetryError::error(TransportError::builder("x"));
  EXPECT_EQ(plain->chain(), (std::vector<std::string>{"builder error", "x"}));
  // Searching backwards from position 0 can only match at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(plain->debug().rfind("Error(TransportError {", 0), 0u) << plain->debug();
}

// The host is cut out without being normalised: upper-case letters stay, credentials, port, query
// and fragment go, and an IPv6 address keeps its brackets.
TEST(ClassifyErrorTest, UrlHostIsTakenAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://Example.COM/x", "Example.COM"}, {"https://u:p@h:1/", "h"},   {"http://[::1]:80/", "[::1]"},
      {"http://h?q=1", "h"},                   {"http://h#f", "h"},         {"no scheme", ""},
      {"http:///path", ""},
  };
  for (auto [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
  // No host in the URL: "unknown".
  auto e = with_url(TransportError::from_curl(CURLE_COULDNT_CONNECT, 0, TransferPhase::Connecting), "http:///p");
  EXPECT_EQ(classify_error(std::move(e), 1, 2).host(), "unknown");
}

// Real failures through a curl multi, all on this machine.
class ClassifyRealFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { multi = *CurlMulti::create(driver.context()); }

  // Starts the transfer on the multi and runs io on the calling thread until head() has answered.
  // The returned error is classified with the two constants, not with the limits set on the
  // handle.
  TessarkError fail_with(CurlEasyHandle easy) {
    auto t = multi->start(std::move(easy));
    auto f = asio::co_spawn(io, t->head(), asio::use_future);
    // An io_context that has run out of work stays stopped. A test that calls this twice would
    // otherwise see run() return at once the second time, and f.get() would wait for ever.
    io.restart();
    io.run();
    auto head = f.get();
    EXPECT_FALSE(head.has_value()) << "status " << (head ? head->status : 0);
    // The test has already been marked as failed above; an internal error just gives the caller
    // something to compare.
    if (head) return TessarkError::internal("no failure");
    // The joined text must not carry the loopback address with a port. The host is reported on its
    // own, through host().
    EXPECT_EQ(error_chain_text(head.error()).find("127.0.0.1:"), std::string::npos) << error_chain_text(head.error());
    return classify_error(std::move(head.error()), kConnectMs, kResponseMs);
  }

  static CurlEasyHandle get(const std::string& url) {
    auto easy = *CurlEasyHandle::create();
    // curl copies string options, so the handle does not depend on url after this function
    // returns.
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
    return easy;
  }

  // Members are destroyed in reverse order, so the fixture lets go of multi before the runtime
  // whose context it was created on goes away.
  Runtime driver{1};
  asio::io_context io;
  std::shared_ptr<CurlMulti> multi;
};

TEST_F(ClassifyRealFailureTest, RefusedPort) {
  auto e = fail_with(get("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/"));
  EXPECT_EQ(e.kind(), Kind::ConnectionError) << e.debug();
  EXPECT_EQ(e.host(), "127.0.0.1");
  // The operating system's own wording has to reach the reason, not just a general message about
  // connecting.
  EXPECT_NE(e.reason().find("Connection refused"), std::string::npos) << e.reason();
}

TEST_F(ClassifyRealFailureTest, FailedNameLookup) {
  // The lookup is refused before it starts, so no query leaves the machine.
  auto easy = get("http://nothing-here.invalid/");
  // A non-zero answer from this callback makes curl give up the lookup. The unary plus turns the
  // lambda into a plain function pointer, which a variadic function such as curl_easy_setopt
  // needs.
  curl_easy_setopt(easy.get(), CURLOPT_RESOLVER_START_FUNCTION,
                   +[](void*, void*, void*) -> int { return 1; });
  auto e = fail_with(std::move(easy));
  EXPECT_EQ(e.kind(), Kind::DnsError) << e.debug();
  EXPECT_EQ(e.host(), "nothing-here.invalid");
  // The name belongs in host() alone; the reason must not repeat it.
  EXPECT_EQ(e.reason().find("nothing-here"), std::string::npos);
}

TEST_F(ClassifyRealFailureTest, StallBeforeHeadIsARequestTimeout) {
  testing::FixtureServer server;
  auto easy = get(server.url("/stall-before-head"));
  // The connection itself succeeds, and 300 ms in total is far below the 5000 ms allowed for
  // connecting, so only the total limit can fire.
  easy.set_timeout_ms(300);
  easy.set_connect_timeout_ms(5000);
  auto e = fail_with(std::move(easy));
  EXPECT_EQ(e, TessarkError::request_timeout(kResponseMs)) << e.debug();
}

TEST_F(ClassifyRealFailureTest, StalledTlsHandshakeIsAConnectTimeout) {
  // Accepted by the kernel, never answered: the TLS handshake cannot finish.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  // The port is left at zero, so the kernel picks a free one at bind; getsockname reads it back
  // for the URL.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto easy = get("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  // The TCP connection is made at once, so this also shows that the connect limit covers the TLS
  // handshake. The total limit is much longer and cannot fire first.
  easy.set_connect_timeout_ms(300);
  easy.set_timeout_ms(10000);
  auto e = fail_with(std::move(easy));
  ::close(fd);
  EXPECT_EQ(e, TessarkError::connection_timeout(kConnectMs)) << e.debug();
}

TEST_F(ClassifyRealFailureTest, UntrustedCertificateIsATlsErrorThatSaysWhy) {
  testing::FixtureServer server(testing::FixtureOptions{.mode = testing::FixtureMode::Https, .leaf = "selfsigned"});
  auto e = fail_with(get(server.url("/status/200")));
  EXPECT_EQ(e.kind(), Kind::TlsError) << e.debug();
  // The table's certificate case has only a curl code to go on and says "verification failed"; a
  // real handshake must give the actual cause.
  EXPECT_NE(e.text().find("self-signed certificate"), std::string::npos) << e.text();
}

TEST_F(ClassifyRealFailureTest, ZeroTimeOutsExpireAtOnce) {
  testing::FixtureServer server;
  auto total = get(server.url("/status/200"));
  // curl itself reads a total time-out of zero as no limit, so passing the number straight on
  // would let this request succeed.
  total.set_timeout_ms(0);
  EXPECT_EQ(fail_with(std::move(total)), TessarkError::request_timeout(kResponseMs));
  auto connect = get(server.url("/status/200"));
  // For connecting, curl takes zero as its default limit, so this case needs its own handling too.
  connect.set_connect_timeout_ms(0);
  EXPECT_EQ(fail_with(std::move(connect)), TessarkError::connection_timeout(kConnectMs));
  // Expiring at once means that neither request ever got as far as the server.
  EXPECT_EQ(server.stats().requests, 0);
}

TEST_F(ClassifyRealFailureTest, OnlyHttpAndHttpsAreAllowed) {
  // No connection is tried for this scheme, so the failure must not be classed as a connection,
  // DNS or TLS error.
  auto e = fail_with(get("file:///etc/hostname"));
  EXPECT_EQ(e.kind(), Kind::TransportError) << e.debug();
}

}  // namespace
}  // namespace tessark
