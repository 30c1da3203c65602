/*
 * Checks the steps around a registry blob upload: choosing a chunk size, cutting the blob into
 * ranges, turning a Location header into the next URL, wording status errors and describing the
 * frames in a session body. Ranges are half open, start to end, until content_range writes them
 * with an inclusive end. The client is used here only to supply the base URL that relative
 * locations are joined to.
 */
#include "app/registry/upload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/registry/registry_client.h"

namespace qel::app {
namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Numbers below 1048576 (1 MiB) are raised to it and larger ones are taken as they are. Whatever
// is not an unsigned 64-bit number gives the default, 67108864 (64 MiB). So "5" gives 1 MiB, while
// 18446744073709551616, one past the range, gives the default and not the largest value.
TEST(RegistryUpload, ChunkSizeFromTheEnvironment) {
  const struct {
    std::optional<std::string> value;
    std::uint64_t bytes;
  } cases[] = {
      {std::nullopt, 67108864},
      {"0", 1048576},
      {"5", 1048576},
      {"1048576", 1048576},
      {"1048577", 1048577},
      {" 2097152\t", 2097152},
      {"\xE2\x80\x83"
       "2097152",
       2097152},  // an em space is white space too
      {"+2097152", 2097152},
      {"134217728", 134217728},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 67108864},
      {"-1", 67108864},
      {"+", 67108864},
      {"++5", 67108864},
      {"1.5", 67108864},
      {"2 MiB", 67108864},
      {"", 67108864},
      {"\xFF", 67108864},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Answers for one name only, so a read of some other variable would show up as the default
    // size.
    const rt::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "QEL_UPLOAD_CHUNK_BYTES") return c.value;
      return std::nullopt;
    };
    EXPECT_EQ(upload_chunk_bytes(env), c.bytes);
  }
}

