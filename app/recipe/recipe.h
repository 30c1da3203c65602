// The recipe document ("artifact.yaml") of OS recipe and KVM image artifacts and the building
// blocks tools apply to it: the platforms to build, names in braces filled in from a platform,
// the document turned into JSON, payload paths and their presence.
//
// The document's keys, as `parse_recipe` reads them (other keys are free):
//   files:      a sequence; each entry a path text, or a mapping with "path" (text) and
//               optionally "url" (text: the file is fetched from there, so it need not exist)
//   platforms:  a sequence of mappings with "os", "arch" (texts), optionally "variant" (text)
//               and "vars" (a mapping of texts)
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/error.h"
#include "app/recipe/yaml_value.h"

namespace qel::app {

struct RecipePlatform {
  std::string os{};
  std::string architecture{};
  std::string variant{};  // empty when none
  std::map<std::string, std::string> vars{};

  // "os/architecture", then "/variant" when there is one.
  std::string platform_string() const;
  friend bool operator==(const RecipePlatform&, const RecipePlatform&) = default;
};

struct FileObject {
  std::string path{};
  std::optional<std::string> url{};  // present: exempt from the presence check

  friend bool operator==(const FileObject&, const FileObject&) = default;
};
using FileEntry = std::variant<std::string, FileObject>;

struct Recipe {
  std::vector<FileEntry> files{};
  std::vector<RecipePlatform> platforms{};

  friend bool operator==(const Recipe&, const Recipe&) = default;
};

// The document's "files" and "platforms" (see above); a key of the wrong kind fails with
// "recipe {key} must be …" (invalid input).
AppResult<Recipe> parse_recipe(const YamlValue& document);

// A platform asked for; its platform string as above.
struct RecipeTarget {
  std::string os{};
  std::string architecture{};
  std::string variant{};
};

// A recipe without platforms builds once without one; else the platforms (copies, in recipe
// order) whose string equals that of a target, or all of them for no targets. Nothing kept
// fails with "no matching platform; available: …" (kind no match).
AppResult<std::vector<std::optional<RecipePlatform>>> select_recipe_platform(
    const Recipe& recipe, std::span<const RecipeTarget> targets);

// Every "{name}" replaced: "os", "arch", else the platform's `vars` entry. Failures name the
// whole text quoted: "unclosed interpolation in …", "unmatched interpolation in …" (the first
// problem from the left), "unresolved interpolation {name} in …" (invalid input).
AppResult<std::string> expand_interpolation(std::string_view text,
                                            const std::optional<RecipePlatform>& platform);

// The document as JSON: strings interpolated (keys are not), non-finite floats null, tags
// dropped, mapping keys must be strings ("config keys must be strings"), the later of two equal
// keys kept.
AppResult<nlohmann::json> yaml_to_json(const YamlValue& value,
                                       const std::optional<RecipePlatform>& platform);

// The path as a normalized relative path ("/" and "\" both separate; empty parts and "."
// inside vanish). Fails with "file path … must be relative", "file path … must be a
// normalized relative path" (a leading ".", "..", a drive or share prefix) or "file path
// cannot be empty" (invalid input).
AppResult<std::string> check_file_path(std::string_view path);

// Whether every entry without a "url" names an existing file below `base_dir` (its path
// interpolated and checked first).
AppResult<bool> recipe_files_present(const std::filesystem::path& base_dir, const Recipe& recipe,
                                     const std::optional<RecipePlatform>& platform);

}  // namespace qel::app
