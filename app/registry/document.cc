/*
 * Collects an HTTP response body into one string under a size limit. A declared length above the
 * limit fails before any of the body is read. The bytes received are checked again piece by piece,
 * since the header may be absent or wrong.
 */
#include "app/registry/document.h"

#include <fmt/format.h>

#include <charconv>

namespace qel::app {

std::optional<std::uint64_t> declared_length(const http::StreamedResponse& response) {
  auto text = response.header("content-length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The number must fill the whole value: "12, 12" counts as no length.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

boost::asio::awaitable<Result<std::string>> read_document(http::StreamedResponse& response,
                                                          std::string what, std::uint64_t limit) {
  auto over_limit = [&] { return fail(fmt::format("{} exceeds the {}-byte limit", what, limit)); };
  const std::optional<std::uint64_t> declared = declared_length(response);
  if (declared && *declared > limit) co_return over_limit();
  std::string body;
  if (declared) body.reserve(static_cast<std::size_t>(*declared));
  for (;;) {
    auto piece = co_await response.read_some();
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) co_return body;
    // `body` never grows past `limit`, so this subtraction cannot wrap.
    if (piece->size() > limit - body.size()) co_return over_limit();
    body += *piece;
  }
}

}  // namespace qel::app
