/*
 * Reads a recipe from a parsed YAML tree and prepares its parts for one platform at a time.
 * parse_recipe checks shapes only and keeps file paths as written, placeholders included.
 * select_recipe_platform then yields the platforms to work on, and each of these can be passed to
 * yaml_to_json and recipe_files_present, which both fill in placeholders through
 * expand_interpolation. Tags on YAML values are looked through, and the first error ends each
 * operation.
 */
#include "app/recipe/recipe.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <system_error>

#include "log/escape.h"

namespace qel::app {
namespace {

std::unexpected<AppError> invalid(std::string message) {
  return app_fail(AppErrorKind::InvalidInput, std::move(message));
}

// Follows nested tags down to the plain value. The result refers into the caller's tree and lives
// only as long as it; each tag must hold a value, since the pointer is followed unchecked.
const YamlValue& untagged(const YamlValue& value) {
  const YamlValue* v = &value;
  while (const auto* tagged = std::get_if<YamlTagged>(&v->node)) v = tagged->value.get();
  return *v;
}

// Null for a node that is not a string: numbers and booleans are not converted to text, which is
// why callers report them as errors.
const std::string* text_of(const YamlValue& value) { return std::get_if<std::string>(&untagged(value).node); }

// The value of the last entry whose key is the text `key`.
const YamlValue* find(const YamlMapping& mapping, std::string_view key) {
  const YamlValue* found = nullptr;
  // The scan runs on after a match, so of two equal keys the later one counts, just as in the vars
  // of parse_platform and the objects of to_json.
  for (const auto& [k, v] : mapping) {
    if (const std::string* text = text_of(k); text && *text == key) found = &v;
  }
  return found;
}

AppResult<RecipePlatform> parse_platform(const YamlValue& value) {
  const auto* mapping = std::get_if<YamlMapping>(&untagged(value).node);
  if (mapping == nullptr) return invalid("recipe platforms must be mappings");
  RecipePlatform platform;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"os", &platform.os}, {"arch", &platform.architecture}, {"variant", &platform.variant}};
  for (const auto& [key, into] : texts) {
    const YamlValue* found = find(*mapping, key);
    if (found == nullptr) {
      // Only the variant may be left out, and it then stays empty. A variant that is present but
      // null still fails the string test below.
      if (key == "variant") continue;
      return invalid("recipe platform " + std::string(key) + " must be a string");
    }
    const std::string* text = text_of(*found);
    if (text == nullptr) return invalid("recipe platform " + std::string(key) + " must be a string");
    *into = *text;
  }
  if (const YamlValue* vars = find(*mapping, "vars")) {
    const auto* entries = std::get_if<YamlMapping>(&untagged(*vars).node);
    if (entries == nullptr) return invalid("recipe platform vars must be a mapping of strings");
    for (const auto& [k, v] : *entries) {
      const std::string* key = text_of(k);
      const std::string* text = text_of(v);
      // Values are not converted: a var given as the number 8080 is refused, while the string
      // "8080" is taken.
      if (key == nullptr || text == nullptr) return invalid("recipe platform vars must be a mapping of strings");
      platform.vars.insert_or_assign(*key, *text);
    }
  }
  return platform;
}

AppResult<FileEntry> parse_file(const YamlValue& value) {
  // A bare string and a mapping stay different alternatives of FileEntry; recipe_files_present
  // relies on this to find entries with a url. Neither path is expanded or checked yet.
  if (const std::string* text = text_of(value)) return FileEntry{*text};
  const auto* mapping = std::get_if<YamlMapping>(&untagged(value).node);
  // A value that is neither text nor a mapping leaves `path` null and gets the same error as a
  // mapping without a path.
  const YamlValue* path = mapping ? find(*mapping, "path") : nullptr;
  if (path == nullptr || text_of(*path) == nullptr) {
    return invalid("recipe files must be paths or mappings with a path");
  }
  FileObject object{.path = *text_of(*path)};
  if (const YamlValue* url = find(*mapping, "url")) {
    if (text_of(*url) == nullptr) return invalid("recipe file url must be a string");
    object.url = *text_of(*url);
  }
  return FileEntry{object};
}

