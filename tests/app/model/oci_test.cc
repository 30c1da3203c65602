/*
 * Checks the records for OCI descriptors, platforms, manifests and indexes: decoding with
 * defaults, exact error texts, the nesting limit, platform order, tag syntax and the exact bytes
 * written. Small documents built in the tests cover single rules, and fixture files cover
 * documents as other tools lay them out. Manifests and indexes are mostly read through their own
 * parse functions, which limit nesting even in skipped members, while single descriptors and
 * platforms go through the generic decoder. Written output is compared with literals and then
 * decoded again, using a helper that maps the writer's descriptor to the reader's.
 */
#include "app/model/oci.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/model/oci_write.h"
#include "tests/app/model/decode_util.h"

namespace qel::app {
namespace {

using testing::decode_error;
using testing::without_position;

// A valid config member without enclosing braces, which decodes to media type "m", digest "d" and
// size 1. It is 54 characters long, and expected error columns further down depend on that length.
constexpr std::string_view kConfig = R"("config": {"mediaType": "m", "digest": "d", "size": 1})";

// Returns "" when the manifest decodes. It goes through parse_image_manifest, which counts skipped
// levels, unlike decode_error with its default argument.
std::string manifest_error(std::string_view doc) {
  auto m = parse_image_manifest(doc);
  return m ? std::string() : m.error().message();
}

std::string index_error(std::string_view doc) {
  auto i = parse_image_index(doc);
  return i ? std::string() : i.error().message();
}

// Reads in binary mode so that the bytes are not translated, since one test compares a file's
// length with a recorded size. ASSERT cannot be used in a function that returns a value, so a file
// that fails to open is reported here and gives an empty text, which then fails to parse in the
// caller.
std::string fixture(std::string_view name) {
  const auto path = std::filesystem::path(QEL_APP_MODEL_FIXTURES) / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the descriptor that a written one must decode to. The two types order their members
// differently: the writer's has the digest first, the reader's the media type. The written form
// has no platform, so that stays empty. The size goes from unsigned to signed, so this holds only
// for sizes up to INT64_MAX.
Descriptor read_back(const PackageDescriptor& d) {
  return {d.media_type, d.digest, static_cast<std::int64_t>(d.size), {}, d.annotations};
}

TEST(OciRecords, PlatformsAndTheirText) {
  // An empty variant adds no trailing slash, but a null one is refused. The parts are joined as
  // they stand: letter case is kept and a slash inside a part is not escaped, so "a/b" gives
  // "linux/a/b/v 1".
  const struct {
    std::string doc;
    std::string display;  // "" when the platform fails to decode
    std::string error;
  } cases[] = {
      {R"({"os": "linux", "architecture": "amd64"})", "linux/amd64", ""},
      {R"({"os": "linux", "architecture": "arm", "variant": "v7"})", "linux/arm/v7", ""},
      {R"({"os": "linux", "architecture": "arm64", "variant": ""})", "linux/arm64", ""},
      {R"({"architecture": "AMD64", "os": "Windows", "os.version": "10.0", "features": []})",
       "Windows/AMD64", ""},
      {R"(["linux", "a/b", "v 1"])", "linux/a/b/v 1", ""},
      {R"({"os": "linux", "architecture": "arm", "variant": null})", "",
       "invalid type: null, expected a string at line 1 column 54"},
      {R"({"os": "linux"})", "", "missing field `architecture` at line 1 column 15"},
      {R"({"architecture": "amd64"})", "", "missing field `os` at line 1 column 25"},
      {R"(["linux"])", "",
       "invalid length 1, expected struct Platform with 3 elements at line 1 column 9"},
      {R"(["linux", "amd64", "", ""])", "", "trailing characters at line 1 column 24"},
      {"null", "", "invalid type: null, expected struct Platform at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto platform = decode_document<Platform>(c.doc);
    // The error column decides which kind of row this is. The continue keeps a failed result from
    // being dereferenced below.
    if (!c.error.empty()) {
      ASSERT_FALSE(platform);
      EXPECT_EQ(platform.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(platform) << platform.error().message();
    EXPECT_EQ(platform_display(*platform), c.display);
  }
}

TEST(OciRecords, PlatformOrderIsByteWiseAndStable) {
  // The digest only serves as a label here, so that the order after sorting can be read off.
  auto entry = [](std::string digest, std::optional<Platform> platform) {
    return Descriptor{"m", std::move(digest), 0, std::move(platform), {}};
  };
  // The labels are the input positions, and the list starts out of order. Entries 3 and 6 have the
  // same platform, so only a stable sort is sure to keep them in this order.
  std::vector<Descriptor> entries = {
      entry("1", Platform{"linux", "arm64", "v8"}),  entry("2", Platform{"linux", "arm", "v7"}),
      entry("3", Platform{"linux", "amd64", ""}),    entry("4", Platform{"Linux", "amd64", ""}),
      entry("5", Platform{"linux", "arm64", ""}),    entry("6", Platform{"linux", "amd64", ""}),
      entry("7", Platform{"linux", "\xC3\xA9", ""}), entry("8", Platform{"linux", "arm", ""}),
  };
  // Comparing the joined texts gives the same order as comparing part by part for these entries:
  // "linux/arm/v7" comes before "linux/arm64" because '/' (0x2F) is less than '6' (0x36).
  sort_by_platform(entries);
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.digest);
  // "Linux" < "linux"; "linux/amd64" twice keeps 3 before 6; a prefix comes first
  // ("linux/arm" < "linux/arm/v7" < "linux/arm64"); a non-ASCII byte after all ASCII.
  EXPECT_EQ(order, (std::vector<std::string>{"4", "3", "6", "8", "2", "5", "1", "7"}));
  EXPECT_TRUE(platform_less({"linux", "arm", ""}, {"linux", "arm", "v7"}));
  // Equal platforms must not be less than each other. Sorting needs a strict order and has
  // undefined behaviour without one.
  EXPECT_FALSE(platform_less({"linux", "arm", "v7"}, {"linux", "arm", "v7"}));
}

TEST(OciRecords, DescriptorsAndManifestsWithTheirDefaults) {
  // Members the record does not hold, such as artifactType, data and urls, are skipped. A null
  // platform equals an absent one, and a negative size is accepted because the decoder checks only
  // that it fits i64.
  auto d = decode_document<Descriptor>(
      R"({"mediaType": "m", "digest": "sha256:x", "size": -1, "platform": null,
          "artifactType": "a", "data": "e30=", "urls": ["u"]})");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, (Descriptor{"m", "sha256:x", -1, {}, {}}));
  // Three spellings of the same descriptor: null annotations, an array that stops after the
  // required elements, and an array with null in both optional places.
  for (const std::string doc :
       {R"({"mediaType": "m", "digest": "x", "size": 0, "annotations": null})", R"(["m", "x", 0])",
        R"(["m", "x", 0, null, null])"}) {
    SCOPED_TRACE(doc);
    auto empty = decode_document<Descriptor>(doc);
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(*empty, (Descriptor{"m", "x", 0, {}, {}}));
  }
  auto annotated = decode_document<Descriptor>(
      R"({"mediaType": "m", "digest": "x", "size": 9223372036854775807,
          "annotations": {"b": "1", "a": "2", "b": "3"}})");
  ASSERT_TRUE(annotated) << annotated.error().message();
  EXPECT_EQ(annotated->size, INT64_MAX);
  // With the maximum above, this covers both ends of i64. The minimum must be read without first
  // negating a positive i64, since 9223372036854775808 does not fit.
  auto lowest = decode_document<Descriptor>(R"(["m", "x", -9223372036854775808])");
  ASSERT_TRUE(lowest) << lowest.error().message();
  EXPECT_EQ(lowest->size, INT64_MIN);
  // A repeated annotation key is not an error: the last value, "3", replaces "1".
  EXPECT_EQ(annotated->annotations, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));

  // All of these decode to the same record. A top-level mediaType or subject is skipped whatever
  // its type, even 5 or [null]. The array form has places only for the version, artifact type,
  // config, layers and annotations, in that order, and none for the skipped two.
  const std::string manifests[] = {
      "{\"schemaVersion\": 2, " + std::string(kConfig) + "}",
      "{\"schemaVersion\": 2, " + std::string(kConfig) + ", \"layers\": null}",
      "{\"mediaType\": 5, \"subject\": [null], \"schemaVersion\": 2, " + std::string(kConfig) +
          ", \"annotations\": null, \"artifactType\": \"\"}",
      R"([2, "", {"mediaType": "m", "digest": "d", "size": 1}])",
      R"([2, "", ["m", "d", 1], null, null])",
  };
  for (const auto& doc : manifests) {
    SCOPED_TRACE(doc);
    auto m = parse_image_manifest(doc);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, (ImageManifest{2, "", Descriptor{"m", "d", 1, {}, {}}, {}, {}}));
  }
  // The line break after the closing brace is accepted, since white space may follow the document.
  auto v1 = parse_image_manifest("{\"schemaVersion\": 1, " + std::string(kConfig) + "}\n");
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_EQ(v1->schema_version, 1);  // not tested by the record

