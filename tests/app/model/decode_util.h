// Helpers of the model tests: decode one record from a whole document and report its error.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "app/model/document.h"

namespace qel::app::testing {

// The error text of decoding `doc` as one whole `T` (message and position), or "" when it
// decodes.
template <class T>
std::string decode_error(std::string_view doc,
                         json::Reader::SkippedDepth skipped = json::Reader::SkippedDepth::free) {
  auto r = decode_document<T>(doc, skipped);
  return r ? std::string() : r.error().message();
}

// The message without its " at line L column C" suffix.
inline std::string without_position(std::string text) {
  const auto at = text.rfind(" at line ");
  if (at != std::string::npos) text.erase(at);
  return text;
}

// A document and the record it decodes to.
template <class T>
struct DecodeCase {
  std::string doc;
  T want;
};

template <class T, std::size_t N>
void expect_decodes(const DecodeCase<T> (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto got = decode_document<T>(c.doc);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// A document and the whole error text of decoding it.
struct ErrorCase {
  std::string doc;
  std::string error;
};

template <class T, std::size_t N>
void expect_errors(const ErrorCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(decode_error<T>(c.doc), c.error);
  }
}

}  // namespace qel::app::testing
