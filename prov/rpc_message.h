// The provider protocol's envelope: JSON-RPC 2.0, one message per line, and its line codec.
//
//   auto line = encode_rpc_message(RpcMessage{.jsonrpc = "2.0", .method = "provider.stop"});
//   if (auto message = decode_rpc_line(bytes)) ...   // nothing for any line it refuses
//
// The codec checks the envelope's form only (JSON text, member types, version "2.0"); it
// gives no meaning to methods and does not check which members a request, notification or
// response has.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qel::prov {

// A line longer than this (line feed included) is never decoded.
inline constexpr std::size_t kMaxRpcLineBytes = 4194304;

struct RpcError {
  std::int64_t code = 0;
  std::string message{};

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// Absent members and members given as JSON null are the same: neither is ever written.
// Generic values keep object members sorted by name; of a name given twice the later wins.
struct RpcMessage {
  std::string jsonrpc{};
  std::optional<std::int64_t> id{};
  std::optional<std::string> method{};
  std::optional<nlohmann::json> params{};
  std::optional<nlohmann::json> result{};
  std::optional<RpcError> error{};

  friend bool operator==(const RpcMessage&, const RpcMessage&) = default;
};

// The codec's failure: an error of the JSON reader or writer, or a message of the plugin
// side's own.
class RpcCodecError {
 public:
  enum class Kind { json, message };

  static RpcCodecError json(std::string error_text) {
    return RpcCodecError(Kind::json, std::move(error_text));
  }
  static RpcCodecError message(std::string text) {
    return RpcCodecError(Kind::message, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The JSON error's own text, or the message.
  const std::string& text() const { return text_; }
  // "encode/decode rpc message: " and the JSON error's text, or the message unchanged.
  std::string display() const;

  friend bool operator==(const RpcCodecError&, const RpcCodecError&) = default;

 private:
  RpcCodecError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

template <class T = void>
using RpcResult = std::expected<T, RpcCodecError>;

// One line: the members present, in declaration order, compact, then a line feed. Strings
// are escaped as JSON requires (short forms for \b \t \n \f \r, "\u00xx" for other controls,
// everything else as its UTF-8 bytes). Fails only when a text is not valid UTF-8.
RpcResult<std::string> encode_rpc_message(const RpcMessage& message);

// The message one line holds (line feed included or not), or nothing: a line over
// kMaxRpcLineBytes (not parsed at all), not one JSON text, members of the wrong type, an
// envelope member given twice, no "jsonrpc", a version other than "2.0", or more than 127
// arrays and objects nested anywhere in it. The envelope may also be an array of one to six
// members in order, and an error object the array [code, message].
std::optional<RpcMessage> decode_rpc_line(std::string_view line);

// True for an object whose member "jsonrpc" is the text "2.0".
bool is_jsonrpc_value(const nlohmann::json& value);

// The generic value as the protocol writes it: compact, object members in name order, the
// envelope's string escapes. Fails with the JSON writer's error (text that is not UTF-8).
RpcResult<std::string> dump_rpc_value(const nlohmann::json& value);

}  // namespace qel::prov
