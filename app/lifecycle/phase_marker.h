// The reboot history of the one lifecycle phase that may reboot the node: "phase-reboot.json"
// in the reboot directory (one per node), written compact and whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"

namespace qel::json {
class Reader;
}

namespace qel::app {

inline constexpr std::string_view kPhaseMarkerFileName = "phase-reboot.json";

struct PhaseMarker {
  std::string app{};
  std::string version{};
  std::string phase{};             // "install" from the supervisor
  std::uint32_t reboot_count = 0;  // reboot requests counted for this app, version and phase
  bool requested = false;          // a request of the current run was recorded

  friend bool operator==(const PhaseMarker&, const PhaseMarker&) = default;
};

// Decoding at the reader's position: an object with the four first members required, or an
// array of at least those four. No member accepts null.
bool json_decode(json::Reader& r, PhaseMarker& out);

// The written marker: {"app":..,"version":..,"phase":..,"reboot_count":N,"requested":B}, no
// white space, no line feed after it. Cannot fail (texts that are not UTF-8 are written with
// U+FFFD, as the model's other records are).
std::string encode_phase_marker(const PhaseMarker& marker);

// `dir` / "phase-reboot.json".
std::filesystem::path phase_marker_path(const std::filesystem::path& dir);

// The marker in `dir`; none when the file cannot be read or does not decode as one marker
// document (the configuration document's reading rules). Blocks.
std::optional<PhaseMarker> read_phase_marker(const std::filesystem::path& dir);

// The marker file's bytes as they are (none when it cannot be read), and their decoding (none
// when they are not one marker document), which read_phase_marker combines. Blocks.
std::optional<std::string> read_phase_marker_file(const std::filesystem::path& dir);
std::optional<PhaseMarker> decode_phase_marker(std::string_view bytes);

// Puts back the marker file that read_phase_marker_file gave (none: removes the file), best
// effort. Blocks.
void restore_phase_marker_file(const std::filesystem::path& dir,
                               const std::optional<std::string>& bytes);

// Replaces the marker in `dir` whole (a crash never leaves a torn file). Fails with
// "write {path}: {system error}". Blocks.
AppResult<> write_phase_marker(const std::filesystem::path& dir, const PhaseMarker& marker);

}  // namespace qel::app
