// Record forms (object and array), defaults, duplicates, unknown keys, null, and secrets in error texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http_client_config.h"
#include "core/sse_config.h"

using namespace tessark;

namespace {

// One row of a table test: a document and the exact text its parse must fail with. The text
// includes line and column, so a row also fixes where the reader stops.
struct Case {
  std::string doc;
  std::string error;  // empty: accepted
};

// Runs every row through Config::from_json. Config can't be deduced from the arguments, so the
// caller names it, while N comes from the array passed by reference.
template <typename Config, size_t N>
void check(const Case (&cases)[N]) {
  for (const auto& c : cases) {
    auto r = Config::from_json(c.doc);
    if (c.error.empty()) {
      // The streamed r.error() is evaluated only when the expectation fails, so an accepted
      // document never has its error read.
      EXPECT_TRUE(r) << c.doc << ": " << r.error();
    } else {
      // ASSERT rather than EXPECT, because the next line needs an error to compare. It returns
      // from check() only: the remaining rows of this table are skipped, but the calling test goes
      // on.
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error(), c.error) << "document: " << c.doc;
    }
  }
}

// Parses a document that is expected to be valid. On an error it records a failure and hands back
// a default Config, so the caller keeps running and its later expectations may fail as well; the
// first failure shows the parse error.
template <typename Config>
Config read(const std::string& doc) {
  auto r = Config::from_json(doc);
  EXPECT_TRUE(r) << doc << ": " << r.error();
  return r.value_or(Config{});
}

// Shorthand for the record most tests read. Pass only documents that should parse; tests of errors
// call from_json directly or go through check().
HttpClientConfig client(const std::string& doc) { return read<HttpClientConfig>(doc); }

// The first `n` elements of a full array-form HttpClientConfig.
std::string client_array(size_t n) {
  // Seventeen elements in field order: sixteen for the record and a surplus 7 for the test of an
  // overlong array. The values that tests read back are at index 0 (base_url), 3 (pool), 4 (tls),
  // 8 (max_concurrency) and 15 (msgpack). The tls element spells out its 13 entries, since a
  // shorter one would be an error of its own. n must not exceed 17, as the loop below doesn't
  // check it.
  const char* elements[] = {"\"http://127.0.0.1:1\"", "1", "2", "[3]", "[false,null,null,null,null,null,null,null,null,null,null,null,null]",
                            "null", "null", "null", "4", "{}", "null", "null", "null", "null", "null", "true", "7"};
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(elements[i]);
  return out + "]";
}

}  // namespace