  // Only the version is required in an index. Absent, null and left-out manifests all give an
  // empty list.
  for (const std::string doc :
       {R"({"schemaVersion": 2})", R"({"schemaVersion": 2, "manifests": null,
      "annotations": null, "mediaType": "x"})",
        "[2]", " [2, \"\", null] \r\n"}) {
    SCOPED_TRACE(doc);
    auto index = parse_image_index(doc);
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(*index, (ImageIndex{2, "", {}, {}}));
  }
}

TEST(OciRecords, ReportsEachFault) {
  // In the rows that use it, the opening text takes 21 columns and the config 54, so whatever is
  // appended starts at column 76. With "} {}" the brace is at 76 and the second object at 78. A
  // change to kConfig moves these columns.
  const std::string config(kConfig);
  // 9223372036854775808 is one above the i64 maximum and is still read as an integer, so the value
  // is at fault. -9223372036854775809 is one below the minimum and is read as floating point, so
  // the type is at fault. For "[2]" the length reported is 2 although one element is given: the
  // artifact type at index 1 takes its default, and the config at index 2 is the first required
  // element that is missing.
  const struct {
    std::string doc;
    std::string error;
  } manifest_cases[] = {
      {R"({"schemaVersion": 2})", "missing field `config` at line 1 column 20"},
      {R"({"artifactType": "a"})", "missing field `schemaVersion` at line 1 column 21"},
      {R"({"schemaVersion": 2, "config": null})",
       "invalid type: null, expected struct Descriptor at line 1 column 35"},
      {R"({"schemaVersion": 2, "config": {"mediaType": "m", "digest": "d", "digest": "d", "size": 1}})",
       "duplicate field `digest` at line 1 column 73"},
      {R"({"schemaVersion": 2, "config": {"mediaType": null, "digest": "d", "size": 1}})",
       "invalid type: null, expected a string at line 1 column 49"},
      {R"({"schemaVersion": 2, "config": {"mediaType": 1, "digest": "d", "size": 1}})",
       "invalid type: integer `1`, expected a string at line 1 column 46"},
      {R"({"schemaVersion": 2, "config": {"mediaType": "m", "digest": "d", "size": 1.0}})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 76"},
      {R"({"schemaVersion": 2, "config": {"mediaType": "m", "digest": "d", "size": "1"}})",
       "invalid type: string \"1\", expected i64 at line 1 column 76"},
      {R"({"schemaVersion": 2, "config": {"mediaType": "m", "digest": "d", "size": 1e2}})",
       "invalid type: floating point `100.0`, expected i64 at line 1 column 76"},
      {R"({"schemaVersion": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 37"},
      {R"({"schemaVersion": -9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 38"},
      {R"({"schemaVersion": null})", "invalid type: null, expected i64 at line 1 column 22"},
      {R"({"schemaVersion": 2.5})",
       "invalid type: floating point `2.5`, expected i64 at line 1 column 21"},
      {"{\"schemaVersion\": 2, " + config + ", \"annotations\": 1}",
       "invalid type: integer `1`, expected a map at line 1 column 93"},
      {"{\"schemaVersion\": 2, " + config + ", \"annotations\": {\"a\": 1}}",
       "invalid type: integer `1`, expected a string at line 1 column 99"},
      {"{\"schemaVersion\": 2, " + config + ", \"layers\": 1}",
       "invalid type: integer `1`, expected a sequence at line 1 column 88"},
      {"{\"schemaVersion\": 2, " + config + ", \"layers\": [null]}",
       "invalid type: null, expected struct Descriptor at line 1 column 92"},
      {"{\"schemaVersion\": 2, " + config + ", \"layers\": [[\"m\", \"d\", 1, {\"os\": \"x\"}]]}",
       "missing field `architecture` at line 1 column 113"},
      {"{\"schemaVersion\": 2, " + config + ", \"artifactType\": null}",
       "invalid type: null, expected a string at line 1 column 97"},
      {"[2]", "invalid length 2, expected struct ImageManifest with 5 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct ImageManifest with 5 elements at line 1 column 2"},
      {R"([2, "", ["m", "d"]])",
       "invalid length 2, expected struct Descriptor with 5 elements at line 1 column 18"},
      {R"([2, "", ["m", "d", 1], [], {}, 1])", "trailing characters at line 1 column 32"},
      {"null", "invalid type: null, expected struct ImageManifest at line 1 column 4"},
      {"{\"schemaVersion\": 2, " + config + "} {}", "trailing characters at line 1 column 78"},
      {"{\"schemaVersion\": 2, " + config + "}\n]", "trailing characters at line 2 column 1"},
  };
  for (const auto& c : manifest_cases) {
    SCOPED_TRACE(c.doc);
    // The whole text is compared, position included, and a document that wrongly decodes gives ""
    // and fails its row.
    EXPECT_EQ(manifest_error(c.doc), c.error);
  }

  // A wrong container is reported just before its opening bracket: the {} given for manifests
  // starts at column 35 and the error says 34. Text after the document is refused at its first
  // character.
  const struct {
    std::string doc;
    std::string error;
  } index_cases[] = {
      {"[]", "invalid length 0, expected struct ImageIndex with 4 elements at line 1 column 2"},
      {R"({"manifests": []})", "missing field `schemaVersion` at line 1 column 17"},
      {R"({"schemaVersion": 2, "manifests": {}})",
       "invalid type: map, expected a sequence at line 1 column 34"},
      {R"({"schemaVersion": 2, "manifests": [{"mediaType": "m", "digest": "d"}]})",
       "missing field `size` at line 1 column 68"},
      {R"([2, "", [], {}, 5])", "trailing characters at line 1 column 17"},
      {R"("index")",
       "invalid type: string \"index\", expected struct ImageIndex at line 1 column 7"},
      {R"({"schemaVersion": 2} 1)", "trailing characters at line 1 column 22"},
  };
  for (const auto& c : index_cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(index_error(c.doc), c.error);
  }
}

