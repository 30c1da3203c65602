// What a registry request's URL says: its path, the token scope it needs, and status texts
// for messages about it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::app {

// The path of a URL from the first "/" after "://", query included; a text without "://", or
// without a "/" after the host, is returned whole.
std::string url_path(std::string_view url);

// The token scope a request needs: "registry:catalog:*" for "/v2/_catalog", otherwise
// "repository:{name}:pull" (GET, HEAD) or "repository:{name}:push" (any other method) for a
// path "/v2/{name}/manifests/...", ".../blobs/..." or ".../tags/..." (the marker that starts
// last decides, so a name may itself hold one); nothing for anything else. The query is
// ignored.
std::optional<std::string> registry_scope_for_path(std::string_view method, std::string_view path);

// Whether a header value is plain text: tabs and the bytes 0x20 to 0x7E only.
bool is_plain_header_text(std::string_view value);

// "404 Not Found": the code and its standard reason phrase, or "<unknown status code>".
std::string http_status_text(int status);

}  // namespace qel::app
