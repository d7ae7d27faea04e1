/*
 * Builds transports from JSON configuration, checks the options or errors that come out, then
 * sends real requests to local fixture and nginx servers. Most tests go through Client, which
 * parses the JSON, builds a transport that sees no proxy variables, and runs each request to its
 * end on an io_context made for that one call. A pooled connection therefore has to outlive the
 * loop that opened it, or the reuse tests fail. What happened on the wire is judged from the
 * server's side: echoed headers, the connection number in a response body, or an access log line.
 */
#include "http/client/retrying_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>

#include "core/json_writer.h"

#include "http/transport/pinning_verifier.h"
#include "http/client/retry_middleware.h"
#include "http/transport/transport_client.h"
#include "runtime/runtime.h"
#include "support/certs.h"
#include "support/fixture_server.h"
#include "support/nginx_server.h"
#include "transport_test_support.h"

namespace tessark {
namespace {

using testing::Certs;
using testing::FixtureMode;
using testing::FixtureServer;
using testing::json_number;
using namespace transport_test;

// The quotes are part of the result, so callers splice it in where a JSON value belongs; escaping
// also keeps the line breaks of a PEM text from ending the string early.
std::string json_text(const std::string& s) { return json::quote(s); }

// The first row has two faults, an SNI override and a manual proxy without a URL. The second row
// shows that the proxy fault alone is refused too, so the first also fixes which of them is
// reported.
TEST(TransportBuilder, RefusesConfigurationsItCannotServe) {
  struct Case {
    const char* json;
    TessarkError::Kind kind;
    // Compared as a prefix, which leaves the detail after it free to change.
    std::string text_start;
  } cases[] = {
      {R"({"tls":{"tls_sni_override":""},"proxy":{"mode":"manual"}})", TessarkError::Kind::InvalidConfig,
       "tls.tls_sni_override is not supported on the native transport: "},
      {R"({"proxy":{"mode":"manual"}})", TessarkError::Kind::InvalidConfig, "proxy.url is required"},
      {R"({"proxy":{"url":"gopher://127.0.0.1:70"}})", TessarkError::Kind::InvalidConfig, "invalid proxy URL: "},
      {R"({"proxy":{"url":"http://"}})", TessarkError::Kind::InvalidConfig, "invalid proxy URL: "},
      {R"({"bearer_token":"a\nb"})", TessarkError::Kind::InvalidConfig,
       "invalid bearer token header: failed to parse header value"},
      {R"({"retry":{"backoff":"Exponential","min_backoff_ms":10,"max_backoff_ms":5}})",
       TessarkError::Kind::InvalidConfig, "retry.max_backoff_ms"},
  };
  for (const auto& c : cases) {
    // The helper expects the JSON to parse, so each refusal has to come from building the
    // transport and not from reading the configuration.
    auto cfg = config(c.json);
    // Called directly because the transport() helper records a test failure when building fails,
    // which is the wanted result here.
    auto t = build_transport_client(*cfg, std::make_shared<RetryCounter>(0), nullptr, no_environment());
    ASSERT_FALSE(t.has_value()) << c.json;
    EXPECT_EQ(t.error().kind(), c.kind) << c.json;
    EXPECT_TRUE(t.error().text().starts_with(c.text_start)) << c.json << ": " << t.error().text();
  }
}

TEST(TransportBuilder, InstallsWhatTheSectionsAsk) {
  auto plain = transport(*config("{}"));
  ASSERT_NE(plain.client, nullptr);
  // Without a retry section no middleware exists at all, rather than one that retries zero times.
  EXPECT_EQ(plain.middleware, nullptr);
  EXPECT_EQ(plain.client->options().redirect.max_redirects, 10u);
  EXPECT_EQ(plain.client->options().proxy.source, ProxySetup::Source::Environment);

  // An empty retry object is enough to install the middleware with its default of 3 retries. Mode
  // "system" without a URL means a direct connection, while leaving the proxy section out means
  // the environment is consulted.
  auto retrying = transport(*config(R"({"retry":{},"proxy":{"mode":"system"}})"));
  ASSERT_NE(retrying.middleware, nullptr);
  EXPECT_EQ(retrying.middleware->max_retries(), 3u);
  EXPECT_EQ(retrying.client->options().proxy.source, ProxySetup::Source::Direct);

  auto fixed = transport(*config(R"({"retry":{"backoff":"Fixed","min_backoff_ms":50,"max_backoff_ms":1},
      "proxy":{"mode":"system","url":"SOCKS5://127.0.0.1:1080","no_proxy":["a.test",".b.test"]}})"));
  ASSERT_NE(fixed.middleware, nullptr);
  // A fixed delay ignores the maximum: 50 ms stays 50 ms although max_backoff_ms is 1. The same
  // inversion with exponential backoff is refused when the transport is built.
  EXPECT_EQ(fixed.middleware->backoff(4, 0), std::chrono::milliseconds(50));
  const auto& proxy = fixed.client->options().proxy;
  // A URL that is given wins over the mode, which on its own would have led to a direct
  // connection.
  EXPECT_EQ(proxy.source, ProxySetup::Source::Fixed);
  // The scheme is matched without regard to case and becomes socks5h, which in curl leaves
  // resolving the target's name to the proxy.
  EXPECT_EQ(proxy.url, "socks5h://127.0.0.1:1080");
  EXPECT_EQ(proxy.no_proxy, "a.test,.b.test");
  // These spellings must come through untouched, including socks4 and an address without a scheme.
  for (const char* kept : {"socks5h://127.0.0.1:1", "socks4://127.0.0.1:1", "http://127.0.0.1:1", "127.0.0.1:3128"}) {
    auto t = transport(*config(std::string(R"({"proxy":{"url":)") + json_text(kept) + "}}"));
    ASSERT_NE(t.client, nullptr) << kept;
    EXPECT_EQ(t.client->options().proxy.url, kept);
  }
}

// Precedence runs from the request's own header, over the bearer token, to the username and
// password. In the first row "user:p:ss" encodes to dXNlcjpwOnNz, so a colon inside the password
// is kept as it is.
TEST(TransportBuilder, ClientWideAuthorizationYieldsToTheRequestsOwn) {
  FixtureServer server(FixtureMode::Http);
  struct Case {
    const char* json;
    std::map<std::string, std::string> headers;
    // The full list of values is compared, so a second Authorization header beside the right one
    // fails the test, and an empty list means that none was sent.
    std::vector<std::string> sent;
  } cases[] = {
      {R"({"auth":{"username":"user","password":"p:ss"}})", {}, {"Basic dXNlcjpwOnNz"}},
      {R"({"auth":{"username":"user","password":"p"},"bearer_token":"tok"})", {}, {"Bearer tok"}},
      {R"({"bearer_token":"tok"})", {{"Authorization", "Bearer mine"}}, {"Bearer mine"}},
      {"{}", {}, {}},
  };
  for (const auto& c : cases) {
    Client client(c.json);
    auto r = request(server.url("/echo"));
    r.headers = c.headers;
    auto res = client.send(std::move(r));
    ASSERT_TRUE(res.has_value()) << c.json << ": " << res.error().debug();
    EXPECT_EQ(echo_values(res->body, "authorization"), c.sent) << c.json;
  }
}

TEST(TransportBuilder, NameLookupHookServesEveryHop) {
  FixtureServer server(FixtureMode::Http);
  // Both names map to the same address, so the port reached proves nothing about the hop; the Host
  // header and the resolver's record do. The test keeps its own shared pointer to read that record
  // later.
  auto resolver = std::make_shared<TableResolver>(std::map<std::string, std::string>{
      {"first.test", "127.0.0.1"}, {"second.test", "127.0.0.1"}});
  Client client("{}", nullptr, resolver);
  const std::string port = std::to_string(server.port());
  const std::string target = "http://second.test:" + port + "/echo";
  // The target contains ':' and '/', and is escaped so that it travels as one query value. The
  // buffer belongs to curl and is freed once the URL string has copied it.
  char* escaped = curl_easy_escape(nullptr, target.c_str(), static_cast<int>(target.size()));
  auto res = client.get("http://first.test:" + port + "/redirect/302?to=" + escaped);
  curl_free(escaped);
  ASSERT_TRUE(res.has_value()) << res.error().debug();
  EXPECT_EQ(echo_values(res->body, "host"), (std::vector<std::string>{"second.test:" + port}));
  // Order and count both matter: the original host is looked up once, then the redirect's host
  // once.
  EXPECT_EQ(resolver->asked(), (std::vector<std::string>{"first.test", "second.test"}));

  auto missing = client.get("http://nowhere.test:" + port + "/echo");
  ASSERT_FALSE(missing.has_value());
  // The hook's own failure has to surface with its kind and host intact, not as a general
  // connection error.
  EXPECT_EQ(missing.error().kind(), TessarkError::Kind::DnsError) << missing.error().debug();
  EXPECT_EQ(missing.error().host(), "nowhere.test");

  // Literal addresses need no lookup.
  EXPECT_TRUE(client.get(server.url("/echo")).has_value());
  // The three are first.test, second.test and the failed nowhere.test; the request to the literal
  // address added none.
  EXPECT_EQ(resolver->asked().size(), 3u);
}

TEST(TransportBuilder, CertificatePinsAreCheckedOnEveryHandshake) {
  const Certs& certs = Certs::get();
  FixtureServer server(FixtureMode::Https);
  // Each configuration carries the CA as well, so the chain is trusted and the pin alone decides
  // the outcome.
  auto pinned = [&](const std::string& pin) {
    return R"({"tls":{"ca_cert_pem":)" + json_text(certs.ca_pem()) + R"(,"pin_sha256":[)" + json_text(pin) + "]}}";
  };
  // The blanks and the newline around the pin must be ignored, as when it was pasted from a file.
  auto match = Client(pinned("  " + certs.pin("server") + "\n")).get(server.url_on("localhost", "/echo"));
  EXPECT_TRUE(match.has_value()) << match.error().debug();

  // A well-formed pin of a different certificate, so the failure is a true mismatch and not a
  // parsing error.
  auto mismatch = Client(pinned(certs.pin("expired"))).get(server.url_on("localhost", "/echo"));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), TessarkError::Kind::TlsError) << mismatch.error().debug();
  EXPECT_NE(mismatch.error().text().find(PinningVerifier::kPinMismatch), std::string::npos) << mismatch.error().text();

  // Without pins the CA is an extra root and the request goes through.
  auto trusted = Client(R"({"tls":{"ca_cert_pem":)" + json_text(certs.ca_pem()) + "}}").get(server.url("/echo"));
  EXPECT_TRUE(trusted.has_value()) << trusted.error().debug();
}

// A server that refuses the client's certificate fails the request with the same TlsError over
// TLS 1.3, where its verdict comes after the client's handshake is over, as over TLS 1.2, and the
// retry layer treats both alike: a failed negotiation is a connection failure.
TEST(TransportBuilder, RefusedClientCertificateIsATlsErrorInEveryVersion) {
  const Certs& certs = Certs::get();
  const std::string prefix = "error sending request: error trying to connect: tls handshake failed: ";
  // Node's server sends certificate_required for a missing certificate and closes the connection
  // without an alert on one it does not trust; the request may reach the socket first and meet the close.
  const std::set<std::string> tls13_reasons = {"received fatal alert: certificate required",
                                               "connection closed after the server asked for a client certificate"};
  // Two retries after the first try give the 3 attempts expected below, and delays of 1 ms keep
  // the eight combinations quick.
  const std::string retry = R"("retry":{"max_attempts":2,"min_backoff_ms":1,"max_backoff_ms":1})";
  for (const char* version : {"TLSv1.2", "TLSv1.3"}) {
    for (FixtureMode mode : {FixtureMode::Https, FixtureMode::H2}) {
      // Equal minimum and maximum force the version, so neither side can settle on the other one.
      FixtureServer server({.mode = mode, .client_auth = testing::ClientAuth::Require, .tls_min = version, .tls_max = version});
      for (bool wrong_identity : {false, true}) {
        SCOPED_TRACE(std::string(version) + (mode == FixtureMode::H2 ? " h2" : " http/1.1") +
                     (wrong_identity ? ", untrusted certificate" : ", no certificate"));
        // Holds only the members of the tls object, without braces, so that a certificate and key
        // can be appended before it is wrapped.
        std::string tls = R"("ca_cert_pem":)" + json_text(certs.ca_pem());
        if (wrong_identity)
          tls += R"(,"client_cert_pem":)" + json_text(certs.read("selfsigned.pem")) + R"(,"client_key_pem":)" +
                 json_text(certs.read("selfsigned.key"));
        auto res = Client("{\"tls\":{" + tls + "}," + retry + "}").get(server.url_on("localhost", "/tls?key=k"));
        ASSERT_FALSE(res.has_value());
        ASSERT_EQ(res.error().kind(), TessarkError::Kind::RetryExhausted) << res.error().debug();
        EXPECT_EQ(res.error().attempts(), 3u);
        // The retry layer reports RetryExhausted and keeps the cause inside it. The reference
        // points into res, which stays alive to the end of this pass.
        const TessarkError& last = *res.error().last_error();
        ASSERT_EQ(last.kind(), TessarkError::Kind::TlsError) << last.debug();
        // Has to stop the test on failure, since substr below throws when the text is shorter than
        // the prefix.
        ASSERT_TRUE(last.text().starts_with(prefix)) << last.text();
        const std::string reason = last.text().substr(prefix.size());
        // TLS 1.3 allows either reason for both identities. Under TLS 1.2 the exact alert is
        // checked only when no certificate was sent; for an untrusted one the prefix is enough.
        if (std::string(version) == "TLSv1.3") {
          EXPECT_TRUE(tls13_reasons.contains(reason)) << reason;
        } else if (!wrong_identity) {
          EXPECT_EQ(reason, "received fatal alert: handshake failure");
        }
      }
      // No request may have been served, even under TLS 1.3, where the client can send it before
      // it learns of the refusal.
      EXPECT_EQ(server.count("k"), 0);
    }
  }
  // A server that takes the certificate answers over the same watched connections.
  FixtureServer server({.mode = FixtureMode::H2, .client_auth = testing::ClientAuth::Require, .tls_max = "TLSv1.3"});
  Client client(R"({"tls":{"ca_cert_pem":)" + json_text(certs.ca_pem()) + R"(,"client_cert_pem":)" +
                json_text(certs.client_cert_pem()) + R"(,"client_key_pem":)" + json_text(certs.client_key_pem()) + "}}");
  for (int i = 0; i < 2; ++i) {
    auto ok = client.get(server.url_on("localhost", "/tls"));
    ASSERT_TRUE(ok.has_value()) << ok.error().debug();
    // The name comes from the server's answer, which shows that the certificate was really
    // presented and not merely that the request passed.
    EXPECT_NE(ok->body.find("\"clientCert\":\"tessark-client\""), std::string::npos) << ok->body;
  }
}

TEST(TransportBuilder, Http2OverTlsIsNegotiatedAndItsConnectionReused) {
  const Certs& certs = Certs::get();
  testing::NginxServer nginx;
  Client client(R"({"tls":{"ca_cert_pem":)" + json_text(certs.ca_pem()) + "}}");
  for (int i = 0; i < 3; ++i) {
    auto res = client.get(nginx.tls_url("/hello.txt"));
    ASSERT_TRUE(res.has_value()) << res.error().debug();
    EXPECT_EQ(res->body, "hello from nginx\n");
  }
  // Stops here unless all three requests were logged, because a shorter log could also show a
  // single connection.
  auto log = nginx.access_log(3);
  ASSERT_EQ(log.size(), 3u);
  std::set<std::string> connections;
  for (const auto& line : log) {
    EXPECT_NE(line.find(" HTTP/2.0 200 "), std::string::npos) << line;
    // "<port> <protocol> <status> <connection serial> ..."
    std::istringstream fields(line);
    std::string port, protocol, status, serial;
    // Extraction splits at blanks, so the serial is the fourth field and the rest of the line is
    // left unread.
    fields >> port >> protocol >> status >> serial;
    connections.insert(serial);
  }
  // The set drops duplicates: three lines with the same serial leave one entry, while a reconnect
  // would add another.
  EXPECT_EQ(connections.size(), 1u) << "one multiplexed connection";
}

TEST(TransportBuilder, KeepAliveConnectionsAreReusedAndNotSharedWithANewTransport) {
  FixtureServer server(FixtureMode::Http);
  Client first("{}");
  auto a = first.get(server.url("/echo"));
  auto b = first.get(server.url("/echo"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(json_number(a->body, "connection"), json_number(b->body, "connection"));
  // The first client is still alive with its idle connection, so a pool shared between transports
  // would hand that one out here.
  Client second("{}");
  auto c = second.get(server.url("/echo"));
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(json_number(c->body, "connection"), json_number(a->body, "connection"));

  // With no idle connection kept per host, the second request has to open a new one.
  Client no_pool(R"({"pool":{"max_idle_per_host":0}})");
  auto d = no_pool.get(server.url("/echo"));
  auto e = no_pool.get(server.url("/echo"));
  ASSERT_TRUE(d && e);
  EXPECT_NE(json_number(d->body, "connection"), json_number(e->body, "connection"));
}

// Held requests are released only once all are held at once: a transport that makes a request wait
// for another's connection stalls here until the fixture gives up holding.
TEST(TransportBuilder, ConcurrentRequestsDoNotWaitForEachOthersConnection) {
  FixtureServer plain(FixtureMode::Http);
  FixtureServer h2(FixtureMode::H2);
  const std::string ca = json_text(Certs::get().ca_pem());
  struct Case {
    const FixtureServer* server;
    const char* path;
  } cases[] = {{&plain, "/concurrency?hold=5000&until=4"}, {&h2, "/concurrency?hold=5000&until=4"}};
  // The query asks for requests to be held until 4 are in flight, the number spawned below; the
  // two must change together.
  for (const auto& c : cases) {
    Client client(R"({"tls":{"ca_cert_pem":)" + ca + "}}");
    // All four tasks are spawned on one loop before it runs. Client::get would run each to its end
    // before starting the next, and the peak could never reach 4.
    asio::io_context io;
    std::vector<std::future<Result<HttpResponse>>> pending;
    for (int i = 0; i < 4; ++i)
      pending.push_back(asio::co_spawn(io, send_request(client.transport, client.cfg, request(c.server->url(c.path))),
                                       asio::use_future));
    io.run();
    long peak = 0;
    for (auto& f : pending) {
      auto r = f.get();
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      // Each response carries a peak of its own, so the largest of them is taken.
      peak = std::max(peak, json_number(r->body, "peak"));
    }
    EXPECT_EQ(peak, 4) << c.server->origin();
  }
}

TEST(TransportBuilder, ResponsesCanBeReadChunkByChunkThroughTheChain) {
  FixtureServer server(FixtureMode::Http);
  // The retry section is there to install the middleware, so that the streamed body passes through
  // it.
  Client client(R"({"retry":{"max_attempts":1,"min_backoff_ms":1}})");
  // The closure is a named local because the coroutine reaches its captures through it, so it has
  // to live until run() returns.
  auto read_all = [&]() -> asio::awaitable<std::pair<uint16_t, std::string>> {
    PreparedRequest r("GET", server.url("/drip?chunks=5&size=10&interval=5&byte=z"));
    r.set_timeout_ms(10000);
    auto sent = co_await client.transport.send(std::move(r));
    // ASSERT macros contain a plain return, which a coroutine does not allow, so the failure is
    // recorded here and the exit written out below.
    EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error().debug());
    if (!sent) co_return std::pair<uint16_t, std::string>{};
    std::string body;
    for (;;) {
      auto chunk = co_await sent->next_chunk();
      EXPECT_TRUE(chunk.has_value());
      // Two layers end the loop: a failed read, and a successful read with no chunk, which marks
      // the end of the body.
      if (!chunk || !*chunk) break;
      body += **chunk;
    }
    co_return std::pair{sent->status(), body};
  };
  auto [status, body] = run(read_all());
  EXPECT_EQ(status, 200);
  // 5 chunks of 10 bytes make 50.
  EXPECT_EQ(body, std::string(50, 'z'));
}

}  // namespace
// On a runtime's own thread a transport finds its multi without locks. One built after another was
// dropped (perhaps at the same address) still gets a pool of its own, and keeps reusing it.
TEST(TransportBuilder, TransportsTakingTurnsOnOneRuntimeThreadEachKeepTheirOwnPool) {
  FixtureServer server(FixtureMode::Http);
  // A single worker keeps all rounds on the same thread, which is what lets a later transport meet
  // state left by an earlier one.
  Runtime runtime(1);
  std::set<std::string> seen;
  for (int round = 0; round < 3; ++round) {
    // Declared inside the loop so that it is destroyed before the next round builds its own.
    Client client("{}");
    auto twice = [&]() -> asio::awaitable<std::vector<Result<HttpResponse>>> {
      std::vector<Result<HttpResponse>> out;
      // Awaits the send directly, since Client::get would start an io_context of its own and leave
      // the runtime's thread state unused.
      for (int i = 0; i < 2; ++i) out.push_back(co_await send_request(client.transport, client.cfg, request(server.url("/echo"))));
      co_return out;
    };
    auto got = runtime.block_on(twice());
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE((*got)[0] && (*got)[1]) << round;
    const auto first = std::to_string(json_number((*got)[0]->body, "connection"));
    EXPECT_EQ(first, std::to_string(json_number((*got)[1]->body, "connection"))) << round;
    // The server outlives all rounds, so its connection numbers can be compared across them;
    // insert reports false for a number already seen.
    EXPECT_TRUE(seen.insert(first).second) << "round " << round << " used an earlier transport's connection";
  }
}

}  // namespace tessark

