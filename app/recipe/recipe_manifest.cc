/*
 * Wraps a recipe text and the fixed configuration "{}" in an OCI image manifest that points at a
 * subject. Hashing runs in one direction: the blobs first, then the manifest that names them by
 * digest, and last the finished manifest text, whose digest goes into the descriptor. A small
 * helper hands progress events to an optional callback.
 */
#include "app/recipe/recipe_manifest.h"

#include "app/digest.h"

namespace qel::app {

RecipeManifest build_recipe_manifest(std::string_view recipe, const Descriptor& subject,
                                     const std::map<std::string, std::string>& annotations) {
  constexpr std::string_view kEmptyConfig = "{}";
  RecipeManifest out;
  // The manifest below refers to these by position: blobs[0] is the layer, blobs[1] the
  // configuration.
  out.blobs.push_back({sha256_digest(recipe), std::string(recipe)});
  out.blobs.push_back({sha256_digest(kEmptyConfig), std::string(kEmptyConfig)});
  PackageManifest manifest{
      .artifact_type = std::string(kRecipeArtifactType),
      .config = {.digest = out.blobs[1].digest,
                 .media_type = std::string(kEmptyConfigMediaType),
                 .size = kEmptyConfig.size()},
      .layers = {{.digest = out.blobs[0].digest,
                  .media_type = std::string(kRecipeLayerMediaType),
                  .size = recipe.size(),
                  .annotations = {{"org.opencontainers.image.title", std::string(kRecipeTitle)}}}},
      .annotations = annotations,
      .subject = PackageDescriptor{.digest = subject.digest,
                                   .media_type = subject.media_type,
                                   .size = static_cast<std::uint64_t>(subject.size)},
  };
  out.manifest = write_image_manifest(manifest);
  // Digest and size describe exactly these bytes, so the manifest text must be passed on
  // unchanged.
  out.descriptor = {.digest = sha256_digest(out.manifest),
                    .media_type = std::string(kOciManifestMediaType),
                    .size = out.manifest.size()};
  return out;
}

void report_progress(const std::shared_ptr<const PullProgressCallback>& callback, PullStage stage,
                     std::string text) {
  // The pointer may be null, and so may the callable it points to.
  if (callback && *callback) (*callback)(PullEvent{.kind = PullProgress{}, .subject = std::move(text), .stage = stage});
}

}  // namespace qel::app
