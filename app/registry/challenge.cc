/*
 * Reads WWW-Authenticate values and picks the challenge a client should answer. A value is split
 * at commas outside quotes, the pieces are grouped into schemes with their parameters, and each
 * group is classified as Basic, Bearer or nothing. bearer_challenge runs this over the headers and
 * prefers Bearer to Basic. Nothing is kept between calls.
 */
#include "app/registry/challenge.h"

#include <algorithm>
#include <cctype>

#include "app/registry/paths.h"
#include "rt/utf8.h"

namespace qel::app {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool is_scheme_word(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
  });
}

bool is_param_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return is_ascii_alnum(c) || c == '_' || c == '-';
  });
}

// Splits at commas outside double quotes; quotes and escapes stay in the pieces.
std::vector<std::string_view> split_pieces(std::string_view value) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '\\') {
      ++i;  // the next character is taken literally
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      pieces.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  // The text after the last comma is a piece as well, possibly an empty one, which the caller
  // skips. After an unclosed quote, later commas no longer split.
  pieces.push_back(value.substr(std::min(start, value.size())));
  return pieces;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_auth_param(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // Lower case here is what lets classify_challenge compare keys exactly.
  std::string key = ascii_lower(rt::trim_unicode_whitespace(text.substr(0, eq)));
  if (!is_param_key(key)) return std::nullopt;
  const std::string_view raw = rt::trim_unicode_whitespace(text.substr(eq + 1));
  // An unquoted value is taken as it stands, backslashes included.
  if (!raw.starts_with('"')) return std::pair(std::move(key), std::string(raw));
  std::string_view inner = raw.substr(1);
  // The closing quote may be missing. For `"a\"` the last quote goes, which leaves a lone
  // backslash that the loop drops, so the value is "a".
  if (inner.ends_with('"')) inner.remove_suffix(1);
  std::string value;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\') {
      if (++i == inner.size()) break;  // a backslash at the very end is dropped
    }
    value += inner[i];
  }
  return std::pair(std::move(key), std::move(value));
}

std::optional<AuthChallenge> classify_challenge(const ParsedChallenge& challenge) {
  const std::string scheme = ascii_lower(challenge.scheme);
  if (scheme == "basic") return BasicChallenge{};
  if (scheme != "bearer") return std::nullopt;
  // Held apart from `bearer`, whose realm is a plain string, so that an absent realm can be told
  // from an empty one; only the absent one rejects the challenge.
  std::optional<std::string> realm;
  BearerChallenge bearer;
  for (const auto& [key, value] : challenge.params) {
    if (key == "realm") {
      realm = value;
    } else if (key == "service") {
      bearer.service = value;
    } else if (key == "scope") {
      bearer.scope = value;
    }
  }
  if (!realm) return std::nullopt;
  bearer.realm = std::move(*realm);
  return bearer;
}

std::vector<AuthChallenge> parse_www_authenticate(std::string_view value) {
  std::vector<ParsedChallenge> parsed;
  for (std::string_view piece : split_pieces(value)) {
    piece = rt::trim_unicode_whitespace(piece);
    if (piece.empty()) continue;
    // The word before the first white-space character, and where the text after it begins.
    std::size_t word_end = piece.size();
    std::size_t after_space = piece.size();
    for (std::size_t pos = 0; pos < piece.size();) {
      // next_scalar moves `pos` past a character that may be several bytes long, so its start is
      // saved: the word ends at `at`, and the rest begins at `pos`.
      const std::size_t at = pos;
      if (rt::is_unicode_space(rt::next_scalar(piece, pos))) {
        word_end = at;
        after_space = pos;
        break;
      }
    }
    const std::string_view word = piece.substr(0, word_end);
    // "=" is not allowed in a scheme word. In `Bearer realm="r",scope="a,b"` the second piece is
    // `scope="a,b"`, which therefore joins the Bearer challenge as a parameter.
    if (is_scheme_word(word)) {
      ParsedChallenge challenge{.scheme = std::string(word)};
      if (word_end < piece.size()) {
        // Text after the scheme that is not a parameter is dropped, but the challenge still
        // counts.
        if (auto param = parse_auth_param(piece.substr(after_space))) {
          challenge.params.push_back(std::move(*param));
        }
      }
      parsed.push_back(std::move(challenge));
    } else if (auto param = parse_auth_param(piece); param && !parsed.empty()) {
      parsed.back().params.push_back(std::move(*param));
    }
  }
  std::vector<AuthChallenge> out;
  for (const auto& challenge : parsed) {
    if (auto classified = classify_challenge(challenge)) out.push_back(std::move(*classified));
  }
  return out;
}

std::optional<AuthChallenge> bearer_challenge(const std::vector<http::HttpHeader>& headers) {
  bool basic = false;
  for (const auto& header : headers) {
    // The name is compared exactly, so headers must arrive with lower-case names. The text check
    // leaves only ASCII, which meets the parser's need for valid UTF-8.
    if (header.name != "www-authenticate" || !is_plain_header_text(header.value)) continue;
    for (auto& challenge : parse_www_authenticate(header.value)) {
      if (std::holds_alternative<BearerChallenge>(challenge)) return challenge;
      // Only noted, because a later challenge or header may still offer Bearer.
      basic = true;
    }
  }
  if (basic) return BasicChallenge{};
  return std::nullopt;
}

}  // namespace qel::app
