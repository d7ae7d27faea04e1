/*
 * Checks the test peers themselves, by making real requests to them over loopback and comparing
 * the answers with the peers' own counters and logs. Most tests start a server, fetch from it with
 * blocking_get and inspect the result; several run a table of cases with SCOPED_TRACE naming the
 * failing row. Two helpers check results by a separate route: der_pin recomputes certificate pins
 * with OpenSSL, and resolve queries the DNS server through c-ares. Servers are local objects, so
 * each test begins with fresh counters and its peers end with the scope.
 */
#include <ares.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"

using namespace tessark::testing;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// base64(SHA-256(DER)) computed independently of make_certs.sh.
std::string der_pin(const std::filesystem::path& pem) {
  FILE* f = std::fopen(pem.c_str(), "r");
  if (!f) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return {};
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself and stores it in der, so it is
  // released with OPENSSL_free.
  int len = i2d_X509(cert, &der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(der, static_cast<size_t>(len), digest, &digest_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  X509_free(cert);
  // A SHA-256 digest of 32 bytes encodes to 44 characters plus a terminating NUL, which fits in
  // 64.
  unsigned char out[64] = {};
  EVP_EncodeBlock(out, digest, static_cast<int>(digest_len));
  return reinterpret_cast<char*>(out);
}

struct Lookup {
  // c-ares status codes are not negative, so -1 means that the callback never ran.
  int status = -1;
  std::vector<std::string> addresses;
};

// One A lookup through c-ares against the given server only.
Lookup resolve(const std::string& name, const DnsServer& dns) {
  Lookup result;
  ares_library_init(ARES_LIB_INIT_ALL);
  ares_channel channel;
  ares_options opts{};
  // In milliseconds, because ARES_OPT_TIMEOUTMS is set below. With a single try, an unanswered
  // query fails after about two seconds and is not sent again, which also keeps the server's query
  // count exact.
  opts.timeout = 2000;
  opts.tries = 1;
  if (ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) return result;
  // Replaces the servers taken from the system's configuration, so the query goes to the test
  // server.
  ares_set_servers_ports_csv(channel, dns.address().c_str());
  // This starts the lookup; the callback usually runs later, from ares_process in the loop below.
  // It writes through &result, so result must outlive the channel.
  ares_gethostbyname(
      channel, name.c_str(), AF_INET,
      [](void* arg, int status, int, hostent* host) {
        auto* r = static_cast<Lookup*>(arg);
        r->status = status;
        if (status != ARES_SUCCESS || !host) return;
        // The list ends with a null pointer. The host entry belongs to c-ares and is gone after
        // the callback, so the addresses are copied out as text.
        for (char** a = host->h_addr_list; *a; ++a) {
          char text[64];
          ares_inet_ntop(AF_INET, *a, text, sizeof text);
          r->addresses.push_back(text);
        }
      },
      &result);
  for (;;) {
    fd_set read_fds, write_fds;
    FD_ZERO(&read_fds);
    FD_ZERO(&write_fds);
    int nfds = ares_fds(channel, &read_fds, &write_fds);
    // No sockets left to watch means that no query is pending, so the callback has run.
    if (nfds == 0) break;
    timeval tv{};
    // Sleeps until a socket is ready or the next c-ares time-out is due. ares_process is called in
    // both cases, because it also expires queries that got no answer.
    select(nfds, &read_fds, &write_fds, nullptr, ares_timeout(channel, nullptr, &tv));
    ares_process(channel, &read_fds, &write_fds);
  }
  ares_destroy(channel);
  ares_library_cleanup();
  return result;
}

}  // namespace

TEST(FixtureServerTest, ScriptedRoutes) {
  FixtureServer server;
  struct Case {
    std::string path;
    long status;  // 0: the exchange must fail
    std::string body_part;
    std::vector<std::string> headers = {};
    long timeout_ms = 5000;
  };
  // The redirect row expects the 307 itself, so blocking_get must not follow redirects. In the
  // msgpack row the literal is split before "a" because that letter is a hex digit and would
  // otherwise be read as part of the \xa1 escape.
  const Case cases[] = {
      {"/status/404?body=nope&header=X-Dup:1&header=X-Dup:2", 404, "nope"},
      {"/status/600", 600, ""},
      {"/status/599", 599, ""},
      {"/delay/10?status=201", 201, "ok"},
      {"/drip?chunks=3&size=2&interval=1", 200, "xxxxxx"},
      {"/redirect/307?to=/elsewhere", 307, "redirect"},
      {"/redirect-chain/0", 200, "\"url\":\"/redirect-chain/0\""},
      {"/echo", 200, "[\"X-Raw\",\"a  b\"]", {"X-Raw: a  b"}},
      {"/echo/raw", 200, "\r\nX-Raw:   spaced  \r\n", {"X-Raw:   spaced  "}},
      {"/sse?events=2&split=3,11&gap=1", 200, "id: 1\ndata: event 1\n\nid: 2\ndata: event 2\n\n"},
      {"/sse?events=1&echo_id=1&retry=0", 200, "data: last-event-id=7\n\nretry: 0\nid: 8\ndata: event 8\n",
       {"Last-Event-ID: 7"}},
      {"/sse?status=204", 204, ""},
      {"/msgpack?json=%7B%22a%22%3A1%7D", 200, "\x81\xa1" "a\x01"},
      {"/no/such/route", 404, "no route"},
      {"/reset-before-head", 0, ""},
      {"/reset-after-head?bytes=10", 0, ""},
      {"/stall-before-head", 0, "", {}, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    GetOptions options;
    options.headers = c.headers;
    options.timeout_ms = c.timeout_ms;
    GetResult r = blocking_get(server.url(c.path), options);
    // For a row with status 0 there is no response to compare, just the failure. The stalling
    // route relies on its 300 ms time-out to fail quickly.
    if (c.status == 0) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    // ASSERT ends the whole test here, since the checks below mean nothing without a response.
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(contains(r.body, c.body_part)) << r.body;
  }
  GetResult dup = blocking_get(server.url("/status/200?header=X-Dup:1&header=X-Dup:2"));
  // Both values must arrive as separate lines in the order asked for, not merged or overwritten.
  EXPECT_TRUE(contains(dup.headers, "X-Dup: 1\r\nX-Dup: 2\r\n")) << dup.headers;
  GetResult location = blocking_get(server.url("/redirect/302?to=http://localhost:1/x"));
  EXPECT_TRUE(contains(location.headers, "location: http://localhost:1/x")) << location.headers;
  EXPECT_EQ(blocking_get(server.url("/bytes/1000?chunk=77")).body, fixture_bytes(1000));
  GetResult gzip = blocking_get(server.url("/gzip/300"));
  EXPECT_TRUE(contains(gzip.headers, "content-encoding: gzip"));
  // The header says gzip while the body equals the plain bytes, so this also relies on
  // blocking_get decompressing.
  EXPECT_EQ(gzip.body, fixture_bytes(300));
}

TEST(FixtureServerTest, SequencesAndCountersIgnoreTheControlPort) {
  FixtureServer server;
  std::vector<long> statuses;
  // The same key is asked three times, and each request takes the next status of the list.
  for (int i = 0; i < 3; ++i) statuses.push_back(blocking_get(server.url("/seq/k?statuses=421,503,200")).status);
  EXPECT_EQ(statuses, (std::vector<long>{421, 503, 200}));
  blocking_get(server.url("/status/503?key=other"));
  EXPECT_EQ(server.count("k"), 3);
  EXPECT_EQ(server.count("other"), 1);
  EXPECT_EQ(server.count("never"), 0);
  EXPECT_TRUE(contains(server.requests("other"), "\"url\":\"/status/503?key=other\""));
  FixtureStats stats = server.stats();
  // Three sequence requests plus one for "other" make 4.
  EXPECT_EQ(stats.connections, 4);  // one per blocking_get; control queries are not counted
  EXPECT_EQ(stats.requests, 4);
  EXPECT_EQ(stats.inflight, 0);

  server.reset();
  EXPECT_EQ(server.count("k"), 0);
  // Getting the first status again shows that reset() rewinds sequences as well as counters; the
  // next check sees just this one connection.
  EXPECT_EQ(blocking_get(server.url("/seq/k?statuses=421,200")).status, 421);
  EXPECT_EQ(server.stats().connections, 1);
}

TEST(FixtureServerTest, ConcurrencyPeakAcrossHeldRequests) {
  FixtureServer server;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<GetResult> results(3);
  for (int i = 0; i < 3; ++i) {
    // The route is asked to wait until three requests are in flight. Run one after another they
    // could not reach that, hence the threads.
    threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = blocking_get(server.url("/concurrency?until=3")); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(json_number(r.body, "peak"), 3) << r.body;
  EXPECT_EQ(server.stats().peak, 3);
}

TEST(FixtureServerTest, TlsModes) {
  struct Case {
    FixtureMode mode;
    bool http2;
    long version;
    std::string alpn;
  };
  // The third row has an HTTP/2 server and a client that does not ask for HTTP/2, so ALPN must
  // settle on http/1.1. The H2c row uses no TLS, hence the null protocol.
  const Case cases[] = {
      {FixtureMode::Https, false, 1, "\"alpn\":\"http/1.1\""},
      {FixtureMode::H2, true, 2, "\"alpn\":\"h2\""},
      {FixtureMode::H2, false, 1, "\"alpn\":\"http/1.1\""},
      {FixtureMode::H2c, true, 2, "\"protocol\":null"},
  };
  for (const auto& c : cases) {
    // Packs both settings into one number: a mode with value 2 and HTTP/2 on shows as 21.
    SCOPED_TRACE(static_cast<int>(c.mode) * 10 + c.http2);
    FixtureServer server(c.mode);
    GetOptions options;
    options.http2 = c.http2;
    GetResult r = blocking_get(server.url("/tls"), options);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.http_version, c.version);
    EXPECT_TRUE(contains(r.body, c.alpn)) << r.body;
  }
}

TEST(FixtureServerTest, ClientCertificateAndVersionBounds) {
  FixtureServer mtls({.mode = FixtureMode::H2, .client_auth = ClientAuth::Require});
  // With a certificate required, the request fails as a whole instead of returning an HTTP error
  // status.
  EXPECT_FALSE(blocking_get(mtls.url("/tls")).ok());
  GetOptions with_cert;
  with_cert.client_cert = Certs::get().client_cert().string();
  with_cert.client_key = Certs::get().client_key().string();
  GetResult r = blocking_get(mtls.url("/tls"), with_cert);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(contains(r.body, "\"authorized\":true,\"clientCert\":\"tessark-client\"")) << r.body;

  FixtureServer optional({.mode = FixtureMode::Https, .client_auth = ClientAuth::Request});
  // When the certificate is just requested, a client without one is still served and reported as
  // null.
  EXPECT_TRUE(contains(blocking_get(optional.url("/tls")).body, "\"clientCert\":null"));

  // The upper bound forces TLS 1.2 even when the client could use a newer version.
  FixtureServer old({.mode = FixtureMode::Https, .tls_max = "TLSv1.2"});
  EXPECT_TRUE(contains(blocking_get(old.url("/tls")).body, "\"protocol\":\"TLSv1.2\""));
}

TEST(CertsTest, LeavesVerifyAsNamedAndPinsMatch) {
  const Certs& certs = Certs::get();
  const std::pair<std::string, bool> leaves[] = {
      {"server", true}, {"expired", false}, {"wronghost", false}, {"selfsigned", false}};
  for (const auto& [leaf, trusted] : leaves) {
    SCOPED_TRACE(leaf);
    FixtureServer server({.mode = FixtureMode::Https, .leaf = leaf});
    EXPECT_EQ(blocking_get(server.url("/status/200")).ok(), trusted);
    // Asked by address and by name, so the good leaf has to be valid for both.
    EXPECT_EQ(blocking_get(server.url_on("localhost", "/status/200")).ok(), trusted);
    EXPECT_EQ(certs.pin(leaf), der_pin(certs.leaf_cert(leaf)));
    EXPECT_EQ(certs.pin(leaf).size(), 44u);
  }
  // The same good leaf checked against a different CA must fail, which shows that the successes
  // above depend on the CA file.
  GetOptions other_ca;
  other_ca.ca_file = certs.client_ca_cert().string();
  FixtureServer server(FixtureMode::Https);
  EXPECT_FALSE(blocking_get(server.url("/status/200"), other_ca).ok());
  EXPECT_TRUE(contains(certs.ca_pem(), "BEGIN CERTIFICATE"));
  EXPECT_TRUE(contains(certs.client_key_pem(), "PRIVATE KEY"));
  EXPECT_GT(std::filesystem::file_size(certs.client_p12()), 0u);
}

TEST(NginxServerTest, ServesHttp2AndProxiesToTheFixture) {
  FixtureServer fixture;
  NginxServer nginx({.upstream_port = fixture.port()});
  GetOptions h2;
  h2.http2 = true;
  GetResult hello = blocking_get(nginx.tls_url("/hello.txt"), h2);
  ASSERT_TRUE(hello.ok()) << hello.error;
  EXPECT_EQ(hello.http_version, 2);
  EXPECT_EQ(hello.body, "hello from nginx\n");
  EXPECT_EQ(blocking_get(nginx.plain_url("/data.bin")).body, fixture_bytes(65536));
  GetResult echo = blocking_get(nginx.tls_url("/fixture/echo?key=via"), h2);
  EXPECT_EQ(echo.status, 200);
  // The fixture's own counter proves that nginx passed the request on and did not answer it
  // itself.
  EXPECT_EQ(fixture.count("via"), 1);

  auto log = nginx.access_log();
  // One line for each of the three requests above. ASSERT, because the indexing below needs them
  // to be there.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].starts_with(std::to_string(nginx.tls_port()) + " HTTP/2.0 200 ")) << log[0];
  EXPECT_TRUE(log[1].starts_with(std::to_string(nginx.plain_port()) + " HTTP/1.1 200 ")) << log[1];
}

TEST(H2oServerTest, ServesItsFilesOverHttp2AndLogsTheConnection) {
  H2oServer h2o;
  GetOptions h2;
  h2.http2 = true;
  for (size_t n : H2oServer::kFileSizes) {
    GetResult got = blocking_get(h2o.url(H2oServer::file_path(n)), h2);
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(got.http_version, 2);
    EXPECT_EQ(got.body, fixture_bytes(n));
  }
  GetResult h1 = blocking_get(h2o.url(H2oServer::file_path(65536)));
  EXPECT_EQ(h1.http_version, 1);
  EXPECT_EQ(h1.status, 200);

  // One line per file size plus the HTTP/1.1 request. A size added to kFileSizes changes this
  // count and the index of the last line.
  auto log = h2o.access_log(4);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[0].ends_with(" HTTP/2 200 GET /65535.bin HTTP/2")) << log[0];
  EXPECT_TRUE(log[3].ends_with(" HTTP/1.1 200 GET /65536.bin HTTP/1.1")) << log[3];
  // A fresh handle each time: a new connection each time.
  EXPECT_NE(log[0].substr(0, log[0].find(' ')), log[1].substr(0, log[1].find(' ')));
}

TEST(ProxyTest, ForwardOnlyWithTheRightCredentials) {
  FixtureServer target;
  const ProxyCredentials creds{"alice", "s3cret"};
  TinyProxy open_http;
  TinyProxy http_auth(creds);
  Socks5Server open_socks;
  Socks5Server socks_auth(creds);
  struct Case {
    std::string name;
    std::string proxy;
    std::string credentials;
    bool through;
    // Reads the proxy's own count of connections to the target, so a request that went around the
    // proxy does not pass as forwarded.
    std::function<int()> connections;
  };
  const Case cases[] = {
      {"http open", open_http.url(), "", true, [&] { return open_http.connections_to(target.port()); }},
      {"http no credentials", http_auth.url(), "", false, [&] { return http_auth.connections_to(target.port()); }},
      {"http wrong password", http_auth.url(), "alice:nope", false,
       [&] { return http_auth.connections_to(target.port()); }},
      {"http credentials", http_auth.url(), "alice:s3cret", true,
       [&] { return http_auth.connections_to(target.port()); }},
      {"socks open", open_socks.url(), "", true, [&] { return open_socks.connections_to(target.port()); }},
      {"socks no credentials", socks_auth.url(), "", false, [&] { return socks_auth.connections_to(target.port()); }},
      {"socks credentials", socks_auth.url(), "alice:s3cret", true,
       [&] { return socks_auth.connections_to(target.port()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows share one proxy and its log keeps growing, so each row compares the difference
    // and not the total.
    int before = c.connections();
    GetOptions options;
    options.proxy = c.proxy;
    options.proxy_credentials = c.credentials;
    GetResult r = blocking_get(target.url_on("localhost", "/echo"), options);
    // A refusal may show up as a failed transfer or as a status other than 200; both count as not
    // getting through.
    EXPECT_EQ(r.ok() && r.status == 200, c.through) << r.error << " " << r.status;
    EXPECT_EQ(c.connections() - before, c.through ? 1 : 0);
  }
  EXPECT_TRUE(contains(blocking_get(target.url("/echo"), {.proxy = open_http.url()}).body, "tinyproxy"));
}

TEST(DnsServerTest, AnswersRecordsAndNothingElse) {
  DnsServer dns({.records = {{"api.test", {"127.0.0.1"}}, {"two.test", {"127.0.0.2", "127.0.0.3"}}}});
  Lookup api = resolve("api.test", dns);
  EXPECT_EQ(api.status, ARES_SUCCESS);
  EXPECT_EQ(api.addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(resolve("two.test", dns).addresses.size(), 2u);
  // An unknown name must get a prompt negative answer, not a time-out, which would give another
  // status.
  EXPECT_EQ(resolve("example.com", dns).status, ARES_ENOTFOUND);
  // One resolve with one try is one query; the lookups of other names do not count here.
  EXPECT_EQ(dns.queries_for("api.test"), 1);
}

TEST(PeerLifetimeTest, PortsCloseWhenLaunchersEnd) {
  // Declared outside the block so that the numbers outlive the servers they came from.
  uint16_t fixture_port, nginx_port, h2o_port, proxy_port;
  {
    FixtureServer fixture;
    NginxServer nginx;
    H2oServer h2o;
    TinyProxy proxy;
    fixture_port = fixture.port();
    nginx_port = nginx.tls_port();
    h2o_port = h2o.port();
    proxy_port = proxy.port();
    EXPECT_TRUE(port_accepts(fixture_port) && port_accepts(nginx_port) && port_accepts(h2o_port) &&
                port_accepts(proxy_port));
  }
  // Probed at once with no retry, so the launchers' destructors must not return before their peers
  // have stopped listening.
  EXPECT_FALSE(port_accepts(fixture_port));
  EXPECT_FALSE(port_accepts(nginx_port));
  EXPECT_FALSE(port_accepts(h2o_port));
  EXPECT_FALSE(port_accepts(proxy_port));
}
