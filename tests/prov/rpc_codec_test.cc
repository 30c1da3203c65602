/*
 * Pins the wire form of RPC messages: which lines decode_rpc_line takes, which it refuses, and the
 * exact bytes encode_rpc_message writes back. Most tests walk a table of inputs and put the row in
 * the trace, so that a failure names its row. Lines that decode are encoded and decoded again,
 * which ties the two functions to each other. Separate tables sit on both sides of the length and
 * nesting limits. The remaining tests cover encoding failures, the text of errors and the check
 * for values that are JSON-RPC messages.
 */
#include "prov/rpc_message.h"

#include <gtest/gtest.h>

#include <string>

#include "prov/messages.h"

namespace qel::prov {
namespace {

// Wraps `inner` in `depth` pairs of brackets: nested(2) is "[[0]]", two levels deep. `depth` must
// not be negative, since the cast to size_t would turn it into a huge length.
std::string nested(int depth, std::string_view inner = "0") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

// A line of exactly `size` bytes (the line feed included when asked) holding a valid
// message: the padding is white space before the text.
std::string sized_line(std::size_t size, bool line_feed) {
  // 30 bytes long, so `size` must be at least 30, or 31 with a line feed.
  const std::string text = "{\"jsonrpc\":\"2.0\",\"method\":\"m\"}";
  // The subtraction is unsigned and would wrap for a smaller `size`. For 40 bytes with a line feed
  // it gives 9 spaces, then 30 bytes of text and the feed.
  std::string line(size - text.size() - (line_feed ? 1 : 0), ' ');
  line += text;
  if (line_feed) line += '\n';
  return line;
}

// Decoding, then re-encoding what decoded: nullopt where the line is refused.
TEST(RpcCodec, DecodesEnvelopesAndReencodesThemInFixedForm) {
  // Two rules are easy to mix up here: a name repeated inside params keeps its last value
  // ({"a":1,"a":2} gives 2), while one repeated in the envelope or in the error object refuses the
  // line. Ids are judged by how they are written as well as by value: 1e3 is a whole number and
  // still refused, and 9223372036854775808 is one more than a signed 64-bit integer holds.
  const struct {
    std::string line;
    // Ends in one line feed whatever the input ended in: nothing, "\n", or white space and "\r\n".
    std::optional<std::string> encoded;
  } cases[] = {
      {"{\"jsonrpc\":\"2.0\",\"method\":\"log\",\"params\":{\"msg\":\"x\"}}\n",
       "{\"jsonrpc\":\"2.0\",\"method\":\"log\",\"params\":{\"msg\":\"x\"}}\n"},
      {"{\"jsonrpc\":\"1.0\",\"method\":\"log\",\"params\":{\"msg\":\"x\"}}\n", std::nullopt},
      {"{\"method\":\"log\",\"params\":{\"msg\":\"x\"}}\n", std::nullopt},
      {"{\"jsonrpc\":2.0}", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":null}", "{\"jsonrpc\":\"2.0\"}\n"},
      // Members in the fixed order whatever order they came in; params sorted by name.
      {" \t{\"result\":[1,{\"b\":1,\"a\":2}],\"id\":7,\"jsonrpc\":\"2.0\"} \r\n",
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":[1,{\"a\":2,\"b\":1}]}\n"},
      {"{\"jsonrpc\":\"2.0\",\"params\":{\"b\":1,\"a\":2}}", "{\"jsonrpc\":\"2.0\",\"params\":{\"a\":2,\"b\":1}}\n"},
      {"{\"jsonrpc\":\"2.0\",\"params\":{\"a\":1,\"a\":2}}", "{\"jsonrpc\":\"2.0\",\"params\":{\"a\":2}}\n"},
      // Ids: signed 64-bit integers only.
      {"{\"jsonrpc\":\"2.0\",\"id\":\"7\"}", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"id\":7.0}", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"id\":1e3}", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"id\":9223372036854775808}", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"id\":-5}", "{\"jsonrpc\":\"2.0\",\"id\":-5}\n"},
      {"{\"jsonrpc\":\"2.0\",\"id\":9223372036854775807}",
       "{\"jsonrpc\":\"2.0\",\"id\":9223372036854775807}\n"},
      {"{\"jsonrpc\":\"2.0\",\"id\":-9223372036854775808}",
       "{\"jsonrpc\":\"2.0\",\"id\":-9223372036854775808}\n"},
      {"{\"jsonrpc\":\"2.0\",\"method\":5}", std::nullopt},
      // Duplicate envelope members fail; unknown members are dropped.
      {"{\"jsonrpc\":\"2.0\",\"jsonrpc\":\"2.0\"}", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"id\":1}", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"extra\":[1,2]}", "{\"jsonrpc\":\"2.0\"}\n"},
      {"{\"jsonrpc\":\"2.0\",\"Method\":\"m\"}", "{\"jsonrpc\":\"2.0\"}\n"},
      // Positional envelopes.
      {"[\"2.0\"]", "{\"jsonrpc\":\"2.0\"}\n"},
      {"[\"2.0\",5,\"m\",{},null,[3,\"e\"]]",
       "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"m\",\"params\":{},\"error\":{\"code\":3,\"message\":\"e\"}}\n"},
      {"[\"2.0\",5,\"m\",{},null,null,1]", std::nullopt},
      {"[]", std::nullopt},
      // Error objects.
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":1}}", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":[1]}", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":1,\"message\":\"m\",\"data\":{}}}",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":1,\"message\":\"m\"}}\n"},
      {"{\"jsonrpc\":\"2.0\",\"error\":{\"code\":1,\"code\":2,\"message\":\"m\"}}", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"error\":{\"code\":1.5,\"message\":\"m\"}}", std::nullopt},
      // Not one JSON text.
      {"", std::nullopt},
      {"not json\n", std::nullopt},
      {"{\"jsonrpc\":\"2.0\"} {}", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"a\xFF\"}", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"\\ud800\"}", std::nullopt},
      {"\xEF\xBB\xBF{\"jsonrpc\":\"2.0\"}", std::nullopt},
      // Escapes: the short forms, \u00xx for other controls, the rest as UTF-8 bytes.
      {"{\"jsonrpc\":\"2.0\",\"method\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\\u007f\\/\\\"\\\\\\u00e9\"}",
       "{\"jsonrpc\":\"2.0\",\"method\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\\\"\\\\\xc3\xa9\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto message = decode_rpc_line(c.line);
    // ASSERT, because the lines below read both values. A mismatch ends the test, so later rows do
    // not run.
    ASSERT_EQ(message.has_value(), c.encoded.has_value());
    // A refused line has nothing to encode; the row is done.
    if (!message) continue;
    auto encoded = encode_rpc_message(*message);
    ASSERT_TRUE(encoded) << encoded.error().display();
    EXPECT_EQ(*encoded, *c.encoded);
    // The fixed form must lose nothing that decoding kept. Comparing with `message`, not with the
    // input line, leaves out what decoding drops on purpose, such as unknown members.
    EXPECT_EQ(decode_rpc_line(*encoded), message);
  }
}

// Checked on the decoded struct, because the encoded text alone would not show how an absent
// member is held.
TEST(RpcCodec, NullMembersDecodeAsAbsent) {
  auto message = decode_rpc_line("{\"jsonrpc\":\"2.0\",\"method\":\"log\",\"params\":{\"msg\":\"x\"}}\n");
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->id);
  EXPECT_EQ(message->method, "log");
  // A brace list of pairs that start with a string becomes a JSON object, here {"msg":"x"}.
  EXPECT_EQ(message->params, nlohmann::json({{"msg", "x"}}));

