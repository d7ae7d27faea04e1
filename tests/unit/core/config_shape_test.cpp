// Errors in the shape of a configuration document: exact texts and positions.

#include <gtest/gtest.h>

#include <string>

#include "core/http_client_config.h"
#include "core/sse_config.h"

using namespace tessark;

namespace {

// Folds both outcomes into one string, so a table can list valid and invalid documents side by
// side. No error text in the tables is "accepted", so the two can't be confused.
std::string client_error(const std::string& doc) {
  auto c = HttpClientConfig::from_json(doc);
  return c ? "accepted" : c.error();
}

}  // namespace

// The texts are compared whole, so a change of wording or of position in the reader shows up here.
// Skipping an unknown value reports some mistakes differently from reading a known record: a comma
// before the closing bracket is "trailing comma" in a pool array but "expected value" inside an
// unknown key.
TEST(ConfigShape, ErrorTextsAndPositions) {
  // Columns count bytes from 1. An unexpected byte is reported at its own column, while a document
  // that ends early is reported at its last byte, which gives column 0 for an empty one. In the
  // first trailing comma row the comma is at column 16 and the error at 17, on the brace. Raw
  // literals pass a backslash on to the parser; the control character row uses an ordinary
  // literal, so that it holds a real tab. The 1000 nested brackets show that skipping has no
  // nesting limit below that depth.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t\r\n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{} \n", "accepted"},
      {R"({"base_url":"a",})", "trailing comma at line 1 column 17"},
      {R"({"base_url":"a" "x":1})", "expected `,` or `}` at line 1 column 17"},
      {R"({"base_url" "a"})", "expected `:` at line 1 column 13"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"base_url":"a",)", "EOF while parsing a value at line 1 column 16"},
      {R"({"base_url":)", "EOF while parsing a value at line 1 column 12"},
      {R"({"base_url")", "EOF while parsing an object at line 1 column 11"},
      {R"({"base_url":"a")", "EOF while parsing an object at line 1 column 15"},
      {R"({"msgpack":tru})", "expected ident at line 1 column 15"},
      {R"({"base_url":"abc)", "EOF while parsing a string at line 1 column 16"},
      {R"({"base_url":"\x"})", "invalid escape at line 1 column 15"},
      {"{\"base_url\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {R"({"base_url":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {R"({"base_url":"\ud800"})", "unexpected end of hex escape at line 1 column 20"},
      {R"({"connect_timeout_ms":01})", "invalid number at line 1 column 24"},
      {R"({"connect_timeout_ms":1e999})", "number out of range at line 1 column 27"},
      {R"(["a" 1])", "expected `,` or `]` at line 1 column 6"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {R"(["a",)", "EOF while parsing a value at line 1 column 5"},
      {R"({"pool":[1,2,true,4,5]})", "trailing characters at line 1 column 21"},
      {R"({"pool":[1,2,true,4,]})", "trailing comma at line 1 column 21"},
      // Unknown keys: skipped whatever they hold, but still checked for syntax.
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {R"({"x":[[[)", "EOF while parsing a list at line 1 column 8"},
      {"{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}", "accepted"},
      {"{\"x\":1,\"x\":{\"deep\":[{\"a\":[null,true,-1.5e3,\"\\u00e9\"]}]}}", "accepted"},
      // Lines count line feeds; a position before the first byte of a line is column 0.
      {"{\n  \"pool\": {\n    \"keep_alive\": 1\n  }\n}",
       "invalid type: integer `1`, expected a boolean at line 3 column 19"},
      {"{\"pool\": {\"keep_alive\": true}\n", "EOF while parsing an object at line 2 column 0"},
      {"{\r\n\"msgpack\": 7}", "invalid type: integer `7`, expected a boolean at line 2 column 12"},
      // Enumeration objects: exactly one member whose value is null.
      {R"({"retry":{"backoff":{}}})", "expected value at line 1 column 22"},
      {R"({"retry":{"backoff":{1:null}}})", "invalid type: integer `1`, expected variant identifier at line 1 column 22"},
      {R"({"retry":{"backoff":{"Fixed" null}}})", "expected `:` at line 1 column 30"},
      {R"({"tls":{"min_tls_version":{"Tls1_2":null,"x":1}}})", "expected value at line 1 column 40"},
      {R"({"tls":{"min_tls_version":{"Tls1_2":null )", "EOF while parsing an object at line 1 column 41"},
      // Record-level errors: duplicates at the repeated key, missing fields and short arrays at the close.
      {R"({"msgpack":true,"msgpack":false})", "duplicate field `msgpack` at line 1 column 25"},
      {R"({"msgpack":true,"msgpack" :false})", "duplicate field `msgpack` at line 1 column 26"},
      {R"({"msgpack":true,"msgpack"})", "duplicate field `msgpack` at line 1 column 25"},
      {R"({"auth":{"password":"x" }})", "missing field `username` at line 1 column 25"},
      {R"({"tls":[ false ]})", "invalid length 1, expected struct TlsConfig with 13 elements at line 1 column 16"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run lists each row that differs, together
  // with its document.
  for (const auto& [doc, expected] : cases) EXPECT_EQ(client_error(doc), expected) << "document: " << doc;
}

// The SSE record is also read as a whole document: whitespace may surround it, but nothing else
// may follow.
TEST(ConfigShape, SseDocumentEndsAtItsRecord) {
  EXPECT_TRUE(SseClientConfig::from_json("  {\"url\":\"u\"} \r\n\t"));
  // The record closes at column 11, so the stray bracket at column 12 is the first byte that
  // doesn't belong.
  EXPECT_EQ(SseClientConfig::from_json(R"({"url":"u"}])").error(), "trailing characters at line 1 column 12");
  // Null is a complete JSON value, so this is a type error at its last byte, not a syntax error.
  // Unlike an optional section, the top-level record can't be null.
  EXPECT_EQ(SseClientConfig::from_json("null").error(),
            "invalid type: null, expected struct SseClientConfig at line 1 column 4");
  // With no bytes at all the reader fails before it looks for fields, so the error is about the
  // end of input and not about the missing url.
  EXPECT_EQ(SseClientConfig::from_json("").error(), "EOF while parsing a value at line 1 column 0");
}
