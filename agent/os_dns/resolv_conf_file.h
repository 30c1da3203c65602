// Putting a resolver configuration in place: the generated text through a temporary sibling
// file, and the restore of what stood at the path before (a file, a symbolic link or
// nothing). Blocking: run them from the blocking pool. Failures are logged here and reported
// as false; what stood at the path is then unchanged.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "agent/os_dns/installed.h"
#include "rt/result.h"

namespace qel::agent::os_dns {

// The whole file as UTF-8 text (links followed), or the reason it could not be read: the
// system's error text, or "stream did not contain valid UTF-8".
Expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// "." + the path's file name (or "resolv.conf") + ".qel-agent.tmp", beside the path.
std::filesystem::path resolv_conf_temporary(const std::filesystem::path& path);

// Writes `text` to the temporary sibling (a leftover one removed first; created afresh, never
// through a link standing there), mode 0644 whatever the umask, flushed to disk, then renamed
// over the path (a symbolic link there is replaced, its target not written) and the directory
// flushed. True when the text now stands at the path.
bool write_resolv_conf(const std::filesystem::path& path, std::string_view text);

// Puts `original` back at the path: the file's text (as write_resolv_conf), no file, or the
// symbolic link (made under the temporary name and renamed over the path).
bool restore_original_resolv_conf(const std::filesystem::path& path, const Original& original);

}  // namespace qel::agent::os_dns
