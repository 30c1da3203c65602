// Whole-document decoding for the model's readers: one value, then only white space; a
// failure is the reader's message with its position, as an invalid-input error.
#pragma once

#include <string_view>

#include "app/error.h"
#include "rt/json/record.h"

namespace qel::app {

template <class T>
AppResult<T> decode_document(
    std::string_view bytes, json::Reader::SkippedDepth skipped = json::Reader::SkippedDepth::free) {
  json::Reader r(bytes, json::Reader::Mode::document, skipped);
  T out{};
  if (json::decode(r, out) && r.finish()) return out;
  return app_fail(AppErrorKind::InvalidInput, r.error_text());
}

}  // namespace qel::app
