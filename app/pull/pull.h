// Pulling one app artifact (an OCI manifest of artifact type "application/vnd.qelvo.app.v1",
// directly or through an image index) into a directory: every digest checked, every blob
// through the blob cache, chunked layers decoded, all fetched and verified before the first
// file is written; a plain layer is never held in memory but placed from its cache entry.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/error.h"
#include "app/pull/payload.h"
#include "rt/fs.h"

namespace qel::app {

class RegistryClient;

struct PulledArtifact {
  // The body digest of a plain manifest, or the chosen index entry's digest text.
  std::string manifest_digest{};
  // The chosen entry's platform text; "any" for a plain manifest or an entry without one.
  std::string platform_text{};
  std::string config_media_type{};
  std::string config_bytes{};
  // Of every written file in write order: the config's, then the payloads' in title order.
  std::vector<std::string> blob_digests{};
  std::size_t files_written = 0;
};

// Pulls `reference` (a tag or a "sha256:" digest, checked against the body) of `repository`
// and writes the config file ("app.config.v1.json"), "annotations.json" when there are user
// annotations, and one file per payload title under `destination`. `platform`
// ("os/arch[/variant]") chooses an index entry; without it a one-entry index gives that entry
// and a larger one the node's own platform ("linux/amd64" on x86-64). Payload files are
// written 0755 when their layer is annotated executable, else 0644. No file is written through
// a symbolic link: the destination's anchor is opened as it is, and every directory below it
// (its own names, then the titles' directories) without following one; a link among them,
// there before the pull or planted while it downloads, fails the pull before the first write.
// Existing files fail with AlreadyExists unless `force`.
// Progress goes to the client's callback on this task. The first error ends the pull; files
// written before it stay.
boost::asio::awaitable<AppResult<PulledArtifact>> pull_artifact(
    const RegistryClient& client, std::string repository, std::string reference,
    std::optional<std::string> platform, rt::AnchoredDir destination, bool force);

}  // namespace qel::app
