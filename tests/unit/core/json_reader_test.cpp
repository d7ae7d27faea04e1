#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/http_client_config.h"
#include "core/sse_config.h"

using namespace tessark;
using json::NumberClass;
using json::TokenKind;

namespace {

// Every token of `text` written out compactly, or the error text.
std::string tokens(std::string_view text) {
  json::Reader r(text);
  std::string out;
  for (;;) {
    auto t = r.next();
    if (!t) return out + "ERR " + t.error().text();
    switch (t->kind) {
      case TokenKind::BeginObject: out += "{ "; break;
      case TokenKind::EndObject: out += "} "; break;
      case TokenKind::BeginArray: out += "[ "; break;
      case TokenKind::EndArray: out += "] "; break;
      case TokenKind::Key: out += "K:" + std::string(t->text) + " "; break;
      case TokenKind::String: out += "S:" + std::string(t->text) + " "; break;
      case TokenKind::Number: out += "N:" + std::string(t->number.raw) + " "; break;
      case TokenKind::True: out += "true "; break;
      case TokenKind::False: out += "false "; break;
      case TokenKind::Null: out += "null "; break;
      case TokenKind::End: return out + "END";
    }
  }
}

// The error text of the first failing token, or "" when the document is accepted.
std::string token_error(std::string_view text) {
  json::Reader r(text);
  for (;;) {
    auto t = r.next();
    if (!t) return t.error().text();
    if (t->kind == TokenKind::End) return "";
  }
}

json::Number number(std::string_view text) {
  json::Reader r(text);
  auto t = r.next();
  EXPECT_TRUE(t && t->kind == TokenKind::Number) << text;
  return t ? t->number : json::Number{};
}

}  // namespace

TEST(JsonReader, TokenStream) {
  EXPECT_EQ(tokens(" {\"a\" : [1, -2.5e1, true, false, null, \"x\"], \"b\": {}, \"c\": []} \n"),
            "{ K:a [ N:1 N:-2.5e1 true false null S:x ] K:b { } K:c [ ] } END");
  EXPECT_EQ(tokens("\"top\""), "S:top END");
  EXPECT_EQ(tokens("0"), "N:0 END");
  EXPECT_EQ(tokens("[[[]],[{}]]"), "[ [ [ ] ] [ { } ] ] END");
}