// Arrays and objects nest at most 127 levels in the whole document. No decoded member goes
// that deep, so only skipped members reach the limit, and they count.
TEST(OciRecords, NestingLimitCountsSkippedMembers) {
  // Builds a manifest whose skipped member "x" reaches exactly the given depth: the object itself
  // is one level, so levels - 1 arrays go inside it.
  auto top = [](int levels) {  // the manifest object is level 1
    const auto inner = static_cast<std::size_t>(levels - 1);
    return R"({"schemaVersion": 2, "x": )" + std::string(inner, '[') + std::string(inner, ']') +
           ", " + std::string(kConfig) + "}";
  };
  EXPECT_EQ(manifest_error(top(127)), "");
  // The text before the first bracket takes 26 columns. Level 128 is opened by the 127th bracket,
  // at column 26 + 127 = 153, so the error comes at the bracket that goes too deep.
  EXPECT_EQ(manifest_error(top(128)), "recursion limit exceeded at line 1 column 153");

  // Nests objects instead of arrays, and inside a list entry, to show that the count runs across
  // the whole document and does not start again for each record. For 127 levels the loops add 124
  // objects to the three already open.
  auto in_entry = [](int levels) {  // index, manifests, entry: three levels
    std::string nested;
    for (int i = 3; i < levels; ++i) nested += "{\"k\":";
    nested += "null";
    for (int i = 3; i < levels; ++i) nested += "}";
    return R"({"schemaVersion": 2, "manifests": [{"mediaType": "m", "digest": "d", "size": 1,
        "platform": null, "data": )" +
           nested + "}]}";
  };
  EXPECT_EQ(index_error(in_entry(127)), "");
  // Only the message is compared, since the literal above holds a line break and the position
  // would depend on its layout.
  EXPECT_EQ(without_position(index_error(in_entry(128))), "recursion limit exceeded");

  // The same document read as a whole with records that do not count skipped levels (an
  // app configuration) is not limited: see the AppConfig suite.
  EXPECT_EQ(decode_error<ImageManifest>(top(128)), "");
}

