// A fetched manifest document (an image index or an image manifest), the choice of one
// platform's entry from an index, and the texts callers show about a document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/error.h"
#include "app/model/oci.h"

namespace qel::app {

using ManifestDocument = std::variant<ImageIndex, ImageManifest>;

// The platform a pull without one asks an index for when it has several entries: the node's
// own, Linux on the architecture this build runs on, in the OCI spelling.
inline constexpr std::string_view kDefaultTargetOs = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kDefaultTargetArchitecture = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kDefaultTargetArchitecture = "arm64";
#elif defined(__i386__)
inline constexpr std::string_view kDefaultTargetArchitecture = "386";
#elif defined(__arm__)
inline constexpr std::string_view kDefaultTargetArchitecture = "arm";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr std::string_view kDefaultTargetArchitecture = "ppc64le";
#elif defined(__s390x__)
inline constexpr std::string_view kDefaultTargetArchitecture = "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kDefaultTargetArchitecture = "riscv64";
#else
#error "name this architecture as OCI platforms do (GOARCH)"
#endif

// An index when the content type starts with "application/vnd.oci.image.index.v1+json" or the
// body is a JSON object with a "manifests" member; otherwise a manifest. The decoder's error
// unchanged.
AppResult<ManifestDocument> parse_manifest_document(std::string_view body,
                                                    std::string_view content_type);

// With a platform: the first entry whose platform_display is exactly that text. Without one:
// the only entry when there is exactly one (platform or not), else as for the default target
// ("linux/amd64" on x86-64; an entry with a variant, as "linux/arm64/v8", is not it).
// Null when none fits. The pointer is into `manifests`.
const Descriptor* select_platform_manifest(const std::vector<Descriptor>& manifests,
                                           const std::optional<std::string>& platform);

// The display texts of the entries that have a platform, in index order.
std::vector<std::string> index_platform_strings(const ImageIndex& index);

// For an index its platforms' texts; for a manifest the single text "any".
std::vector<std::string> manifest_platforms(const ManifestDocument& document);

// The "org.opencontainers.image.description" annotation (of the index for an index), or
// empty.
std::string manifest_description(const ManifestDocument& document);

// "{algorithm}-{hex}" from "{algorithm}:{hex}" ("sha256" when there is no ':'), every
// character but ASCII letters, digits, '-', '.' and '_' made '-', the algorithm cut to 32
// and the hex to 64 characters: a digest as a safe file-name piece.
std::string digest_label(std::string_view digest);

// A digest a server resolved an artifact to, before anything is pulled by it: exactly
// "sha256:" and 64 lower-case hex digits, else InvalidInput "invalid digest {}".
AppResult<> check_resolved_digest(std::string_view digest);

}  // namespace qel::app
