/*
 * Splits, resolves and extends URLs by means of libcurl's URL handle. Each public function parses
 * its input into a fresh handle, then either reads single parts out of it or changes it and has
 * the whole URL written back. The first libcurl failure ends the call with libcurl's own error
 * text. Handles and the strings libcurl allocates belong to unique_ptrs, so the early returns
 * release them too, and nothing is kept between calls.
 */
#include "http/url.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <memory>

namespace qel::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct PartDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// The result carries ownership, so the status goes out through `code`. On failure the pointer is
// null: check `code` before reading it.
std::unique_ptr<char, PartDeleter> get_part(CURLU* u, CURLUPart part, unsigned flags,
                                            CURLUcode& code) {
  char* value = nullptr;
  code = curl_url_get(u, part, &value, flags);
  return std::unique_ptr<char, PartDeleter>(value);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses an absolute URL; libcurl's text of the failure otherwise.
Result<UrlHandle> parse(std::string_view url) {
  UrlHandle h(curl_url());
  if (!h) return fail("out of memory");
  // libcurl wants a terminated string, which a string_view does not promise.
  const std::string text(url);
  // With no flags set, libcurl does not guess a scheme, so "example.com/x" fails here.
  if (const CURLUcode code = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0);
      code != CURLUE_OK) {
    return fail(curl_url_strerror(code));
  }
  return h;
}

Result<std::string> whole(CURLU* u) {
  CURLUcode code = CURLUE_OK;
  auto out = get_part(u, CURLUPART_URL, 0, code);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));
  return std::string(out.get());
}

}  // namespace

Result<UrlOrigin> url_origin(std::string_view url) {
  auto h = parse(url);
  if (!h) return std::unexpected(h.error());
  CURLUcode code = CURLUE_OK;
  UrlOrigin origin;
  auto scheme = get_part(h->get(), CURLUPART_SCHEME, 0, code);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));
  origin.scheme = lower(scheme.get());
  auto host = get_part(h->get(), CURLUPART_HOST, 0, code);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));
  origin.host = lower(host.get());
  auto port = get_part(h->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, code);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));
  const std::string_view digits(port.get());
  if (std::from_chars(digits.data(), digits.data() + digits.size(), origin.port).ec !=
      std::errc{}) {
    return fail("bad port number");
  }
  return origin;
}

Result<std::string> resolve_url(std::string_view base, std::string_view reference) {
  auto h = parse(base);
  if (!h) return std::unexpected(h.error());
  const std::string text(reference);
  // As libcurl follows a Location itself: stray spaces and bytes outside ASCII are encoded.
  if (const CURLUcode code =
          curl_url_set(h->get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      code != CURLUE_OK) {
    return fail(curl_url_strerror(code));
  }
  return whole(h->get());
}

Result<std::string> append_query(std::string_view url,
                                 const std::vector<std::pair<std::string, std::string>>& params) {
  auto h = parse(url);
  if (!h) return std::unexpected(h.error());
  for (const auto& [key, value] : params) {
    // With both flags libcurl encodes what follows the first "=", spaces as "+".
    const std::string pair = key + "=" + value;
    if (const CURLUcode code = curl_url_set(h->get(), CURLUPART_QUERY, pair.c_str(),
                                            CURLU_APPENDQUERY | CURLU_URLENCODE);
        code != CURLUE_OK) {
      return fail(curl_url_strerror(code));
    }
  }
  return whole(h->get());
}

}  // namespace qel::http