TEST(OciRecords, TagRule) {
  // A tag has 1 to 128 characters, and the first two rows sit on either side of that limit. It may
  // start with a letter, a digit or an underscore. A dot or a hyphen is accepted only after the
  // first character, and bytes outside ASCII are refused anywhere.
  const struct {
    std::string tag;
    bool valid;
  } cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"latest", true},
      {"_x", true},
      {"1.2.3-rc.1_b", true},
      {"0", true},
      {".x", false},
      {"-x", false},
      {"v+1", false},
      {"v 1", false},
      {"v/1", false},
      {"v:1", false},
      {"caf\xC3\xA9", false},
      {"\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(is_valid_tag(c.tag), c.valid);
  }
}

TEST(OciRecords, WrittenDescriptorsAndManifestsAreExact) {
  // The digest comes first in this type and the media type second, the reverse of both Descriptor
  // and the written JSON. Both are strings, so swapping them would still compile.
  const PackageDescriptor config{
      "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a",
      "application/vnd.qelvo.app.config.v1+json",
      2,
      {}};
  // The annotations are given out of order and hold a quote, a tab and a backslash, so that one
  // descriptor covers both sorting and escaping.
  const PackageDescriptor layer{
      "sha256:b5bb9d8014a0f9b1d61e21e796d78dccdf1352f23cd32812f4850b878ae4944c",
      "text/plain",
      4,
      {{"org.opencontainers.image.title", "notes/read me.txt"},
       {"B", "\"q\"\t\\"},
       {"a", "\xC3\xA9"}}};

  std::string plain;
  write_descriptor(plain, config);
  // The output is compact, with no white space between members, and empty annotations are left out
  // altogether.
  EXPECT_EQ(plain,
            R"({"mediaType":"application/vnd.qelvo.app.config.v1+json",)"
            R"("digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a",)"
            R"("size":2})");
  std::string annotated;
  write_descriptor(annotated, layer);
  // Keys come out in byte order: "B", "a", "org...". The é in the literal has to equal the bytes
  // 0xC3 0xA9 given above, so this source must be compiled as UTF-8.
  EXPECT_EQ(annotated,
            R"({"mediaType":"text/plain",)"
            R"("digest":"sha256:b5bb9d8014a0f9b1d61e21e796d78dccdf1352f23cd32812f4850b878ae4944c",)"
            R"("size":4,"annotations":{"B":"\"q\"\t\\","a":"é",)"
            R"("org.opencontainers.image.title":"notes/read me.txt"}})");
  std::string huge;
  // The writer takes any unsigned 64-bit size, but the reader's size is i64. This value would be
  // refused on reading, so it is not part of the round trip below.
  write_descriptor(huge, {"d", "m", UINT64_MAX, {}});
  EXPECT_EQ(huge, R"({"mediaType":"m","digest":"d","size":18446744073709551615})");

  const PackageManifest bare{"application/vnd.qelvo.app.v1", config, {}, {}, {}};
  const std::string bare_text = write_image_manifest(bare);
  // The layers are written even when empty, as [], while empty annotations and an absent subject
  // are left out. The schema version and media type are not members of the record: the writer
  // supplies them.
  EXPECT_EQ(bare_text,
            R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
            R"("artifactType":"application/vnd.qelvo.app.v1","config":)" +
                plain + R"(,"layers":[]})");

  const PackageDescriptor subject{
      "sha256:3ab25cb8e148e62c69db73c8a20602e79db5746774d34e6f51c8280f1345123e",
      std::string(kOciManifestMediaType),
      401,
      {}};
  const PackageManifest full{
      "", config, {layer, config}, {{"vnd.qelvo.chunker", "none"}, {"Z", "1"}}, subject};
  std::string subject_text;
  write_descriptor(subject_text, subject);
  const std::string full_text = write_image_manifest(full);
  // The expected text is built from the descriptors checked above, so a fault in the descriptor
  // form shows up there first. An empty artifact type is still written, and the annotations come
  // before the subject.
  EXPECT_EQ(full_text,
            R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
            R"("artifactType":"","config":)" +
                plain + R"(,"layers":[)" + annotated + "," + plain +
                R"(],"annotations":{"Z":"1","vnd.qelvo.chunker":"none"},"subject":)" +
                subject_text + "}");

  // This case and the next one set one optional member each, so that the commas are checked when
  // only one of the two is there.
  PackageManifest annotations_only = bare;
  annotations_only.annotations = {{"k", "v"}};
  // Dropping the last character removes the closing brace, so that the new member can be added
  // before a fresh one.
  EXPECT_EQ(write_image_manifest(annotations_only),
            bare_text.substr(0, bare_text.size() - 1) + R"(,"annotations":{"k":"v"}})");
  PackageManifest subject_only = bare;
  subject_only.subject = subject;
  EXPECT_EQ(write_image_manifest(subject_only),
            bare_text.substr(0, bare_text.size() - 1) + R"(,"subject":)" + subject_text + "}");

  // Every written manifest decodes, its top-level media type and subject skipped.
  const PackageManifest* written[] = {&bare, &full, &annotations_only, &subject_only};
  for (const PackageManifest* m : written) {
    auto decoded = parse_image_manifest(write_image_manifest(*m));
    ASSERT_TRUE(decoded) << decoded.error().message();
    std::vector<Descriptor> layers;
    for (const auto& l : m->layers) layers.push_back(read_back(l));
    // The expected version is always 2, because that is what the writer puts in. The subject has
    // no counterpart in the decoded record and is not compared.
    EXPECT_EQ(*decoded,
              (ImageManifest{2, m->artifact_type, read_back(m->config), layers, m->annotations}));
  }
}

