/*
 * Decodes a token endpoint's JSON reply into a struct: a table pairs member names with fields, and
 * a single reader is carried through the type check, the decoding and the end-of-input check,
 * stopping at the first that fails.
 */
#include "app/registry/token_response.h"

#include "rt/json/record.h"

namespace qel::app {
namespace {

constexpr auto json_record(json::Tag<TokenResponse>) {
  return json::record<TokenResponse>("TokenResponse", json::field("token", &TokenResponse::token),
                                     json::field("access_token", &TokenResponse::access_token),
                                     json::field("expires_in", &TokenResponse::expires_in));
}

}  // namespace

Result<TokenResponse> parse_token_response(std::string_view bytes) {
  json::Reader r(bytes);
  TokenResponse out;
  // The record reader also takes the array form, which no token endpoint sends.
  if (json::expect_container(r, json::Token::object, r.peek(), "struct TokenResponse") &&
      json::decode_record(r, out, json_record(json::Tag<TokenResponse>{})) && r.finish()) {
    return out;
  }
  // The three checks share this exit because the reader itself holds the text of whichever failure
  // stopped it.
  return fail(r.error_text());
}

}  // namespace qel::app
