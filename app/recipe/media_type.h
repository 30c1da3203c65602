// The media type of a payload file, guessed from its content.
#pragma once

#include <string>
#include <string_view>

namespace qel::app {

// In order: the type of a binary format whose signature stands in the leading bytes (a fixed
// table of archives, compressed streams, images, executables and disk images, the same on
// every machine; only content whose first 64 KiB hold a control byte other than tab, line feed
// and carriage return is named this way, so no text is); "text/x-shellscript" for content
// starting with "#!"; "application/json" when the whole content is one JSON value;
// "text/plain" for valid UTF-8 of tabs, line breaks and printable characters (also the empty
// content); else "application/octet-stream". Thread-safe.
std::string detect_media_type(std::string_view bytes);

}  // namespace qel::app