  message = decode_rpc_line(
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":null,\"params\":null,\"result\":null,"
      "\"error\":null}");
  ASSERT_TRUE(message);
  // The initialiser leaves the other members at their defaults, so one compare catches a member
  // that was stored as a JSON null instead of being left absent.
  EXPECT_EQ(*message, RpcMessage{.jsonrpc = "2.0"});
}

// The length limit counts the line feed, and comes before any parsing.
TEST(RpcCodec, RefusesLinesOverFourMebibytes) {
  // The largest size taken and the first one refused, each with and without a line feed. At the
  // same size the line with a feed has one space less, so the feed uses up part of the limit.
  const struct {
    std::size_t size;
    bool line_feed;
    bool decodes;
  } cases[] = {
      {kMaxRpcLineBytes, true, true},
      {kMaxRpcLineBytes, false, true},
      {kMaxRpcLineBytes + 1, true, false},
      {kMaxRpcLineBytes + 1, false, false},
  };
  for (const auto& c : cases) {
    // Names the row by size, since the line itself is far too long for a trace.
    SCOPED_TRACE(std::to_string(c.size) + (c.line_feed ? " with line feed" : " without"));
    const std::string line = sized_line(c.size, c.line_feed);
    // Checks the helper first, so that a wrong length is not mistaken for a decoder fault.
    ASSERT_EQ(line.size(), c.size);
    EXPECT_EQ(decode_rpc_line(line).has_value(), c.decodes);
  }
}

// The envelope counts as one level; skipped members count like decoded ones.
TEST(RpcCodec, LimitsNestingOverTheWholeLine) {
  // 127 levels pass and 128 fail. Under params that is 1 for the envelope plus 126; under the
  // error's data it is 1 for the envelope, 1 for the error object and 125 for the value. The row
  // with 100000 levels must be refused as plainly as the one just over the limit: a parser that
  // recursed without a bound could run out of stack on it.
  const struct {
    std::string line;
    bool decodes;
  } cases[] = {
      {"{\"jsonrpc\":\"2.0\",\"params\":" + nested(126) + "}", true},
      {"{\"jsonrpc\":\"2.0\",\"params\":" + nested(127) + "}", false},
      {"{\"jsonrpc\":\"2.0\",\"unknown\":" + nested(126) + "}", true},
      {"{\"jsonrpc\":\"2.0\",\"unknown\":" + nested(127) + "}", false},
      {"[\"2.0\",null,null," + nested(126) + "]", true},
      {"[\"2.0\",null,null," + nested(127) + "]", false},
      {"{\"jsonrpc\":\"2.0\",\"error\":{\"code\":1,\"message\":\"m\",\"data\":" + nested(125) + "}}",
       true},
      {"{\"jsonrpc\":\"2.0\",\"error\":{\"code\":1,\"message\":\"m\",\"data\":" + nested(126) + "}}",
       false},
      {"{\"jsonrpc\":\"2.0\",\"params\":" + nested(100000) + "}", false},
  };
  for (const auto& c : cases) {
    // Cut to 40 bytes to keep the deepest row out of the log. Rows that differ only in depth
    // therefore show the same text.
    SCOPED_TRACE(c.line.substr(0, 40));
    EXPECT_EQ(decode_rpc_line(c.line).has_value(), c.decodes);
  }
}

TEST(RpcCodec, EncodesOnlyThePresentMembers) {
  RpcMessage stop{.jsonrpc = "2.0", .method = std::string(kMethodProviderStop)};
  auto line = encode_rpc_message(stop);
  ASSERT_TRUE(line);
  // Ties the ready-made constant to the encoder: a change to the fixed form that leaves the
  // constant behind fails here.
  EXPECT_EQ(*line, kProviderStopLine);
  // 30 bytes surround the method name, line feed included, which leaves 13 for the name.
  EXPECT_EQ(line->size(), 43u);

  // The encoder writes the version it is given: "1.0" goes out here, although decode_rpc_line
  // refuses such a line.
  RpcMessage any{.jsonrpc = "1.0", .id = -1, .error = RpcError{-32601, "no \"such\""}};
  EXPECT_EQ(encode_rpc_message(any),
            "{\"jsonrpc\":\"1.0\",\"id\":-1,\"error\":{\"code\":-32601,\"message\":\"no \\\"such\\\"\"}}\n");
}

TEST(RpcCodec, FailsToEncodeTextThatIsNotUtf8) {
  // One row for each place where the bad bytes sit: the method, a string inside params and the
  // error's message. 0xFF occurs nowhere in UTF-8, and 0xC3 opens a two-byte sequence that the
  // closing quote cuts short.
  const RpcMessage cases[] = {
      {.jsonrpc = "2.0", .method = "a\xFF"},
      {.jsonrpc = "2.0", .params = nlohmann::json{{"k", "\xC3"}}},
      {.jsonrpc = "2.0", .error = RpcError{1, "\xFF"}},
  };
  for (const auto& message : cases) {
    auto line = encode_rpc_message(message);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().kind(), RpcCodecError::Kind::json);
    // Only the prefix is compared; the reason after it may change.
    EXPECT_TRUE(line.error().display().starts_with("encode/decode rpc message: "))
        << line.error().display();
  }
}

TEST(RpcCodec, ShowsJsonErrorsWithTheirPrefixAndMessagesAlone) {
  // json() is given the bare reason and display() puts the prefix before it, so callers must not
  // add it themselves.
  EXPECT_EQ(RpcCodecError::json("invalid type").display(),
            "encode/decode rpc message: invalid type");
  EXPECT_EQ(RpcCodecError::message("plugin session stopped").display(), "plugin session stopped");
}

TEST(RpcCodec, TellsJsonRpcValues) {
  // The version must be the string "2.0" in an object: the number 2.0 fails, and so does the array
  // ["2.0"], though decode_rpc_line takes that as a positional envelope.
  const struct {
    nlohmann::json value;
    bool is_rpc;
  } cases[] = {
      {{{"jsonrpc", "2.0"}}, true},
      {{{"jsonrpc", "2.0"}, {"id", 1}}, true},
      {{{"jsonrpc", "1.0"}}, false},
      {{{"jsonrpc", 2.0}}, false},
      {{{"id", 1}}, false},
      {nlohmann::json::array({"2.0"}), false},
      {"2.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(is_jsonrpc_value(c.value), c.is_rpc);
  }
}

}  // namespace
}  // namespace qel::prov
