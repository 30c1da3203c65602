/*
 * Runs the recipe code over small tables of inputs and compares values or exact error messages, so
 * the wording of an error is held fixed here too. YAML text goes through convert and comes out as
 * JSON; platforms are selected and their variables put into strings; file paths, artifact configs
 * and digests are checked; and a manifest is compared byte for byte. The platform from linux_amd64
 * supplies the variables wherever a test needs some. In several tables one column holds either the
 * expected value or the expected message.
 */
#include "app/recipe/recipe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/digest.h"
#include "app/recipe/artifact_checks.h"
#include "app/recipe/recipe_manifest.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

// The third field is empty while the map has a variant of v2, so the row where "{variant}" gives
// "v2" shows that the value comes from the map.
RecipePlatform linux_amd64() { return {"linux", "amd64", "", {{"variant", "v2"}, {"size", "20G"}}}; }

// Parse errors and conversion errors leave by the same path, so one table can hold rows that fail
// at either step.
AppResult<nlohmann::json> convert(const std::string& yaml, const std::optional<RecipePlatform>& platform) {
  auto value = parse_yaml(yaml);
  if (!value) return std::unexpected(value.error());
  return yaml_to_json(*value, platform);
}

// Integers keep their exact value up to 18446744073709551615, and one more turns into the float
// 1.8446744073709552e+19. Words such as yes, on and 1_000 stay strings. Of two equal keys the
// later one wins, and keys come out sorted. Variables are expanded in values but not in keys, so
// "{os}" survives as a key. A bare 1 is refused as a key, while a quoted "1" is accepted.
TEST(RecipeYaml, ScalarsResolveByTheCoreSchema) {
  const struct {
    std::string yaml;
    // A text that starts with a brace or bracket is expected JSON; other texts are the start of a
    // message. No expected message may therefore begin with either character.
    std::string json;  // compact, or the message
  } cases[] = {
      {"a: 1\nb: \"1\"\nc: '1'", R"({"a":1,"b":"1","c":"1"})"},
      {"[true, True, TRUE, yes, on, \"true\", false, FALSE, no]",
       R"([true,true,true,"yes","on","true",false,false,"no"])"},
      {"[~, null, Null, NULL, , nil]", R"([null,null,null,null,null,"nil"])"},
      {"[0x1F, 0o17, -5, +7, 007, 18446744073709551615, -9223372036854775808, 18446744073709551616]",
       R"([31,15,-5,7,7,18446744073709551615,-9223372036854775808,1.8446744073709552e+19])"},
      {"[.inf, -.inf, .nan, 1.5, .5, 1e3, 1_000]", R"([null,null,null,1.5,0.5,1000.0,"1_000"])"},
      {"[!!str 12, !!int \"12\", !!float 1, !!bool true, !!null ~]", R"(["12",12,1.0,true,null])"},
      {"!custom {k: !other 5}", R"({"k":5})"},
      {"k: 1\nk: 2", R"({"k":2})"},
      {"b: 1\na: 2", R"({"a":2,"b":1})"},
      {"1: x", "config keys must be strings"},
      {"\"1\": x", R"({"1":"x"})"},
      {"\"{os}\": \"{arch}-{size}\"", R"({"{os}":"amd64-20G"})"},
      {"v: \"{variant}\"", R"({"v":"v2"})"},
      {"v: \"{nope}\"", "unresolved interpolation {nope} in \"{nope}\""},
      {"!!int x", "invalid YAML: value x is not a valid !!int"},
      {"[1, 2", "invalid YAML: yaml-cpp: error at line 1, column 1: end of sequence flow not found"},
      {std::string(1000, '[') + std::string(1000, ']'), "invalid YAML: "},
  };
  for (const auto& c : cases) {
    // Keeps the trace short for the row with 1000 nested brackets, which is 2000 characters long.
    SCOPED_TRACE(c.yaml.substr(0, 60));
    auto json = convert(c.yaml, linux_amd64());
    if (c.json.starts_with('{') || c.json.starts_with('[')) {
      ASSERT_TRUE(json) << json.error().message();
      // Comparing the dumped text also shows the kind of number, which a numeric comparison would
      // hide: !!float 1 has to print as 1.0. Infinities and NaN print as null, as JSON has no form
      // for them.
      EXPECT_EQ(json->dump(), c.json);
    } else {
      ASSERT_FALSE(json) << json->dump();
      // A prefix is enough, so the deeply nested row can fix "invalid YAML: " and leave the rest
      // of the parser's message open.
      EXPECT_TRUE(json.error().message().starts_with(c.json)) << json.error().message();
    }
  }
}

