/*
 * Sends a request hop by hop, building each one anew from the unchanged `OutgoingRequest` and
 * three values that may change in between: the method, the URL and whether the body goes along.
 * Authorization is decided again for each URL, so it is left out on a foreign origin and returns
 * if a later hop leads back.
 */
#include "app/registry/redirects.h"

namespace qel::app {
namespace {

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool carries_authorization(const OutgoingRequest& request, std::string_view url) {
  // A value without an origin is not sent at all.
  if (!request.authorization || !request.authorization_origin) return false;
  auto origin = http::url_origin(url);
  return origin && *origin == *request.authorization_origin;
}

}  // namespace

boost::asio::awaitable<Result<http::StreamedResponse>> send_following_redirects(
    http::HttpClient& http, OutgoingRequest request) {
  std::string method = request.method;
  std::string url = request.url;
  bool with_body = request.body.has_value();
  for (int redirects = 0;; ++redirects) {
    http::HttpRequest hop;
    hop.method = method;
    hop.url = url;
    hop.headers = request.headers;
    if (with_body) hop.body = std::string(*request.body);
    if (carries_authorization(request, url)) {
      hop.headers.push_back({"authorization", *request.authorization});
    }
    hop.connect_limit = request.connect_limit;
    hop.stall_limit = request.stall_limit;
    hop.stall_floor = request.stall_floor;
    auto response = co_await http.open(std::move(hop));
    if (!response || !is_followed_redirect(response->status)) co_return response;
    const auto location = response->header("location");
    if (!location) co_return response;
    // With a limit of 10, up to eleven requests go out; a redirect in answer to the eleventh
    // fails.
    if (redirects == kMaxRedirects) {
      co_return fail("more than " + std::to_string(kMaxRedirects) + " redirects");
    }
    auto next = http::resolve_url(url, *location);
    auto from = http::url_origin(url);
    auto to = next ? http::url_origin(*next) : std::unexpected(next.error());
    if (!from || !to || (to->scheme != "http" && to->scheme != "https")) {
      co_return fail("unusable redirect location");
    }
    if (from->scheme == "https" && to->scheme == "http") {
      co_return fail("redirect from https to http refused");
    }
    // This covers 301, 302 and 303. The change lasts: a later 307 does not bring the body or the
    // old method back.
    if (response->status <= 303) {
      if (method != "HEAD") method = "GET";
      with_body = false;
    }
    url = std::move(*next);
  }
}

}  // namespace qel::app
