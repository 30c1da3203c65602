// Fuzz target of the strict JSON reader: random bytes must never crash it or make it read
// past its input, and whatever it accepts must be well-formed JSON by an independent parser.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "rt/json/reader.h"
#include "rt/json/record.h"
#include "rt/json/value.h"

namespace fuzz {

namespace json = qel::json;

enum class Mode { a, b, c };
constexpr auto json_enum(json::Tag<Mode>) {
  return json::enumeration<Mode>({{"a", Mode::a}, {"b", Mode::b}, {"c", Mode::c}});
}

struct Inner {
  std::string name;
  std::optional<std::int64_t> size;
};
constexpr auto json_record(json::Tag<Inner>) {
  return json::record<Inner>("Inner", json::field("name", &Inner::name, {.required = true}),
                             json::field("size", &Inner::size));
}

struct Outer {
  std::uint16_t port = 0;
  std::optional<Mode> mode;
  std::vector<Inner> items;
  std::map<std::string, std::string> labels;
  nlohmann::json any;
  bool flag = false;
  double ratio = 0;
};
constexpr auto json_record(json::Tag<Outer>) {
  return json::record<Outer>("Outer", json::field("port", &Outer::port, {.required = true}),
                             json::field("mode", &Outer::mode),
                             json::field("items", &Outer::items, {.null_default = true}),
                             json::field("labels", &Outer::labels),
                             json::field("any", &Outer::any), json::field("flag", &Outer::flag),
                             json::field("ratio", &Outer::ratio));
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A buffer of exactly the input's size: a read past its end is an AddressSanitizer fault.
  auto buffer = std::make_unique<char[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(buffer.get(), data, size);
  const std::string_view text(buffer.get(), size);

  qel::json::Reader reading(text);
  nlohmann::json value;
  const bool read = qel::json::read_value(reading, value) && reading.finish();
  (void)reading.error_text();

  qel::json::Reader skipping(text);
  const bool skipped = skipping.skip_value() && skipping.finish();
  (void)skipping.error_text();
  if (read && !skipped) std::abort();

  if (read) {
    const auto reference = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (reference.is_discarded() || reference != value) std::abort();
    // What was read re-reads the same from its own compact text.
    const std::string again = qel::json::dump_value(value);
    qel::json::Reader rereading(again);
    nlohmann::json second;
    if (!qel::json::read_value(rereading, second) || !rereading.finish() || second != value) {
      std::abort();
    }
  }

  qel::json::Reader decoding(text);
  fuzz::Outer outer;
  if (!(qel::json::decode(decoding, outer) && decoding.finish())) {
    if (decoding.error_text().empty()) std::abort();  // a failure always has a message
  }
  return 0;
}
