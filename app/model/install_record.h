// The install-state record of one installed app version, as the app library's store keeps it
// in a JSON file per app and version.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace qel::json {
class Reader;
}

namespace qel::app {

// No text is checked or interpreted here; an empty text is valid in every member.
struct InstallRecord {
  std::string app{};
  std::string version{};
  std::string reference{};
  std::string digest{};
  std::string platform{};
  std::string mode{};
  std::string state{};
  std::optional<std::string> pid_service{};
  std::map<std::string, std::string> params{};  // by key, byte order
  std::vector<std::string> blob_digests{};
  std::string materialized_dir{};

  friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};

// Decoding at the reader's position: an object, or an array of at least the seven required
// members. Only `pid_service` accepts null; unknown keys are skipped at any depth.
bool json_decode(json::Reader& r, InstallRecord& out);

// Reads the whole text of a record file; only white space may follow the value. The error's
// message is the reader's, with " at line L column C".
AppResult<InstallRecord> parse_install_record(std::string_view text);

// The written record: "{", one member per line indented by two spaces in declaration order,
// "}" with no line feed after it. `pid_service`, `params`, `blob_digests` and
// `materialized_dir` are left out when none or empty. Writing cannot fail: a text that is
// not valid UTF-8 is written with U+FFFD for each malformed byte, so the file stays readable.
std::string write_install_record(const InstallRecord& record);

}  // namespace qel::app