TEST(OciRecords, WrittenTextsAreEscapedAndValidUtf8) {
  std::string out;
  // The media type is split into two literals because a hex escape takes every hex digit that
  // follows: "\xFFb" would be read as one escape that is too large for a char.
  write_descriptor(out, {"d\x01\x1f\x7f",
                         "a\xFF"
                         "b\xC3",
                         0,
                         {{"\b\f\n\r", "/"}}});
  // Invalid bytes become U+FFFD, the bytes EF BF BD, one for each bad byte. Control characters are
  // escaped, while 0x7F is written raw.
  EXPECT_EQ(out,
            "{\"mediaType\":\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\",\"digest\":\"d\\u0001\\u001f\x7f\","
            "\"size\":0,\"annotations\":{\"\\b\\f\\n\\r\":\"/\"}}");
  auto decoded = decode_document<Descriptor>(out);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // Escaping loses nothing, so the digest comes back byte for byte. The media type does not: its
  // replaced bytes stay U+FFFD.
  EXPECT_EQ(decoded->digest, "d\x01\x1f\x7f");
  EXPECT_EQ(decoded->media_type,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(OciRecords, ReadsDocumentsAsOciToolsWriteThem) {
  // An OCI layout's index.json as skopeo writes it: no "mediaType".
  auto layout = parse_image_index(fixture("skopeo-index.json"));
  ASSERT_TRUE(layout) << layout.error().message();
  // ASSERT and not EXPECT, because the checks below index the first entry and must not run on an
  // empty list.
  ASSERT_EQ(layout->manifests.size(), 1u);
  EXPECT_EQ(layout->schema_version, 2);
  EXPECT_EQ(layout->manifests[0].digest,
            "sha256:3ab25cb8e148e62c69db73c8a20602e79db5746774d34e6f51c8280f1345123e");
  EXPECT_EQ(layout->manifests[0].size, 401);
  EXPECT_FALSE(layout->manifests[0].platform);
  EXPECT_EQ(layout->manifests[0].annotations.at("org.opencontainers.image.ref.name"), "1.0");

  // The manifest it names, which that index's descriptor describes exactly.
  const std::string manifest_bytes = fixture("skopeo-manifest.json");
  // The fixture must keep its exact 401 bytes. Reformatting it or converting its line endings
  // breaks this check although the JSON would mean the same.
  EXPECT_EQ(static_cast<std::int64_t>(manifest_bytes.size()), layout->manifests[0].size);
  auto image = parse_image_manifest(manifest_bytes);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->config.media_type, "application/vnd.oci.image.config.v1+json");
  ASSERT_EQ(image->layers.size(), 1u);
  EXPECT_EQ(image->layers[0].media_type, "application/vnd.oci.image.layer.v1.tar+gzip");
  EXPECT_TRUE(image->artifact_type.empty());

  // A multi-platform index with variants, a Windows entry with "os.version" and an
  // attestation entry.
  auto multi = parse_image_index(fixture("multi-platform-index.json"));
  ASSERT_TRUE(multi) << multi.error().message();
  std::vector<std::string> platforms;
  // The platform is dereferenced without a check, so each entry of this fixture must have one, the
  // attestation entry included.
  for (const auto& m : multi->manifests) platforms.push_back(platform_display(*m.platform));
  EXPECT_EQ(platforms, (std::vector<std::string>{"linux/amd64", "linux/arm/v7", "linux/arm64/v8",
                                                 "windows/amd64", "unknown/unknown"}));
  EXPECT_EQ(multi->annotations.size(), 1u);
  // Sorts a copy, so the decoded index keeps the order of the document.
  auto sorted = multi->manifests;
  sort_by_platform(sorted);
  EXPECT_EQ(platform_display(*sorted.front().platform), "linux/amd64");
  // The attestation entry is last in the document but not after sorting, since "unknown" comes
  // before "windows".
  EXPECT_EQ(platform_display(*sorted.back().platform), "windows/amd64");

  // An artifact manifest with a subject and a config descriptor carrying its data inline.
  auto artifact = parse_image_manifest(fixture("artifact-with-subject.json"));
  ASSERT_TRUE(artifact) << artifact.error().message();
  EXPECT_EQ(artifact->artifact_type, "application/vnd.example.sbom.v1");
  // Comparing the whole descriptor shows that the inline data is skipped and leaves nothing behind
  // in the record.
  EXPECT_EQ(artifact->config,
            (Descriptor{"application/vnd.oci.empty.v1+json",
                        "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a",
                        2,
                        {},
                        {}}));
  ASSERT_EQ(artifact->layers.size(), 1u);
  EXPECT_EQ(artifact->layers[0].annotations.at("org.opencontainers.image.title"), "sbom.spdx.json");
  EXPECT_EQ(artifact->annotations.at("org.opencontainers.image.created"), "2024-05-01T12:00:00Z");
}

}  // namespace
}  // namespace qel::app
