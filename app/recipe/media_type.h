// The media type of a payload file, guessed from its content.
#pragma once

#include <string>
#include <string_view>

namespace qel::app {

// In order: the type the file-type detector names from the leading bytes (the first MiB), when
// it recognises a binary format; "text/x-shellscript" for content starting with "#!";
// "application/json" when the whole content is one JSON value; "text/plain" for valid UTF-8 of
// tabs, line breaks and printable characters (also the empty content); else
// "application/octet-stream". Thread-safe.
std::string detect_media_type(std::string_view bytes);

}  // namespace qel::app