TEST(JsonReader, NumberClasses) {
  struct Case {
    const char* text;
    NumberClass cls;
    bool is_integer;
    double f64;
  };
  const Case cases[] = {
      {"0", NumberClass::Unsigned, true, 0.0},
      {"18446744073709551615", NumberClass::Unsigned, true, 18446744073709551615.0},
      {"18446744073709551616", NumberClass::Float, true, 18446744073709551616.0},
      {"-1", NumberClass::Signed, true, -1.0},
      {"-9223372036854775808", NumberClass::Signed, true, -9223372036854775808.0},
      {"-9223372036854775809", NumberClass::Float, true, -9223372036854775809.0},
      {"-0", NumberClass::Float, true, -0.0},
      {"1.0", NumberClass::Float, false, 1.0},
      {"1e3", NumberClass::Float, false, 1000.0},
      {"1E+2", NumberClass::Float, false, 100.0},
      {"-2.5e-3", NumberClass::Float, false, -0.0025},
      {"0.1", NumberClass::Float, false, 0.1},
      {"1e-400", NumberClass::Float, false, 0.0},
      {"-1e-400", NumberClass::Float, false, -0.0},
      {"0e99999999999", NumberClass::Float, false, 0.0},
      {"1e-99999999999", NumberClass::Float, false, 0.0},
      {"1.7976931348623157e308", NumberClass::Float, false, std::numeric_limits<double>::max()},
  };
  for (const auto& c : cases) {
    json::Number n = number(c.text);
    EXPECT_EQ(n.raw, c.text);
    EXPECT_EQ(n.cls, c.cls) << c.text;
    EXPECT_EQ(n.is_integer, c.is_integer) << c.text;
    EXPECT_EQ(n.f64, c.f64) << c.text;
    EXPECT_EQ(std::signbit(n.f64), std::signbit(c.f64)) << c.text;
  }
  EXPECT_EQ(number("18446744073709551615").u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(number("-9223372036854775808").i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(number("42").i64, 42);
}

TEST(JsonReader, StringDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {"\"\xFF\xFE\"", "\xFF\xFE"},  // not UTF-8: passed through untouched
  };
  for (const auto& [text, decoded] : cases) {
    json::Reader r(text);
    auto t = r.next();
    ASSERT_TRUE(t) << text << ": " << t.error().text();
    EXPECT_EQ(t->kind, TokenKind::String);
    EXPECT_EQ(t->text, decoded) << text;
  }
}

TEST(JsonReader, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[fals", "EOF while parsing a value at line 1 column 5"},
      {"[x]", "expected value at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"[-]", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"1e309", "number out of range at line 1 column 5"},
      {"-1e309", "number out of range at line 1 column 6"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(token_error(text), expected) << "document: " << text;
  }
}

TEST(JsonReader, ErrorIsSticky) {
  json::Reader r("[1,]");
  ASSERT_TRUE(r.next());
  ASSERT_TRUE(r.next());
  auto e1 = r.next();
  auto e2 = r.next();
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e1.error().text(), e2.error().text());
}

TEST(JsonReader, NestingLimit) {
  EXPECT_EQ(token_error(std::string(127, '[') + std::string(127, ']')), "");
  EXPECT_EQ(token_error(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
  // The limit is on depth, not on the number of containers.
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "[{}],";
  wide = "[" + wide + "0]";
  EXPECT_EQ(token_error(wide), "");
}

TEST(JsonReader, SkipValue) {
  json::Reader r(R"({"skip": {"a": [1, {"b": null}], "c": "d"}, "keep": 7})");
  ASSERT_EQ(r.next()->kind, TokenKind::BeginObject);
  ASSERT_EQ(r.next()->text, "skip");
  ASSERT_TRUE(r.skip_value());
  EXPECT_EQ(r.next()->text, "keep");
  EXPECT_EQ(r.next()->number.u64, 7u);
  EXPECT_EQ(r.next()->kind, TokenKind::EndObject);
  EXPECT_EQ(r.next()->kind, TokenKind::End);
}

TEST(JsonCursor, SkipValueIsIterativeAndChecksSyntax) {
  // A deep unknown value must not recurse or count towards the nesting limit.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  json::Cursor c(deep);
  EXPECT_TRUE(c.skip_value());
  EXPECT_TRUE(c.at_end());

  const std::pair<std::string, std::string> bad[] = {
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[[[", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":{", "EOF while parsing an object at line 1 column 6"},
      {"[-]", "invalid number at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
  };
  for (const auto& [text, expected] : bad) {
    json::Cursor k(text);
    auto st = k.skip_value();
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().text(), expected) << text;
  }
}

// Random mutations of realistic documents: nothing may crash, hang or report a position outside the text;
// and whatever the tokenizer accepts, the skipper accepts as the value of an unknown key.
TEST(JsonReader, MutatedDocumentsAreHandled) {
  const std::string seeds[] = {
      R"({"base_url":"http://127.0.0.1:1","pool":{"max_idle_per_host":4,"keepAlive":false},"tls":{"pin_sha256":["a","b"],"min_tls_version":{"Tls1_2":null},"clientIdentityPfx":[1,2,255]},"dns":["native",1,2,3,4,true,["1.1.1.1:53"],{"h":"127.0.0.1"}],"retry":{"backoff":"Exponential","max_attempts":2},"proxy":{"mode":"manual","url":"http://u:p@h","auth":["u","p"],"no_proxy":["x"]},"default_headers":{"a":"b"},"msgpack":true})",
      R"({"url":"http://127.0.0.1/sse","method":"POST","headers":{"x":"\u00e9\ud83d\ude00"},"body":"{}","reconnect":[1,2,3,4.5e-1],"timeoutMs":5,"circuitBreaker":{}})",
      R"([1e5, -0, 0.25, "\n\t\"", [[], {}], {"k": [null, true, false]}])",
  };
  std::mt19937 rng(12345);
  const char alphabet[] = "{}[],:\"\\-+.0123456789eEtrufalsn \n\x01\xC3\xFF";
  for (int iter = 0; iter < 20000; ++iter) {
    std::string doc = seeds[iter % 3];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      size_t at = rng() % doc.size();
      switch (rng() % 4) {
        case 0: doc[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: doc.insert(doc.begin() + static_cast<long>(at), alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 2: doc.erase(at, 1 + rng() % 3); break;
        default: doc.resize(at); break;
      }
    }
    size_t lines = 1 + static_cast<size_t>(std::count(doc.begin(), doc.end(), '\n'));

    json::Reader r(doc);
    bool accepted = false;
    for (int guard = 0; guard < 100000; ++guard) {
      auto t = r.next();
      if (!t) {
        EXPECT_GE(t.error().position.line, 1u);
        EXPECT_LE(t.error().position.line, lines) << doc;
        EXPECT_LE(t.error().position.column, doc.size()) << doc;
        break;
      }
      if (t->kind == TokenKind::End) {
        accepted = true;
        break;
      }
    }
    if (accepted) {
      auto wrapped = HttpClientConfig::from_json("{\"unknown\":" + doc + "}");
      EXPECT_TRUE(wrapped) << doc << "\n" << wrapped.error();
    }
    auto client = HttpClientConfig::from_json(doc);
    if (!client) {
      EXPECT_NE(client.error().find(" at line "), std::string::npos) << client.error();
    }
    auto sse = SseClientConfig::from_json(doc);
    if (!sse) {
      EXPECT_NE(sse.error().find(" at line "), std::string::npos) << sse.error();
    }
  }
}