TEST(RegistryUpload, ChunkRangesCoverTheBlob) {
  EXPECT_EQ(chunk_ranges(10, 4), (Ranges{{0, 4}, {4, 8}, {8, 10}}));
  EXPECT_EQ(chunk_ranges(8, 4), (Ranges{{0, 4}, {4, 8}}));
  // A chunk size of 0 counts as 1; taken literally, the cut would never move forward.
  EXPECT_EQ(chunk_ranges(3, 0), (Ranges{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(chunk_ranges(10, 0).size(), 10u);
  // An empty blob has no ranges at all, not one empty range.
  EXPECT_EQ(chunk_ranges(0, 4), Ranges{});
  EXPECT_EQ(chunk_ranges(5, UINT64_MAX), (Ranges{{0, 5}}));
  // The second range starts at UINT64_MAX - 1, where adding the chunk size again would wrap. The
  // end has to be limited to the blob size without relying on that sum.
  EXPECT_EQ(chunk_ranges(UINT64_MAX, UINT64_MAX - 1),
            (Ranges{{0, UINT64_MAX - 1}, {UINT64_MAX - 1, UINT64_MAX}}));
}

// The end goes in exclusive and is written as end - 1, so 8 and 10 give "8-9". For an empty range
// at 0 that subtraction would wrap, and the text is "0-0" instead.
TEST(RegistryUpload, ContentRangesAreInclusive) {
  EXPECT_EQ(content_range(0, 4), "0-3");
  EXPECT_EQ(content_range(8, 10), "8-9");
  EXPECT_EQ(content_range(0, 0), "0-0");
}

TEST(RegistryUpload, LocationsResolveAgainstTheBaseUrl) {
  auto client = RegistryClient::anonymous("r.example:5000", true);
  ASSERT_TRUE(client);
  const struct {
    const char* location;
    const char* url;
    const char* final_url;
  } cases[] = {
      {"https://store.example/u/1?_state=s", "https://store.example/u/1?_state=s",
       "https://store.example/u/1?_state=s&digest=sha256:ab"},
      {"http://other/u", "http://other/u", "http://other/u?digest=sha256:ab"},
      {"/v2/a/blobs/uploads/1", "http://r.example:5000/v2/a/blobs/uploads/1",
       "http://r.example:5000/v2/a/blobs/uploads/1?digest=sha256:ab"},
      {"v2/a/blobs/uploads/1?x=1", "http://r.example:5000/v2/a/blobs/uploads/1?x=1",
       "http://r.example:5000/v2/a/blobs/uploads/1?x=1&digest=sha256:ab"},
      {"", "http://r.example:5000/", "http://r.example:5000/?digest=sha256:ab"},
      {"HTTPS://upper/u", "http://r.example:5000/HTTPS://upper/u",
       "http://r.example:5000/HTTPS://upper/u?digest=sha256:ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(resolve_upload_location(*client, c.location), c.url);
    EXPECT_EQ(finalize_upload_url(*client, c.location, "sha256:ab"), c.final_url);
  }
}

TEST(RegistryUpload, LocationHeaderMustBePlainText) {
  using H = std::vector<http::HttpHeader>;
  // The first of several location headers wins.
  EXPECT_EQ(upload_location(H{{"location", "/v2/a/uploads/1"}, {"location", "/2"}}).value(),
            "/v2/a/uploads/1");
  // An empty header is a value, not a missing one; it resolves to the root of the base URL.
  EXPECT_EQ(upload_location(H{{"location", ""}}).value(), "");
  EXPECT_EQ(upload_location(H{{"location", "a\tb"}}).value(), "a\tb");
  // A value with non-ASCII bytes gives the same error as no header at all.
  for (const H& bad : {H{}, H{{"content-location", "/x"}}, H{{"location", "/caf\xC3\xA9"}}}) {
    auto location = upload_location(bad);
    ASSERT_FALSE(location);
    EXPECT_EQ(location.error(), AppError(AppErrorKind::Other, "registry upload omitted Location"));
  }
}

// A 404 becomes NotFound and names the resource, the second argument. Other codes are of kind
// Other and name the operation, the first argument, with the reason phrase or a placeholder if the
// code has none.
TEST(RegistryUpload, StatusErrorsNameWhatFailed) {
  EXPECT_EQ(status_error("registry PUT /v2/a/manifests/1", "/v2/a/manifests/1", 404),
            AppError(AppErrorKind::NotFound, "registry resource not found: /v2/a/manifests/1"));
  EXPECT_EQ(
      status_error("registry PUT /v2/a/manifests/1", "/v2/a/manifests/1", 400),
      AppError(AppErrorKind::Other, "registry PUT /v2/a/manifests/1 returned 400 Bad Request"));
  EXPECT_EQ(status_error("upload", "x", 599),
            AppError(AppErrorKind::Other, "upload returned 599 <unknown status code>"));
}

Blake3Hash id_of(std::uint8_t first) {
  Blake3Hash id{};
  id[0] = first;
  return id;
}

TEST(RegistryUpload, FrameRecordsEndWithTheTocFrame) {
  const std::string blob = std::string(100, 'f') + std::string(30, 't');
  const std::vector<TocEntry> entries = {
      {.id = id_of(1),
       .frame_offset = 0,
       .frame_length = 60,
       .raw_length = 4096,
       .compressed = true,
       .extra_id = id_of(9)},
      {.id = id_of(2), .frame_offset = 60, .frame_length = 40, .raw_length = 40},
  };
  // The entries end at 60 + 40 = 100, so the last record covers the remaining 30 of 130 bytes. Its
  // id is the hash of those bytes, and its raw_length stays 0.
  const auto frames = chunked_frame_records(blob, entries);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].id, id_of(1));
  EXPECT_EQ(frames[0].frame_length, 60u);
  EXPECT_EQ(frames[0].raw_length, 4096u);
  EXPECT_TRUE(frames[0].compressed);
  EXPECT_EQ(frames[1].frame_offset, 60u);
  EXPECT_FALSE(frames[1].compressed);
  EXPECT_EQ(frames[2].id, blake3_hash(std::string(30, 't')));
  EXPECT_EQ(frames[2].frame_offset, 100u);
  EXPECT_EQ(frames[2].frame_length, 30u);
  EXPECT_EQ(frames[2].raw_length, 0u);
  EXPECT_FALSE(frames[2].compressed);

  // Without entries the one record is the whole blob.
  const auto whole = chunked_frame_records(blob, {});
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].id, blake3_hash(blob));
  EXPECT_EQ(whole[0].frame_offset, 0u);
  EXPECT_EQ(whole[0].frame_length, 130u);

  // Entries that claim more than the blob holds leave an empty TOC frame at their end.
  const auto past = chunked_frame_records(
      blob, {{.id = id_of(1), .frame_offset = UINT64_MAX - 5, .frame_length = 10}});
  ASSERT_EQ(past.size(), 2u);
  // The end would be UINT64_MAX - 5 + 10, which wraps to 4 and would point back into the blob. It
  // stops at UINT64_MAX instead.
  EXPECT_EQ(past[1].frame_offset, UINT64_MAX);
  EXPECT_EQ(past[1].frame_length, 0u);
  EXPECT_EQ(past[1].id, blake3_hash(""));
}

TEST(RegistryUpload, SessionBodyMembersInKeyOrder) {
  const std::vector<FrameInfo> frames = {{id_of(0xab), 0, 31, 560, true}};
  const std::string digest = "sha256:" + std::string(64, 'c');
  // The total length is passed in and written as given, here 131, not summed from the frames,
  // whose only length is 31.
  const auto body = upload_session_body(digest, 131, "application/vnd.x+zstd-chunked", frames);
  EXPECT_EQ(body.dump(),
            R"({"chunks":[)" + frame_record_entry(frames[0]).dump() + R"(],"digest":")" + digest +
                R"(","media_type":"application/vnd.x+zstd-chunked","total_length":131})");
  // No frames still give an empty "chunks" array; the key is not dropped.
  EXPECT_EQ(upload_session_body(digest, 0, "m", {}).dump(),
            R"({"chunks":[],"digest":")" + digest + R"(","media_type":"m","total_length":0})");
}

}  // namespace
}  // namespace qel::app