// Pins the default of each field twice over: optional sections that are left out stay absent,
// while sections given empty are present and filled with their own defaults. Changing a default in
// a config record has to be matched here, and in the array tests that spell out the same numbers.
TEST(ConfigRecords, EmptyObjectGivesEveryDefault) {
  HttpClientConfig c = client("{}");
  EXPECT_EQ(c.base_url, "");
  EXPECT_EQ(c.connect_timeout_ms, 10000u);
  EXPECT_EQ(c.response_timeout_ms, 30000u);
  EXPECT_EQ(c.pool.max_idle_per_host, 10u);
  EXPECT_EQ(c.pool.idle_timeout_secs, 30u);
  EXPECT_TRUE(c.pool.keep_alive);
  EXPECT_EQ(c.pool.keep_alive_interval_secs, 20u);
  EXPECT_TRUE(c.tls.reject_unauthorized);
  EXPECT_EQ(c.tls, TlsConfig{});
  // Absent is not the same as default here: none of these sections may be created when the
  // document doesn't mention them. The single condition fails if one is present, without telling
  // which.
  EXPECT_FALSE(c.dns || c.retry || c.circuit_breaker || c.proxy || c.redirect || c.auth);
  EXPECT_EQ(c.max_concurrency, 50u);
  EXPECT_TRUE(c.default_headers.empty());
  EXPECT_FALSE(c.hostname_override || c.bearer_token);
  EXPECT_FALSE(c.msgpack);

  // Sections given as {} or [] get the defaults of their own record.
  for (const char* doc : {R"({"dns":{},"retry":{},"circuit_breaker":{},"redirect":{},"proxy":{}})",
                          R"({"dns":[],"retry":[],"circuit_breaker":[],"redirect":[],"proxy":{}})"}) {
    // Both documents give proxy as {}, because its array form can't be empty: mode, url and auth
    // have to be listed there, as ArrayForms shows.
    HttpClientConfig s = client(doc);
    // Stops the test if a section is missing, since the lines below dereference the optionals.
    ASSERT_TRUE(s.dns && s.retry && s.circuit_breaker && s.redirect && s.proxy) << doc;
    const DnsConfig& d = *s.dns;
    EXPECT_EQ(d.mode, DnsMode::tessark);
    EXPECT_EQ(d.cache_size, 512u);
    EXPECT_EQ(d.cache_ttl_secs, 300u);
    EXPECT_EQ(d.negative_ttl_secs, 60u);
    EXPECT_EQ(d.stale_ttl_secs, 3600u);
    EXPECT_TRUE(d.stale_on_error);
    EXPECT_TRUE(d.nameservers.empty() && d.host_mapping.empty());
    EXPECT_FALSE(d.fallback_to_default_nameservers);
    EXPECT_EQ(s.retry->max_attempts, 3u);
    EXPECT_EQ(s.retry->backoff, BackoffKind::Fixed);
    EXPECT_EQ(s.retry->min_backoff_ms, 100u);
    EXPECT_EQ(s.retry->max_backoff_ms, 10000u);
    EXPECT_TRUE(s.retry->jitter);
    EXPECT_EQ(s.circuit_breaker->failure_threshold, 5u);
    EXPECT_EQ(s.circuit_breaker->success_threshold, 2u);
    EXPECT_EQ(s.circuit_breaker->reset_timeout_ms, 30000u);
    EXPECT_EQ(s.circuit_breaker->half_open_max_requests, 5u);
    EXPECT_TRUE(s.redirect->follow);
    EXPECT_EQ(s.redirect->max_redirects, 5u);
    EXPECT_EQ(s.proxy->mode, ProxyMode::manual);
    EXPECT_FALSE(s.proxy->url || s.proxy->auth);
    EXPECT_TRUE(s.proxy->no_proxy.empty());
  }
  // An empty array leaves out the four pool fields, which must give the same record as leaving out
  // the pool itself.
  EXPECT_EQ(client(R"({"pool":[]})").pool, client("{}").pool);

  // url is the one SSE field without a default in object form, so the smallest valid document
  // holds just that.
  SseClientConfig sse = read<SseClientConfig>(R"({"url":"http://127.0.0.1/e"})");
  EXPECT_EQ(sse.url, "http://127.0.0.1/e");
  EXPECT_EQ(sse.method, SseMethod::GET);
  EXPECT_TRUE(sse.headers.empty());
  EXPECT_FALSE(sse.body || sse.reconnect || sse.circuit_breaker);
  EXPECT_EQ(sse.timeout_ms, 30000u);
  // The config returned by read() is a temporary that dies at the end of this statement, so the
  // reconnect record is copied out instead of being bound by reference.
  SseReconnectConfig rc = *read<SseClientConfig>(R"({"url":"u","reconnect":{}})").reconnect;
  EXPECT_EQ(rc.max_retries, 10u);
  EXPECT_EQ(rc.initial_delay_ms, 1000u);
  EXPECT_EQ(rc.max_delay_ms, 30000u);
  EXPECT_EQ(rc.backoff_multiplier, 2.0);
}

// Sets the fields to values other than their defaults, so that one the reader ignored would show
// up. The numbers 1 to 16 each go to a different numeric field, which exposes two that are
// swapped. Keys are in camelCase except circuit_breaker, which this record accepts only in
// snake_case.
TEST(ConfigRecords, ObjectFormReadsEveryField) {
  HttpClientConfig c = client(R"({
    "baseUrl": "http://127.0.0.1:8080/api", "connectTimeoutMs": 1, "responseTimeoutMs": 2,
    "pool": {"maxIdlePerHost": 3, "idleTimeoutSecs": 4, "keepAlive": false, "keepAliveIntervalSecs": 5},
    "tls": {"rejectUnauthorized": false, "caCertPem": "A", "caCertPath": "B", "clientCertPem": "C",
            "clientCertPath": "D", "clientKeyPem": "E", "clientKeyPath": "F", "clientIdentityPfx": [1],
            "clientIdentityPassword": "G", "tlsSniOverride": "H", "minTlsVersion": "Tls1_0",
            "maxTlsVersion": "Tls1_1", "pinSha256": ["p1", "p1"]},
    "dns": {"mode": "native", "cacheSize": 6, "cacheTtlSecs": 7, "negativeTtlSecs": 8, "staleTtlSecs": 9,
            "staleOnError": false, "nameservers": ["127.0.0.1:53"], "hostMapping": {"h": "127.0.0.1"},
            "fallbackToDefaultNameservers": true},
    "retry": {"maxAttempts": 10, "backoff": "DecorrelatedJitter", "minBackoffMs": 11, "maxBackoffMs": 12,
              "jitter": false},
    "circuit_breaker": {"failureThreshold": 13, "successThreshold": 14, "resetTimeoutMs": 15,
                        "halfOpenMaxRequests": 16},
    "maxConcurrency": 0, "defaultHeaders": {"x-k": "v"}, "hostnameOverride": "example.test",
    "proxy": {"mode": "direct", "url": "http://127.0.0.1:3128", "auth": {"username": "pu", "password": "pp"},
              "noProxy": ["localhost"]},
    "redirect": {"follow": false, "maxRedirects": 0},
    "auth": {"username": "", "password": "", "extra": [1]},
    "bearerToken": "tok", "msgpack": true
  })");
  EXPECT_EQ(c.base_url, "http://127.0.0.1:8080/api");
  EXPECT_EQ(c.connect_timeout_ms, 1u);
  EXPECT_EQ(c.response_timeout_ms, 2u);
  // The extra parentheses around braced values are needed: the preprocessor splits macro arguments
  // at commas inside braces, but not at those inside parentheses.
  EXPECT_EQ(c.pool, (PoolConfig{3, 4, false, 5}));
  // The aggregate lists the fields in declaration order, so reordering TlsConfig breaks this line
  // or changes what it checks. The repeated pin stays in the list twice; the reader doesn't merge
  // equal entries.
  EXPECT_EQ(c.tls, (TlsConfig{false, "A", "B", "C", "D", "E", "F", std::vector<uint8_t>{1}, "G", "H", TlsVersion::Tls1_0,
                              TlsVersion::Tls1_1, std::vector<std::string>{"p1", "p1"}}));
  EXPECT_EQ(*c.dns, (DnsConfig{DnsMode::native, 6, 7, 8, 9, false, {"127.0.0.1:53"}, {{"h", "127.0.0.1"}}, true}));
  EXPECT_EQ(*c.retry, (RetryConfig{10, BackoffKind::DecorrelatedJitter, 11, 12, false}));
  EXPECT_EQ(*c.circuit_breaker, (CircuitBreakerConfig{13, 14, 15, 16}));
  // A given zero is kept and doesn't fall back to the default of 50. The same holds for
  // max_redirects below.
  EXPECT_EQ(c.max_concurrency, 0u);
  EXPECT_EQ(c.default_headers, (std::map<std::string, std::string>{{"x-k", "v"}}));
  // Compares an optional with a plain string: an absent value is simply unequal, so no dereference
  // is needed. bearer_token is checked the same way.
  EXPECT_EQ(c.hostname_override, "example.test");
  EXPECT_EQ(*c.proxy, (ProxyConfig{ProxyMode::direct, "http://127.0.0.1:3128", ProxyAuth{"pu", "pp"}, {"localhost"}}));
  EXPECT_EQ(*c.redirect, (RedirectConfig{false, 0}));
  // Empty strings count as given, so auth is present with two empty parts. The unknown key "extra"
  // in that section is skipped.
  EXPECT_EQ(*c.auth, (ProxyAuth{"", ""}));
  EXPECT_EQ(c.bearer_token, "tok");
  EXPECT_TRUE(c.msgpack);
}