TEST(RecipePlatforms, SelectionAndInterpolation) {
  Recipe recipe{.platforms = {{"linux", "amd64", "", {}}, {"windows", "amd64", "", {}}}};
  auto windows = select_recipe_platform(recipe, std::vector<RecipeTarget>{{"windows", "amd64", ""}});
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 1u);
  EXPECT_EQ((*windows)[0]->os, "windows");
  // With no target given, both platforms come back.
  EXPECT_EQ(select_recipe_platform(recipe, {})->size(), 2u);
  // The recipe's linux/amd64 entry has an empty third field, and a target asking for v1 does not
  // match it. The error lists what could have been chosen.
  auto none = select_recipe_platform(recipe, std::vector<RecipeTarget>{{"linux", "amd64", "v1"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AppError(AppErrorKind::NoMatch, "no matching platform; available: linux/amd64, windows/amd64"));
  auto single = select_recipe_platform(Recipe{}, std::vector<RecipeTarget>{{"linux", "arm64", ""}});
  ASSERT_TRUE(single);
  // A recipe without platforms accepts the target and gives one empty entry rather than an empty
  // list, so a loop over the result still runs once.
  EXPECT_EQ(*single, std::vector<std::optional<RecipePlatform>>{std::nullopt});

  // A name runs from an opening brace to the next closing one, so "{{os}" looks up "{os" and fails
  // as unresolved, not as unclosed. In "{os}}" the first brace pair is used up and the one left
  // over is unmatched. Messages quote the whole input with escapes, which is why the newline shows
  // as \n.
  const struct {
    std::string text;
    bool with_platform;
    std::string result;  // or the message
  } cases[] = {
      {"disk-{os}-{arch}.img", true, "disk-linux-amd64.img"},
      {"plain", false, "plain"},
      {"disk-{os}.img", false, "unresolved interpolation {os} in \"disk-{os}.img\""},
      {"{}", true, "unresolved interpolation {} in \"{}\""},
      {"a}b{os}", true, "unmatched interpolation in \"a}b{os}\""},
      {"{os}}", true, "unmatched interpolation in \"{os}}\""},
      {"{os", true, "unclosed interpolation in \"{os\""},
      {"{os}\n{", true, "unclosed interpolation in \"{os}\\n{\""},
      {"{{os}", true, "unresolved interpolation {{os} in \"{{os}\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Without a platform no variable has a value: "plain" still passes, but "{os}" is unresolved.
    auto expanded = expand_interpolation(c.text, c.with_platform ? std::optional(linux_amd64()) : std::nullopt);
    if (expanded) {
      EXPECT_EQ(*expanded, c.result);
    } else {
      EXPECT_EQ(expanded.error().message(), c.result);
    }
  }
}

TEST(RecipeFiles, PathsAndPresence) {
  // Backslashes count as separators, and inner "." parts, doubled slashes and a trailing slash are
  // dropped. A leading "./", "..", a drive letter or a root is refused instead of being repaired.
  // The wording differs between "C:\x", which is called not relative, and "C:x", which is called
  // not normalized.
  const struct {
    std::string path;
    std::string result;
  } cases[] = {
      {"dir/./file", "dir/file"},
      {"dir//file", "dir/file"},
      {"dir\\sub\\file", "dir/sub/file"},
      {"file/", "file"},
      {"./file", "file path \"./file\" must be a normalized relative path"},
      {"dir/../file", "file path \"dir/../file\" must be a normalized relative path"},
      {"..", "file path \"..\" must be a normalized relative path"},
      {"/etc/passwd", "file path \"/etc/passwd\" must be relative"},
      {"\\etc", "file path \"\\\\etc\" must be relative"},
      {"C:\\x", "file path \"C:\\\\x\" must be relative"},
      {"C:x", "file path \"C:x\" must be a normalized relative path"},
      {"\\\\server\\share\\x", "file path \"\\\\\\\\server\\\\share\\\\x\" must be a normalized relative path"},
      {"", "file path cannot be empty"},
      {".", "file path \".\" must be a normalized relative path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto checked = check_file_path(c.path);
    EXPECT_EQ(checked ? *checked : checked.error().message(), c.result);
  }

  test::TempDir dir;
  std::ofstream(dir / "disk-linux.img") << "x";
  auto parsed = parse_yaml("files:\n  - disk-{os}.img\n  - {path: missing.iso, url: https://example.com/a.iso}\n");
  ASSERT_TRUE(parsed);
  auto recipe = parse_recipe(*parsed);
  ASSERT_TRUE(recipe) << recipe.error().message();
  // The file missing.iso is not on disk, yet the answer is true: an entry with a url does not
  // count against presence. The first entry is found only after {os} has become linux.
  EXPECT_EQ(recipe_files_present(dir.path(), *recipe, linux_amd64()), true);
  recipe->files.push_back(std::string("other.img"));
  // This entry has no url, so its absence turns the answer to false.
  EXPECT_EQ(recipe_files_present(dir.path(), *recipe, linux_amd64()), false);
  recipe->files.back() = std::string("../x");
  // Tests whether the result holds a value at all. A path that leaves the directory is an error,
  // which is different from the plain false above.
  EXPECT_FALSE(recipe_files_present(dir.path(), *recipe, linux_amd64()));
}

TEST(RecipeArtifacts, TypesConfigsAndPayloads) {
  EXPECT_EQ(check_artifact_type("application/vnd.qelvo.kvm.image.v1").value(),
            "application/vnd.qelvo.kvm.image.config.v1+json");
  EXPECT_EQ(check_artifact_type("application/vnd.qelvo.recipe.v1").error().message(),
            "unsupported artifactType \"application/vnd.qelvo.recipe.v1\"");
  // The size in disk_gb must be written as an integer that is not negative. Zero passes, while
  // 20.0 and 2e1 are refused although both equal 20, because the form of the number counts and not
  // its value.
  const std::string os = "application/vnd.qelvo.os.recipe.v1";
  const std::string field = "os.recipe config is missing or malformed required field ";
  // Unknown fields such as "more" are let through. Where both arch and osinfo are absent, arch is
  // the one reported. The column in the port message is that of the last character of the bad
  // value: the closing quote of "x" is character 31 of the text. A kvm.image config is not parsed,
  // so "not json" passes.
  const struct {
    std::string type;
    std::string config;
    std::string message;  // "" passes
  } cases[] = {
      {os, R"({"arch":"x86_64","disk_gb":20,"osinfo":{},"more":1})", ""},
      {os, R"({"arch":"x86_64","disk_gb":0,"osinfo":{}})", ""},
      {os, R"({"arch":"x86_64","disk_gb":20.5,"osinfo":{}})", field + "\"disk_gb\""},
      {os, R"({"arch":"x86_64","disk_gb":20.0,"osinfo":{}})", field + "\"disk_gb\""},
      {os, R"({"arch":"x86_64","disk_gb":2e1,"osinfo":{}})", field + "\"disk_gb\""},
      {os, R"({"arch":"x86_64","disk_gb":-1,"osinfo":{}})", field + "\"disk_gb\""},
      {os, R"({"arch":"x86_64","disk_gb":"20","osinfo":{}})", field + "\"disk_gb\""},
      {os, R"({"disk_gb":20})", field + "\"arch\""},
      {os, "[]", "os.recipe config must be a JSON object"},
      {os, "{", "os.recipe config is not JSON: EOF while parsing an object at line 1 column 1"},
      {"application/vnd.qelvo.app.v1", R"({"endpoints":{"web":{"port":0}}})",
       "endpoint web port must be an integer in 1..=65535"},
      {"application/vnd.qelvo.app.v1", R"({"endpoints":{"web":{"port":"x"}}})",
       "invalid app config: invalid type: string \"x\", expected u16 at line 1 column 31"},
      {"application/vnd.qelvo.kvm.image.v1", "not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto checked = parse_recipe_artifact(c.type, c.config);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.message);
  }
  Recipe one{.files = {std::string("disk.qcow2")}};
  EXPECT_TRUE(check_os_recipe_payloads(one));
  EXPECT_EQ(check_os_recipe_payloads(Recipe{}).error().message(),
            "os.recipe artifact must declare exactly one payload file, found 0");
  // The file count is still one, so the error that follows can come only from the platform entry.
  one.platforms.push_back({"linux", "amd64", "", {}});
  EXPECT_EQ(check_os_recipe_payloads(one).error().message(),
            "os.recipe artifact does not support platforms: templating (single payload layer)");
}

TEST(RecipeArtifacts, Digests) {
  // Drops the seven characters of "sha256:" to get the bare hex digits.
  const std::string hex = sha256_digest("abc").substr(7);
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(sha256_matches("abc", hex), true);
  EXPECT_EQ(sha256_matches("abc", "sha256:" + hex), true);
  EXPECT_EQ(sha256_matches("abd", hex), false);
  // Upper-case digits give false, not an error: the text is accepted as a digest, but the
  // comparison is exact about case.
  EXPECT_EQ(sha256_matches("abc", upper), false);
  // One digit too many makes 65, which is an error rather than a mismatch. The message shows the
  // text after the prefix; "sha25" below has no full prefix and is shown whole.
  EXPECT_EQ(sha256_matches("abc", "sha256:" + hex + "0").error().message(), "invalid sha256 \"" + hex + "0\"");
  EXPECT_EQ(sha256_matches("abc", "sha256:").error().message(), "invalid sha256 \"\"");
  EXPECT_EQ(sha256_matches("abc", "sha25").error().message(), "invalid sha256 \"sha25\"");
  // With no expected digest there is nothing to compare, so this succeeds.
  EXPECT_TRUE(verify_sha256("abc", std::nullopt));
  auto mismatch = verify_sha256("abd", hex);
  ASSERT_FALSE(mismatch);
  // The expected digest appears bare, as it was passed in, while the computed one carries its
  // prefix.
  EXPECT_EQ(mismatch.error(), AppError(AppErrorKind::Io, "sha256 mismatch: expected " + hex + ", got " + sha256_digest("abd")));
  EXPECT_EQ(describe_payload("a.bin", "abc"), (PayloadDescription{"a.bin", "sha256:" + hex, 3}));
  // A missing version becomes "default", whereas a missing title leaves no label at all.
  EXPECT_EQ(recipe_label({{"org.opencontainers.image.title", "ubuntu"}}), "ubuntu:default");
  EXPECT_EQ(recipe_label({{"org.opencontainers.image.title", "ubuntu"}, {"org.opencontainers.image.version", "24.04"}}),
            "ubuntu:24.04");
  EXPECT_EQ(recipe_label({}), std::nullopt);
  EXPECT_EQ(title_annotation(Descriptor{.annotations = {{"org.opencontainers.image.title", "t"}}}), "t");
}

// The digest of a manifest covers its exact bytes, so field order and spacing matter as much as
// content. The subject is given a platform and annotations on purpose: neither may appear in the
// manifest's subject, which keeps just the media type, digest and size.
TEST(RecipeManifests, GoldenBytes) {
  Descriptor subject{.media_type = "application/vnd.oci.image.manifest.v1+json",
                     .digest = "sha256:" + std::string(64, 'a'),
                     .size = 512,
                     .platform = Platform{"linux", "amd64", ""},
                     .annotations = {{"x", "y"}}};
  // Twenty bytes with the newline, which is the layer size written into the expected text below.
  const std::string doc = "files: [disk.qcow2]\n";
  const std::string prefix =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("artifactType":"application/vnd.qelvo.recipe.v1","config":{"mediaType":)"
      R"("application/vnd.oci.empty.v1+json","digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","size":2},)"
      R"("layers":[{"mediaType":"application/vnd.qelvo.recipe.v1+yaml","digest":")" + sha256_digest(doc) +
      R"(","size":20,"annotations":{"org.opencontainers.image.title":"artifact.yaml"}}],)";
  const std::string subject_text =
      R"("subject":{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:)" +
      std::string(64, 'a') + R"(","size":512}})";
  RecipeManifest plain = build_recipe_manifest(doc, subject, {});
  EXPECT_EQ(plain.manifest, prefix + subject_text);
  EXPECT_EQ(plain.descriptor.digest, sha256_digest(plain.manifest));
  EXPECT_EQ(plain.descriptor.size, plain.manifest.size());
  // The document comes first and the empty config "{}" second, the reverse of their order in the
  // manifest.
  ASSERT_EQ(plain.blobs.size(), 2u);
  EXPECT_EQ(plain.blobs[0].bytes, doc);
  EXPECT_EQ(plain.blobs[1].bytes, "{}");
  RecipeManifest annotated = build_recipe_manifest(doc, subject, {{"b", "2"}, {"a", "1"}});
  // Annotations given as b, a come out as a, b, between the layers and the subject. When there are
  // none, as above, the key is left out altogether.
  EXPECT_EQ(annotated.manifest, prefix + R"("annotations":{"a":"1","b":"2"},)" + subject_text);

  std::string written;
  subject.serialize(written);
  // Written on its own the descriptor does keep its annotations, but the platform is still left
  // out.
  EXPECT_EQ(written, R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:)" +
                         std::string(64, 'a') + R"(","size":512,"annotations":{"x":"y"}})");

  std::vector<PullEvent> events;
  // The callback refers to the local events vector, so it must not be called after this test
  // returns.
  auto callback = std::make_shared<const PullProgressCallback>([&](PullEvent e) { events.push_back(e); });
  report_progress(callback, PullStage::Blob, "uploading disk.qcow2");
  // A null callback is accepted and ignored, which is why a single event is expected.
  report_progress(nullptr, PullStage::Blob, "ignored");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].subject, "uploading disk.qcow2");
  EXPECT_EQ(events[0].stage, PullStage::Blob);
}

}  // namespace
}  // namespace qel::app
