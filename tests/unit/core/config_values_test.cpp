// How each field kind reads its JSON value: accepted values and exact error texts.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/http_client_config.h"
#include "core/sse_config.h"

using namespace tessark;

namespace {

struct Case {
  std::string doc;
  std::string error;  // empty: accepted
};

template <typename Config, size_t N>
void check(const Case (&cases)[N]) {
  for (const auto& c : cases) {
    auto r = Config::from_json(c.doc);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.doc << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error(), c.error) << "document: " << c.doc;
    }
  }
}

HttpClientConfig client(const std::string& doc) {
  auto r = HttpClientConfig::from_json(doc);
  EXPECT_TRUE(r) << doc << ": " << r.error();
  return r.value_or(HttpClientConfig{});
}

}  // namespace

TEST(ConfigValues, IntegerKinds) {
  const Case cases[] = {
      // u32 (max_concurrency: the value starts in column 20)
      {R"({"max_concurrency":0})", ""},
      {R"({"max_concurrency":4294967295})", ""},
      {R"({"max_concurrency":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {R"({"max_concurrency":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {R"({"max_concurrency":5.0})", "invalid type: floating point `5.0`, expected u32 at line 1 column 22"},
      {R"({"max_concurrency":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 21"},
      {R"({"max_concurrency":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 22"},
      {R"({"max_concurrency":null})", "invalid type: null, expected u32 at line 1 column 23"},
      {R"({"max_concurrency":"5"})", R"(invalid type: string "5", expected u32 at line 1 column 22)"},
      {R"({"max_concurrency":true})", "invalid type: boolean `true`, expected u32 at line 1 column 23"},
      {R"({"max_concurrency":[]})", "invalid type: sequence, expected u32 at line 1 column 19"},
      {R"({"max_concurrency": {}})", "invalid type: map, expected u32 at line 1 column 20"},
      {R"({"max_concurrency":x})", "expected value at line 1 column 20"},
      // u64 (connect_timeout_ms: column 23)
      {R"({"connect_timeout_ms":18446744073709551615})", ""},
      {R"({"connect_timeout_ms":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 42"},
      {R"({"connect_timeout_ms":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"connect_timeout_ms":-9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 42"},
      {R"({"connect_timeout_ms":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 25"},
      // usize
      {R"({"pool":{"max_idle_per_host":-5}})", "invalid value: integer `-5`, expected usize at line 1 column 31"},
      {R"({"pool":{"max_idle_per_host":null}})", "invalid type: null, expected usize at line 1 column 33"},
  };
  check<HttpClientConfig>(cases);
  EXPECT_EQ(client(R"({"max_concurrency":4294967295})").max_concurrency, 4294967295u);
  EXPECT_EQ(client(R"({"connect_timeout_ms":18446744073709551615})").connect_timeout_ms,
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(client(R"({"pool":{"max_idle_per_host":18446744073709551615}})").pool.max_idle_per_host,
            std::numeric_limits<size_t>::max());
  EXPECT_EQ(client(R"({"dns":{"cache_size":4294967296}})").dns->cache_size, 4294967296u);
}

TEST(ConfigValues, FloatKind) {
  auto multiplier = [](const std::string& v) {
    auto r = SseClientConfig::from_json(R"({"url":"u","reconnect":{"backoff_multiplier":)" + v + "}}");
    EXPECT_TRUE(r) << v << ": " << r.error();
    return r ? r->reconnect->backoff_multiplier : -999.0;
  };
  EXPECT_EQ(multiplier("3"), 3.0);
  EXPECT_EQ(multiplier("-1.5"), -1.5);
  EXPECT_EQ(multiplier("0"), 0.0);
  EXPECT_EQ(multiplier("1e308"), 1e308);
  EXPECT_EQ(multiplier("18446744073709551616"), 18446744073709551616.0);
  // The value starts in column 46.
  const Case cases[] = {
      {R"({"url":"u","reconnect":{"backoff_multiplier":true}})",
       "invalid type: boolean `true`, expected f64 at line 1 column 49"},
      {R"({"url":"u","reconnect":{"backoff_multiplier":"2"}})",
       R"(invalid type: string "2", expected f64 at line 1 column 48)"},
      {R"({"url":"u","reconnect":{"backoff_multiplier":null}})", "invalid type: null, expected f64 at line 1 column 49"},
      {R"({"url":"u","reconnect":{"backoff_multiplier":2e400}})", "number out of range at line 1 column 50"},
  };
  check<SseClientConfig>(cases);
}

TEST(ConfigValues, BoolStringListMapKinds) {
  const Case cases[] = {
      {R"({"msgpack":1})", "invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {R"({"msgpack":"true"})", R"(invalid type: string "true", expected a boolean at line 1 column 17)"},
      {R"({"msgpack":nul})", "expected ident at line 1 column 15"},
      {R"({"msgpack":True})", "expected value at line 1 column 12"},
      {R"({"base_url":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"base_url":null})", "invalid type: null, expected a string at line 1 column 16"},
      // The found string is shown with backslash escapes.
      {R"({"tls":"a\"b\n\u0001"})", R"(invalid type: string "a\"b\n\u{1}", expected struct TlsConfig at line 1 column 21)"},
      {R"({"dns":{"nameservers":"1.1.1.1:53"}})",
       R"(invalid type: string "1.1.1.1:53", expected a sequence at line 1 column 34)"},
      {R"({"dns":{"nameservers":[1]}})", "invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"dns":{"nameservers":null}})", "invalid type: null, expected a sequence at line 1 column 26"},
      {R"({"default_headers":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"default_headers":{"a":null}})", "invalid type: null, expected a string at line 1 column 28"},
      {R"({"default_headers":[]})", "invalid type: sequence, expected a map at line 1 column 19"},
      {R"({"default_headers":{"a":"b",}})", "trailing comma at line 1 column 29"},
  };
  check<HttpClientConfig>(cases);

  auto c = client(R"({"base_url":"a\"\u00e9\ud83d\ude00","default_headers":{"X-A":"1","x-a":"2","X-A":"3"},)"
                  R"("dns":{"nameservers":["b:53","a:53","b:53"]},"tls":{"ca_cert_pem":""}})");
  EXPECT_EQ(c.base_url, "a\"\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(c.default_headers, (std::map<std::string, std::string>{{"X-A", "3"}, {"x-a", "2"}}));
  EXPECT_EQ(c.dns->nameservers, (std::vector<std::string>{"b:53", "a:53", "b:53"}));
  EXPECT_EQ(c.tls.ca_cert_pem, std::optional<std::string>(""));
}

TEST(ConfigValues, Bytes) {
  auto c = client(R"({"tls":{"clientIdentityPfx":[48, 130, 0, 255]}})");
  EXPECT_EQ(c.tls.client_identity_pfx, (std::vector<uint8_t>{0x30, 0x82, 0x00, 0xFF}));
  EXPECT_EQ(client(R"({"tls":{"client_identity_pfx":[]}})").tls.client_identity_pfx, std::vector<uint8_t>{});
  // The identity is a secret: errors name the kind of the offending value, not the value.
  const Case cases[] = {
      {R"({"tls":{"client_identity_pfx":[256]}})", "invalid value: integer (redacted), expected u8 at line 1 column 34"},
      {R"({"tls":{"client_identity_pfx":[-1]}})", "invalid value: integer (redacted), expected u8 at line 1 column 33"},
      {R"({"tls":{"client_identity_pfx":[1.5]}})",
       "invalid type: floating point (redacted), expected u8 at line 1 column 34"},
      {R"({"tls":{"client_identity_pfx":[null]}})", "invalid type: null, expected u8 at line 1 column 35"},
      {R"({"tls":{"client_identity_pfx":"MIIC"}})",
       "invalid type: string (redacted), expected a sequence at line 1 column 36"},
  };
  check<HttpClientConfig>(cases);
}

TEST(ConfigValues, Enumerations) {
  EXPECT_EQ(client(R"({"retry":{"backoff":"Exponential"}})").retry->backoff, BackoffKind::Exponential);
  EXPECT_EQ(client(R"({"retry":{"backoff":{"DecorrelatedJitter":null}}})").retry->backoff,
            BackoffKind::DecorrelatedJitter);
  EXPECT_EQ(client(R"({"retry":{"backoff": { "Fixed" : null } }})").retry->backoff, BackoffKind::Fixed);
  EXPECT_EQ(client(R"({"tls":{"minTlsVersion":"Tls1_2"}})").tls,
            client(R"({"tls":{"min_tls_version":{"Tls1_2":null}}})").tls);
  EXPECT_EQ(client(R"({"tls":{"max_tls_version":"Tls1_3","min_tls_version":null}})").tls.max_tls_version,
            TlsVersion::Tls1_3);
  EXPECT_EQ(client(R"({"dns":{"mode":{"native":null}}})").dns->mode, DnsMode::native);
  EXPECT_EQ(client(R"({"proxy":{"mode":"system"}})").proxy->mode, ProxyMode::system);

  const Case cases[] = {
      {R"({"retry":{"backoff":"exponential"}})",
       "unknown variant `exponential`, expected one of `Fixed`, `Exponential`, `DecorrelatedJitter` at line 1 column 33"},
      {R"({"retry":{"backoff":null}})", "expected value at line 1 column 21"},
      {R"({"retry":{"backoff":3}})", "expected value at line 1 column 21"},
      {R"({"retry":{"backoff":["Fixed"]}})", "expected value at line 1 column 21"},
      {R"({"retry":{"backoff":{"Exponential":1}}})", "invalid type: integer `1`, expected unit at line 1 column 36"},
      {R"({"retry":{"backoff":{"Exponential":{}}}})", "invalid type: map, expected unit at line 1 column 35"},
      {R"({"retry":{"backoff":{"Slow":null}}})",
       "unknown variant `Slow`, expected one of `Fixed`, `Exponential`, `DecorrelatedJitter` at line 1 column 27"},
      {R"({"tls":{"min_tls_version":"TLS1_2"}})",
       "unknown variant `TLS1_2`, expected one of `Tls1_0`, `Tls1_1`, `Tls1_2`, `Tls1_3` at line 1 column 34"},
      {R"({"tls":{"min_tls_version":2}})", "expected value at line 1 column 27"},
      {R"({"dns":{"mode":"NATIVE"}})", "unknown variant `NATIVE`, expected `tessark` or `native` at line 1 column 23"},
      {R"({"dns":{"mode":null}})", "expected value at line 1 column 16"},
      {R"({"proxy":{"mode":"Manual"}})",
       "unknown variant `Manual`, expected one of `manual`, `direct`, `system` at line 1 column 25"},
  };
  check<HttpClientConfig>(cases);

  const Case sse[] = {
      {R"({"url":"u","method":"get"})", "unknown variant `get`, expected `GET` or `POST` at line 1 column 25"},
      {R"({"url":"u","method":null})", "expected value at line 1 column 21"},
  };
  check<SseClientConfig>(sse);
  EXPECT_EQ(SseClientConfig::from_json(R"({"url":"u","method":{"POST":null}})")->method, SseMethod::POST);
}
