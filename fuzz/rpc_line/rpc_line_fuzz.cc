// Fuzz target of the provider protocol's line decoder and log records: random bytes read as a
// line, and as the params of a "log" notification, must never crash or read past the input.
// A decoded message encodes as one line that decodes to the same message; a decoded log record
// written and read again is the same record, and makes an event whose message begins with its
// text; a trace body is valid UTF-8 within its bound.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "agent/plugins/plugin_log.h"
#include "agent/plugins/plugin_trace.h"
#include "prov/log_params.h"
#include "prov/rpc_message.h"
#include "rt/json/parse.h"
#include "rt/utf8.h"

namespace {

using namespace qel;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_log_params(const nlohmann::json& params) {
  auto record = prov::log_params_from_value(params);
  auto event = agent::plugin_log_event(&params);
  check(record.has_value() == event.has_value());
  if (!record) {
    check(!record.error().text().empty());
    return;
  }
  check(event->message.starts_with(record->msg));
  check(prov::log_params_from_value(prov::log_params_to_value(*record)) == *record);
}

void check_line(std::string_view line) {
  auto message = prov::decode_rpc_line(line);
  if (!message) return;
  check(message->jsonrpc == "2.0");
  auto encoded = prov::encode_rpc_message(*message);
  check(encoded.has_value());
  check(encoded->ends_with('\n') && encoded->find('\n') == encoded->size() - 1);
  // Numbers may be written longer than they came ("1E5" as 100000.0).
  if (encoded->size() <= prov::kMaxRpcLineBytes) check(prov::decode_rpc_line(*encoded) == message);
  if (message->params) {
    (void)prov::is_jsonrpc_value(*message->params);
    check_log_params(*message->params);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A buffer of exactly the input's size: a read past its end is an AddressSanitizer fault.
  auto buffer = std::make_unique<char[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(buffer.get(), data, size);
  const std::string_view text(buffer.get(), size);

  check_line(text);
  if (auto value = json::parse_value(text)) check_log_params(*value);

  const std::string body = agent::trace_body(text);
  check(rt::is_valid_utf8(body));
  check(body.size() <= agent::kTraceBodyBytes + 3);
  return 0;
}