// Converts depth first, calling itself for each item, so the recursion goes as deep as the YAML is
// nested.
AppResult<nlohmann::json> to_json(const YamlValue& value, const std::optional<RecipePlatform>& platform) {
  return std::visit(
      [&](const auto& node) -> AppResult<nlohmann::json> {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, YamlNull>) {
          return nlohmann::json(nullptr);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no infinity or NaN, so these become null.
          return std::isfinite(node) ? nlohmann::json(node) : nlohmann::json(nullptr);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Every string value is expanded, so a brace in a configuration text is always read as a
          // placeholder.
          auto expanded = expand_interpolation(node, platform);
          if (!expanded) return std::unexpected(expanded.error());
          return nlohmann::json(std::move(*expanded));
        } else if constexpr (std::is_same_v<T, YamlSequence>) {
          nlohmann::json array = nlohmann::json::array();
          for (const YamlValue& item : node) {
            auto converted = to_json(item, platform);
            if (!converted) return converted;
            array.push_back(std::move(*converted));
          }
          return array;
        } else if constexpr (std::is_same_v<T, YamlMapping>) {
          nlohmann::json object = nlohmann::json::object();
          for (const auto& [key, item] : node) {
            // Keys are taken as they stand: they are not expanded, and the text must be untagged.
            const auto* text = std::get_if<std::string>(&key.node);
            if (text == nullptr) return invalid("config keys must be strings");
            auto converted = to_json(item, platform);
            if (!converted) return converted;
            object[*text] = std::move(*converted);
          }
          return object;
        } else if constexpr (std::is_same_v<T, YamlTagged>) {
          // The tag is dropped and only the value inside it is converted.
          return to_json(*node.value, platform);
        } else {
          // The remaining node types must be ones that nlohmann::json can be built from directly.
          return nlohmann::json(node);
        }
      },
      value.node);
}

}  // namespace

// "linux/arm64/v8" with a variant, "linux/amd64" without. select_recipe_platform compares
// platforms by this text, so its form decides what matches.
std::string RecipePlatform::platform_string() const {
  std::string out = os + "/" + architecture;
  if (!variant.empty()) out += "/" + variant;
  return out;
}

// Both lists are optional and stay empty when absent, and other keys are ignored. A key that is
// present must hold a sequence, so "files:" with a null value is an error.
AppResult<Recipe> parse_recipe(const YamlValue& document) {
  Recipe recipe;
  const auto* mapping = std::get_if<YamlMapping>(&untagged(document).node);
  if (mapping == nullptr) return invalid("recipe must be a mapping");
  if (const YamlValue* files = find(*mapping, "files")) {
    const auto* items = std::get_if<YamlSequence>(&untagged(*files).node);
    if (items == nullptr) return invalid("recipe files must be a sequence");
    for (const YamlValue& item : *items) {
      auto entry = parse_file(item);
      if (!entry) return std::unexpected(entry.error());
      recipe.files.push_back(std::move(*entry));
    }
  }
  if (const YamlValue* platforms = find(*mapping, "platforms")) {
    const auto* items = std::get_if<YamlSequence>(&untagged(*platforms).node);
    if (items == nullptr) return invalid("recipe platforms must be a sequence");
    for (const YamlValue& item : *items) {
      auto platform = parse_platform(item);
      if (!platform) return std::unexpected(platform.error());
      recipe.platforms.push_back(std::move(*platform));
    }
  }
  return recipe;
}

AppResult<std::vector<std::optional<RecipePlatform>>> select_recipe_platform(
    const Recipe& recipe, std::span<const RecipeTarget> targets) {
  std::vector<std::optional<RecipePlatform>> kept;
  if (recipe.platforms.empty()) {
    // One entry without a platform stands for the whole recipe, so callers can loop over the
    // result in either case. The targets are not looked at here.
    kept.emplace_back(std::nullopt);
    return kept;
  }
  for (const RecipePlatform& platform : recipe.platforms) {
    std::string text = platform.platform_string();
    bool wanted = targets.empty() || std::ranges::any_of(targets, [&](const RecipeTarget& t) {
                    // The match is exact, variant included: the target "linux/arm64" does not
                    // select the platform "linux/arm64/v8". A target that matches nothing goes
                    // unreported as long as another one matches.
                    return RecipePlatform{t.os, t.architecture, t.variant, {}}.platform_string() == text;
                  });
    if (wanted) kept.emplace_back(platform);
  }
  // Without targets every platform was kept, so this happens only when targets were given and none
  // matched.
  if (kept.empty()) {
    std::string available;
    for (const RecipePlatform& platform : recipe.platforms) {
      if (!available.empty()) available += ", ";
      available += platform.platform_string();
    }
    return app_fail(AppErrorKind::NoMatch, "no matching platform; available: " + available);
  }
  return kept;
}

