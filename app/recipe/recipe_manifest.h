// The OCI manifest that publishes a recipe document as an artifact referring to another one
// (its subject), and the progress reports of recipe tools.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/oci.h"
#include "app/model/oci_write.h"
#include "app/registry/pull_event.h"

namespace qel::app {

inline constexpr std::string_view kRecipeArtifactType = "application/vnd.qelvo.recipe.v1";
inline constexpr std::string_view kRecipeLayerMediaType = "application/vnd.qelvo.recipe.v1+yaml";
inline constexpr std::string_view kEmptyConfigMediaType = "application/vnd.oci.empty.v1+json";
inline constexpr std::string_view kRecipeTitle = "artifact.yaml";

struct RecipeBlob {
  std::string digest{};
  std::string bytes{};

  friend bool operator==(const RecipeBlob&, const RecipeBlob&) = default;
};

struct RecipeManifest {
  PackageDescriptor descriptor{};  // the manifest's own: media type, digest, size
  std::string manifest{};          // compact JSON
  std::vector<RecipeBlob> blobs{};  // the recipe document, then the empty configuration "{}"
};

// "schemaVersion", "mediaType", "artifactType" "application/vnd.qelvo.recipe.v1", "config"
// (the empty configuration), "layers" (the document titled "artifact.yaml"), "annotations"
// when there are any, "subject" (the subject's media type, digest and size; never its platform
// or annotations). Writing into memory cannot fail.
RecipeManifest build_recipe_manifest(std::string_view recipe,
                                     const Descriptor& subject,
                                     const std::map<std::string, std::string>& annotations);

// Hands the callback, when there is one, a progress event of the stage whose subject is `text`.
void report_progress(const std::shared_ptr<const PullProgressCallback>& callback, PullStage stage,
                     std::string text);

}  // namespace qel::app
