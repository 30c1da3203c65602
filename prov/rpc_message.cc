/*
 * Encodes JSON-RPC messages as single lines and decodes them back, with size, syntax and version
 * checks. Encoding goes through dump_rpc_value, which turns the JSON library's exceptions into
 * error values, so callers handle failures as results.
 */
#include "prov/rpc_message.h"

#include <string>

#include "rt/json/record.h"

namespace qel::prov {

constexpr auto json_record(json::Tag<RpcError>) {
  return json::record<RpcError>("RpcError",
                                json::field("code", &RpcError::code, {.required = true}),
                                json::field("message", &RpcError::message, {.required = true}));
}

// Only jsonrpc is required here, so requests, notifications and replies all decode into this one
// type; which one it is shows in the members present.
constexpr auto json_record(json::Tag<RpcMessage>) {
  return json::record<RpcMessage>(
      "RpcMessage", json::field("jsonrpc", &RpcMessage::jsonrpc, {.required = true}),
      json::field("id", &RpcMessage::id), json::field("method", &RpcMessage::method),
      json::field("params", &RpcMessage::params), json::field("result", &RpcMessage::result),
      json::field("error", &RpcMessage::error));
}

std::string RpcCodecError::display() const {
  if (kind_ == Kind::message) return text_;
  return "encode/decode rpc message: " + text_;
}

// Compact output without line breaks. The strict handler makes text that is not valid UTF-8 an
// error where the others would replace or drop bytes.
RpcResult<std::string> dump_rpc_value(const nlohmann::json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(RpcCodecError::json(e.what()));
  }
}

// Built by hand to fix the member order and leave out absent members: id 1 with method "log" gives
// {"jsonrpc":"2.0","id":1,"method":"log"} and a line feed. Line feeds inside strings are escaped,
// so the last byte is the only one and ends the message.
RpcResult<std::string> encode_rpc_message(const RpcMessage& message) {
  std::string out = "{\"jsonrpc\":";
  auto text = [&](const std::string& s) -> RpcResult<void> {
    auto dumped = dump_rpc_value(nlohmann::json(s));
    if (!dumped) return std::unexpected(dumped.error());
    out += *dumped;
    return {};
  };
  auto value = [&](std::string_view name, const nlohmann::json& v) -> RpcResult<void> {
    auto dumped = dump_rpc_value(v);
    if (!dumped) return std::unexpected(dumped.error());
    out += ",\"";
    out += name;
    out += "\":";
    out += *dumped;
    return {};
  };
  if (auto r = text(message.jsonrpc); !r) return std::unexpected(r.error());
  if (message.id) {
    out += ",\"id\":";
    out += std::to_string(*message.id);
  }
  if (message.method) {
    out += ",\"method\":";
    if (auto r = text(*message.method); !r) return std::unexpected(r.error());
  }
  if (message.params) {
    if (auto r = value("params", *message.params); !r) return std::unexpected(r.error());
  }
  if (message.result) {
    if (auto r = value("result", *message.result); !r) return std::unexpected(r.error());
  }
  if (message.error) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(message.error->code);
    out += ",\"message\":";
    if (auto r = text(message.error->message); !r) return std::unexpected(r.error());
    out += '}';
  }
  out += "}\n";
  return out;
}

std::optional<RpcMessage> decode_rpc_line(std::string_view line) {
  if (line.size() > kMaxRpcLineBytes) return std::nullopt;
  // Skipped members count towards the nesting limit like decoded ones.
  json::Reader reader(line, json::Reader::Mode::document, json::Reader::SkippedDepth::counted);
  RpcMessage message;
  if (!json::decode(reader, message) || !reader.finish()) return std::nullopt;
  // Decoding requires the member to be there but does not check its value.
  if (message.jsonrpc != "2.0") return std::nullopt;
  return message;
}

bool is_jsonrpc_value(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("jsonrpc");
  // The type is checked first because get_ref throws on a value that is not a string.
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == "2.0";
}

}  // namespace qel::prov