// For linux and amd64, "bin/{os}-{arch}" becomes "bin/linux-amd64". Braces cannot be escaped, and
// without a platform any placeholder is an error.
AppResult<std::string> expand_interpolation(std::string_view text,
                                            const std::optional<RecipePlatform>& platform) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (c == '}') return invalid("unmatched interpolation in " + log::debug_quoted(text));
    if (c != '{') {
      out += c;
      ++pos;
      continue;
    }
    std::size_t close = text.find('}', pos + 1);
    if (close == std::string_view::npos) return invalid("unclosed interpolation in " + log::debug_quoted(text));
    // In "{os}/x" the brace is at 0 and `close` is 3, so the name is the 2 characters from 1, and
    // reading resumes at 4.
    std::string name(text.substr(pos + 1, close - pos - 1));
    const std::string* value = nullptr;
    if (platform) {
      // The built-in names come first, so a var called "os" or "arch" has no effect. The variant
      // is not built in: "{variant}" resolves only through a var of that name.
      if (name == "os") {
        value = &platform->os;
      } else if (name == "arch") {
        value = &platform->architecture;
      } else if (auto it = platform->vars.find(name); it != platform->vars.end()) {
        value = &it->second;
      }
    }
    if (value == nullptr) {
      return invalid("unresolved interpolation {" + name + "} in " + log::debug_quoted(text));
    }
    // The value goes in as it is and is not scanned again, so braces inside it are not expanded.
    out += *value;
    pos = close + 1;
  }
  return out;
}

AppResult<nlohmann::json> yaml_to_json(const YamlValue& value,
                                       const std::optional<RecipePlatform>& platform) {
  return to_json(value, platform);
}

// Splits at both '/' and '\' and joins the parts with '/', so "a//b/./c\d" becomes "a/b/c/d".
AppResult<std::string> check_file_path(std::string_view path) {
  const std::string quoted = log::debug_quoted(path);
  bool drive = path.size() >= 2 && path[1] == ':' &&
               ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  bool absolute = path.starts_with('/') || path.starts_with('\\');
  // Paths starting with two equal separators pass this test and are refused in the loop, where
  // their first part is empty.
  if (absolute && !path.starts_with("\\\\") && !path.starts_with("//")) {
    return invalid("file path " + quoted + " must be relative");
  }
  if (drive && path.size() >= 3 && (path[2] == '/' || path[2] == '\\')) {
    return invalid("file path " + quoted + " must be relative");
  }
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  bool first = true;
  // Running up to and including the end lets the empty path take one turn, and makes "a/" yield a
  // last empty part, which is dropped.
  while (pos <= path.size()) {
    std::size_t end = path.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) {
      if (first && end < path.size()) return invalid("file path " + quoted + " must be a normalized relative path");
      first = false;
      continue;
    }
    // "./a" is refused but "a/./b" is reduced to "a/b"; ".." is refused anywhere. The drive test
    // catches "C:x", which has no separator after the colon.
    if ((part == "." && first) || part == ".." || (first && drive)) {
      return invalid("file path " + quoted + " must be a normalized relative path");
    }
    first = false;
    if (part != ".") parts.push_back(part);
  }
  // Only the empty path gets here without parts, since a first part that is empty or "." has
  // already been refused in longer ones.
  if (parts.empty()) return invalid("file path cannot be empty");
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

AppResult<bool> recipe_files_present(const std::filesystem::path& base_dir, const Recipe& recipe,
                                     const std::optional<RecipePlatform>& platform) {
  for (const FileEntry& entry : recipe.files) {
    const std::string* path = std::get_if<std::string>(&entry);
    if (const auto* object = std::get_if<FileObject>(&entry)) {
      // An entry with a url need not exist locally, and its path is not checked here either.
      if (object->url) continue;
      path = &object->path;
    }
    auto expanded = expand_interpolation(*path, platform);
    if (!expanded) return std::unexpected(expanded.error());
    // The check has to follow the expansion, because a value filled in can itself bring separators
    // or "..".
    auto checked = check_file_path(*expanded);
    if (!checked) return std::unexpected(checked.error());
    std::error_code ec;
    // A file that cannot be examined counts as absent instead of throwing. The first absent file
    // ends the loop, so errors in later entries stay unreported.
    if (!std::filesystem::exists(base_dir / *checked, ec)) return false;
  }
  return true;
}

}  // namespace qel::app