// In array form fields are matched by position, and a field may be left out only at the end and
// only if the reader has a default for it there. That is stricter than object form: tls may be
// missing from an object, but an array has to reach it.
TEST(ConfigRecords, ArrayForms) {
  HttpClientConfig full = client(client_array(16));
  EXPECT_EQ(full.base_url, "http://127.0.0.1:1");
  EXPECT_EQ(full.pool.max_idle_per_host, 3u);
  EXPECT_FALSE(full.tls.reject_unauthorized);
  EXPECT_EQ(full.max_concurrency, 4u);
  EXPECT_TRUE(full.msgpack);
  // msgpack is the last field and has a default, so fifteen elements are enough and give false.
  EXPECT_FALSE(client(client_array(15)).msgpack);
  // A short array fails at the first field without default that it leaves out, reported at its bracket.
  const std::pair<size_t, size_t> short_arrays[] = {{0, 5}, {3, 5}, {5, 5}, {6, 6}, {7, 7}, {8, 10},
                                                    {9, 10}, {10, 10}, {11, 11}, {13, 13}, {14, 14}};
  // Each pair holds the elements given and the length the error reports, which need not be equal.
  // With 3 elements, pool at index 3 is defaulted and tls at index 4 isn't, and the error says 5.
  // With 8, indexes 8 and 9 are defaulted, so the error says 10 for the optional field at index
  // 10. Fifteen is not listed because it is accepted.
  for (auto [given, position] : short_arrays) {
    std::string doc = client_array(given);
    // The closing bracket is the last byte and columns count from 1, so its column equals the size
    // of the document.
    EXPECT_EQ(HttpClientConfig::from_json(doc).error(),
              "invalid length " + std::to_string(position) + ", expected struct HttpClientConfig with 16 elements at "
                  "line 1 column " + std::to_string(doc.size()))
        << doc;
  }
  // The surplus 7 is a single character just before the closing bracket, hence size() - 1. The
  // reader stops at the extra element, not at the bracket.
  EXPECT_EQ(HttpClientConfig::from_json(client_array(17)).error(),
            "trailing characters at line 1 column " + std::to_string(client_array(17).size() - 1));

  // Pool fields all have defaults in array form, so [5] sets max_idle_per_host and leaves 30, true
  // and 20. The retry, redirect and dns arrays below are cut short in the same way.
  EXPECT_EQ(client(R"({"pool":[5]})").pool, (PoolConfig{5, 30, true, 20}));
  EXPECT_EQ(*client(R"({"retry":[5,"Exponential"]})").retry, (RetryConfig{5, BackoffKind::Exponential, 100, 10000, true}));
  EXPECT_EQ(*client(R"({"redirect":[false]})").redirect, (RedirectConfig{false, 5}));
  EXPECT_EQ(client(R"({"dns":["native"]})").dns->mode, DnsMode::native);
  // url and auth have to be listed, if only as null, while no_proxy may be dropped from the end.
  EXPECT_EQ(*client(R"({"proxy":["direct",null,null]})").proxy, (ProxyConfig{ProxyMode::direct, {}, {}, {}}));
  EXPECT_EQ(*client(R"({"auth":["u","p"]})").auth, (ProxyAuth{"u", "p"}));
  TlsConfig tls = client(R"({"tls":[false,null,null,null,null,null,null,null,null,null,null,null,null]})").tls;
  // Nulls in the twelve places after the first must equal fields never set, so the expected record
  // is a default one with a single flag changed.
  TlsConfig rejecting_nothing;
  rejecting_nothing.reject_unauthorized = false;
  EXPECT_EQ(tls, rejecting_nothing);

  // The reported length belongs to the field that is missing, not to the number of elements: an
  // empty proxy array reports 1, an empty auth array 0. Surplus elements are reported at their
  // first byte, as with "x" at column 18 of the auth array.
  const Case cases[] = {
      {R"({"tls":[]})", "invalid length 1, expected struct TlsConfig with 13 elements at line 1 column 9"},
      {R"({"tls":[true,null,null,null,null,null,null,null,null,null,null,null]})",
       "invalid length 12, expected struct TlsConfig with 13 elements at line 1 column 68"},
      {R"({"tls":[true,null,null,null,null,null,null,null,null,null,null,null,null,null]})",
       "trailing characters at line 1 column 74"},
      {R"({"proxy":[]})", "invalid length 1, expected struct ProxyConfig with 4 elements at line 1 column 11"},
      {R"({"proxy":["direct"]})", "invalid length 1, expected struct ProxyConfig with 4 elements at line 1 column 19"},
      {R"({"proxy":["direct",null]})",
       "invalid length 2, expected struct ProxyConfig with 4 elements at line 1 column 24"},
      {R"({"auth":[]})", "invalid length 0, expected struct ProxyAuth with 2 elements at line 1 column 10"},
      {R"({"auth":["u"]})", "invalid length 1, expected struct ProxyAuth with 2 elements at line 1 column 13"},
      {R"({"auth":["u","p","x"]})", "trailing characters at line 1 column 18"},
      {R"({"circuit_breaker":[1,2,3,4,5]})", "trailing characters at line 1 column 29"},
      {R"({"dns":["native",1,2,3,4,true,[],{},false,0]})", "trailing characters at line 1 column 43"},
      {R"({"redirect":[true,1,2]})", "trailing characters at line 1 column 21"},
  };
  check<HttpClientConfig>(cases);

  // Index 5 is timeout_ms. The nulls leave the optional fields absent, as in object form.
  SseClientConfig sse = read<SseClientConfig>(R"(["http://127.0.0.1/e","POST",{},null,null,5000,null])");
  EXPECT_EQ(sse.method, SseMethod::POST);
  EXPECT_EQ(sse.timeout_ms, 5000u);
  EXPECT_FALSE(sse.body || sse.reconnect || sse.circuit_breaker);
  // method and headers are defaulted, so one element and three elements both report length 3, for
  // body. After five elements timeout_ms is defaulted too, and the error reports 6 for the last
  // field.
  const Case sse_cases[] = {
      {R"([])", "invalid length 0, expected struct SseClientConfig with 7 elements at line 1 column 2"},
      {R"(["u"])", "invalid length 3, expected struct SseClientConfig with 7 elements at line 1 column 5"},
      {R"(["u","GET",{}])", "invalid length 3, expected struct SseClientConfig with 7 elements at line 1 column 14"},
      {R"(["u","GET",{},null])", "invalid length 4, expected struct SseClientConfig with 7 elements at line 1 column 19"},
      {R"(["u","GET",{},null,null])",
       "invalid length 6, expected struct SseClientConfig with 7 elements at line 1 column 24"},
      {R"(["u","GET",{},null,null,1])",
       "invalid length 6, expected struct SseClientConfig with 7 elements at line 1 column 26"},
      {R"(["u","GET",{},null,null,1,null,2])", "trailing characters at line 1 column 32"},
  };
  check<SseClientConfig>(sse_cases);
}

TEST(ConfigRecords, DuplicatesUnknownKeysAndNull) {
  // Both spellings of a key name one field, and the error gives the snake_case name whichever was
  // used. The position is the closing quote of the second key: in the first row "baseUrl" fills
  // columns 17 to 25. A null counts as an occurrence, so url given as null and then as "x" is a
  // duplicate. For numbers, -1 is an integer outside u32 and so an invalid value, while 2.0 has
  // the wrong type even though it is whole.
  const Case cases[] = {
      {R"({"base_url":"a","baseUrl":"b"})", "duplicate field `base_url` at line 1 column 25"},
      {R"({"baseUrl":"a","base_url":"b"})", "duplicate field `base_url` at line 1 column 25"},
      {R"({"pool":{"keepAlive":true,"keep_alive":true}})", "duplicate field `keep_alive` at line 1 column 38"},
      {R"({"retry":{"max_attempts":1,"maxAttempts":1}})", "duplicate field `max_attempts` at line 1 column 40"},
      {R"({"dns":{"staleOnError":true,"stale_on_error":true}})", "duplicate field `stale_on_error` at line 1 column 44"},
      {R"({"proxy":{"url":null,"url":"x"}})", "duplicate field `url` at line 1 column 26"},
      {R"({"proxy":{"noProxy":[],"no_proxy":[]}})", "duplicate field `no_proxy` at line 1 column 33"},
      {R"({"tls":{"pin_sha256":null,"pinSha256":[]}})", "duplicate field `pin_sha256` at line 1 column 37"},
      // The duplicate is found before its value is looked at.
      {R"({"msgpack":true,"msgpack":bad})", "duplicate field `msgpack` at line 1 column 25"},
      // null: absent for optional fields, a type error for the others.
      {R"({"dns":null,"retry":null,"circuit_breaker":null,"hostname_override":null,"proxy":null,)"
       R"("redirect":null,"auth":null,"bearer_token":null})",
       ""},
      {R"({"tls":null})", "invalid type: null, expected struct TlsConfig at line 1 column 11"},
      {R"({"pool":null})", "invalid type: null, expected struct PoolConfig at line 1 column 12"},
      {R"({"retry":5})", "invalid type: integer `5`, expected struct RetryConfig at line 1 column 10"},
      {R"({"redirect":true})", "invalid type: boolean `true`, expected struct RedirectConfig at line 1 column 16"},
      {R"({"dns":"x"})", R"(invalid type: string "x", expected struct DnsConfig at line 1 column 10)"},
      {R"({"tls":{"reject_unauthorized":null}})", "invalid type: null, expected a boolean at line 1 column 34"},
      {R"({"dns":{"stale_on_error":null}})", "invalid type: null, expected a boolean at line 1 column 29"},
      {R"({"retry":{"jitter":0}})", "invalid type: integer `0`, expected a boolean at line 1 column 20"},
      {R"({"redirect":{"max_redirects":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 31"},
      {R"({"circuit_breaker":{"failure_threshold":2.0}})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 43"},
      {"\"config\"", R"(invalid type: string "config", expected struct HttpClientConfig at line 1 column 8)"},
  };
  check<HttpClientConfig>(cases);

  // Keys are compared exactly: other spellings are unknown, skipped, and may repeat.
  HttpClientConfig c = client(R"({"circuitBreaker":{"x":1},"retry":{"MaxAttempts":1,"max-attempts":2},)"
                              R"("Msgpack":true,"Msgpack":1,"pool":{"keep_alive":false,"KeepAlive":1}})");
  // circuitBreaker is an unknown key in this record, so the section stays absent and its contents
  // don't matter.
  EXPECT_FALSE(c.circuit_breaker);
  // Neither look-alike key reaches the field, so the default of 3 remains.
  EXPECT_EQ(c.retry->max_attempts, 3u);
  // The second "Msgpack" holds a number; it passes because values of unknown keys aren't checked
  // for type.
  EXPECT_FALSE(c.msgpack);
  EXPECT_FALSE(c.pool.keep_alive);
  // A section that sets one field keeps the defaults of its other fields: 5, 2 and 5 around the
  // given 1000.
  EXPECT_EQ(client(R"({"circuit_breaker":{"resetTimeoutMs":1000}})").circuit_breaker,
            (CircuitBreakerConfig{5, 2, 1000, 5}));

  // A missing field is noticed only when the object closes, so it is reported at the closing
  // brace, here column 2 or 11. url given as null is a type error instead, as the key was present.
  const Case sse_cases[] = {
      {R"({})", "missing field `url` at line 1 column 2"},
      {R"({"Url":"u"})", "missing field `url` at line 1 column 11"},
      {R"({"url":null})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"url":"u","timeoutMs":1,"timeout_ms":2})", "duplicate field `timeout_ms` at line 1 column 37"},
      {R"({"url":"u","reconnect":{"maxRetries":1,"max_retries":1}})",
       "duplicate field `max_retries` at line 1 column 52"},
      {R"({"url":"u","reconnect":7})", "invalid type: integer `7`, expected struct SseReconnectConfig at line 1 column 24"},
      {R"({"url":"u","headers":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 27"},
      {R"({"url":"u","body":null,"reconnect":null,"circuitBreaker":null})", ""},
  };
  check<SseClientConfig>(sse_cases);
  // Shows that circuitBreaker is a known key in the SSE record, unlike in HttpClientConfig. The
  // null row above couldn't prove it, since an unknown key would pass there too.
  EXPECT_EQ(read<SseClientConfig>(R"({"url":"u","circuitBreaker":{"failure_threshold":1}})").circuit_breaker->failure_threshold,
            1u);
}

// A configuration error must not echo a credential: values read for `auth`, `proxy`, `bearer_token` and the
// TLS key, identity and password fields show only their kind. Everything else is shown as usual.
TEST(ConfigRecords, SecretsAreNotEchoed) {
  // Null and map carry no value in the error text, so they read the same with or without
  // redaction. The whole proxy section is covered, no_proxy included, whereas in tls it goes field
  // by field: a wrong client_key_pem is redacted and a wrong client_cert_pem is shown. A new field
  // that holds a credential needs a row here.
  const Case cases[] = {
      {R"({"auth":"user:pw"})", "invalid type: string (redacted), expected struct ProxyAuth at line 1 column 17"},
      {R"({"auth":{"username":5,"password":"p"}})", "invalid type: integer (redacted), expected a string at line 1 column 21"},
      {R"({"auth":["u",true]})", "invalid type: boolean (redacted), expected a string at line 1 column 17"},
      {R"({"auth":{"username":null}})", "invalid type: null, expected a string at line 1 column 24"},
      {R"({"proxy":"http://u:p@h"})", "invalid type: string (redacted), expected struct ProxyConfig at line 1 column 23"},
      {R"({"proxy":{"url":5}})", "invalid type: integer (redacted), expected a string at line 1 column 17"},
      {R"({"proxy":{"auth":{"username":"u","password":1.5}}})",
       "invalid type: floating point (redacted), expected a string at line 1 column 47"},
      {R"({"proxy":{"no_proxy":[-1]}})", "invalid type: integer (redacted), expected a string at line 1 column 24"},
      {R"({"bearer_token":123})", "invalid type: integer (redacted), expected a string at line 1 column 19"},
      {R"({"bearerToken":{"t":"x"}})", "invalid type: map, expected a string at line 1 column 15"},
      {R"({"tls":{"client_key_pem":7}})", "invalid type: integer (redacted), expected a string at line 1 column 26"},
      {R"({"tls":{"clientKeyPath":true}})", "invalid type: boolean (redacted), expected a string at line 1 column 28"},
      {R"({"tls":{"client_identity_password":"pw"}})",
       "accepted"},
      {R"({"tls":{"client_identity_password":12}})",
       "invalid type: integer (redacted), expected a string at line 1 column 37"},
      // Outside those fields values are shown, also right after a secret section.
      {R"({"tls":{"client_cert_pem":7}})", "invalid type: integer `7`, expected a string at line 1 column 27"},
      {R"({"hostname_override":7})", "invalid type: integer `7`, expected a string at line 1 column 22"},
      {R"({"auth":{"username":"u","password":"p"},"msgpack":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 51"},
      {R"({"tls":{"client_key_pem":"k","ca_cert_pem":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 44"},
  };
  // This table marks success with the word "accepted" instead of an empty error, so it has its own
  // loop rather than check().
  for (const auto& c : cases) {
    auto r = HttpClientConfig::from_json(c.doc);
    // r.error() is read only if parsing failed. One comparison covers both outcomes, and a
    // mismatch doesn't stop the rows that follow.
    EXPECT_EQ(r ? "accepted" : r.error(), c.error) << "document: " << c.doc;
  }
}
