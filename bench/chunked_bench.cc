// The chunked-zstd layer code timed on one payload, for bench/chunked_bench.sh, which times the
// zstd command on the same bytes. Every figure is one run, in seconds, printed as "name value".
// With --warm first, encode and decode run in memory faulted in beforehand.
//   chunked_bench payload FILE BYTES      writes the benchmark payload: 32 MiB stripes of
//                                         text-like and random bytes in turn
//   chunked_bench encode FILE LEVEL WORKERS [BLOB]
//                                         encodes FILE on at most WORKERS threads, then times
//                                         the chunker and the blob's SHA-256 alone; writes the
//                                         blob to BLOB, its annotations and digest beside it
//   chunked_bench decode region|layer BLOB
//                                         the frame-region decode, or the whole verified decode
//   chunked_bench touch BYTES [huge]      the first write to BYTES of fresh memory; with huge,
//                                         hinted for huge pages first as the decode's output is
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/chunked/chunker.h"
#include "app/chunked/reader.h"
#include "app/chunked/writer.h"
#include "app/chunked/zstd_codec.h"
#include "app/digest.h"
#include "rt/fresh_memory.h"

namespace {

using namespace qel::app;
using Clock = std::chrono::steady_clock;

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::size_t>(in.tellg());
  in.seekg(0);
  std::string bytes;
  bytes.resize_and_overwrite(size, [&](char* data, std::size_t n) {
    in.read(data, static_cast<std::streamsize>(n));
    return n;
  });
  return bytes;
}

void write_whole(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

long last_faults = 0;  // page faults during the last timed body

template <class F>
double seconds(F&& body) {
  const long faults = minor_faults();
  const auto start = Clock::now();
  body();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  last_faults = minor_faults() - faults;
  return took;
}

[[noreturn]] void fail(const ChunkedError& error) {
  std::fprintf(stderr, "%s\n", error.text().c_str());
  std::exit(1);
}

struct XorShift {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// Text-like stripes are words from a small vocabulary (zstd -3 makes about a third of them);
// random stripes do not compress at all.
int make_payload(const std::string& path, std::uint64_t bytes) {
  static constexpr std::string_view kWords[32] = {
      "the ",    "layer ", "chunk ",  "frame ",  "of ",      "zstd ",   "node ",    "agent ",
      "table ",  "a ",     "raw ",    "block ",  "blob ",    "digest ", "offset ",  "length\n",
      "pool ",   "app ",   "server ", "status ", "running ", "stopped ", "install ", "phase ",
      "config ", "key ",   "value ",  "token ",  "registry ", "pull ",  "cache ",   "manifest\n"};
  constexpr std::uint64_t kStripe = 32 << 20;
  XorShift random{0x9E3779B97F4A7C15};
  std::string out;
  out.reserve(bytes + 16);
  bool text = true;
  while (out.size() < bytes) {
    const std::uint64_t end = std::min(bytes, out.size() + kStripe);
    if (text) {
      while (out.size() < end) out += kWords[random.next() % 32];
      out.resize(end);
    } else {
      while (out.size() + 8 <= end) {
        const std::uint64_t word = random.next();
        out.append(reinterpret_cast<const char*>(&word), 8);
      }
      out.resize(end, 'x');
    }
    text = !text;
  }
  write_whole(path, out);
  return 0;
}

// Warm runs: malloc keeps every block it ever had (no mmap, no trim), and enough memory is
// faulted in before anything is timed, so the timed runs meet memory already in use, as the
// zstd command's small buffers do.
bool warm = false;

void keep_memory() {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);  // read as the largest size: never trim
  mallopt(M_ARENA_MAX, 1);
}

void fault_in(std::size_t bytes) {
  void* block = std::malloc(bytes);
  if (block == nullptr) return;
  std::memset(block, 1, bytes);  // not 0: malloc and a zero fill may become a calloc that skips it
  __asm__ volatile("" : : "r"(block) : "memory");
  std::free(block);
}

// `room` times the input's size is faulted in first when warm: an encode needs the payload and
// the blob, a decode the blob and an output that grows by doubling.
std::string read_input(const std::string& path, std::size_t room) {
  if (warm) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    fault_in(room * static_cast<std::size_t>(in.tellg()));
  }
  return read_whole(path);
}

int encode(const std::string& payload_path, int level, unsigned workers, const std::string& blob_path) {
  const std::string payload = read_input(payload_path, 3);
  ChunkedResult<ChunkedLayer> layer = std::unexpected(ChunkedError::TocTruncated{});
  const double took = seconds([&] {
    layer = encode_chunked_layer(payload, {.level = level}, {.parallelism = workers});
  });
  if (!layer) fail(layer.error());
  std::printf("encode_%u %.3f\nencode_%u_faults %ld\n", workers, took, workers, last_faults);
  // The two passes over all the bytes that the zstd command does not make, timed alone in the
  // same process: the content-defined chunking and the blob's SHA-256.
  std::size_t chunks = 0;
  std::printf("chunker_%u %.3f\n", workers, seconds([&] {
                chunks = Chunker({kChunkMinSize, kChunkAvgSize, kChunkMaxSize}).split(payload).size();
              }));
  std::string digest;
  std::printf("blob_sha256_%u %.3f\n", workers, seconds([&] { digest = sha256_digest(layer->blob); }));
  if (chunks != layer->toc.entries.size() || digest != layer->digest) return 1;
  if (blob_path.empty()) return 0;
  std::size_t compressed = 0;
  for (const TocEntry& entry : layer->toc.entries) compressed += entry.compressed;
  std::printf("blob_bytes %zu\nchunks %zu\ncompressed_chunks %zu\n", layer->blob.size(),
              layer->toc.entries.size(), compressed);
  write_whole(blob_path, layer->blob);
  const auto annotations = chunked_layer_annotations(*layer);
  write_whole(blob_path + ".meta", annotations.at(std::string(kTocOffsetAnnotation)) + "\n" +
                                       annotations.at(std::string(kTocDigestAnnotation)) + "\n" +
                                       layer->digest + "\n");
  return 0;
}

// One decode step of BLOB: "region" (the frames alone, as the zstd command decodes them) or
// "layer" (every check of the reader, the layer's SHA-256 among them).
int decode(const std::string& step, const std::string& blob_path) {
  const std::string blob = read_input(blob_path, 6);
  std::ifstream meta(blob_path + ".meta");
  std::string offset, toc_digest, digest;
  std::getline(meta, offset);
  std::getline(meta, toc_digest);
  std::getline(meta, digest);
  const LayerAnnotations annotations = {{std::string(kTocOffsetAnnotation), offset},
                                        {std::string(kTocDigestAnnotation), toc_digest},
                                        {std::string(kChunkedVersionAnnotation), "1"}};
  const auto opened = open_chunked_toc(blob, annotations);
  if (!opened) fail(opened.error());
  ChunkedResult<std::string> out = std::string();
  const double took = seconds([&] {
    if (step == "region") {
      out = decode_frame_region(std::string_view(blob).substr(0, opened->toc_offset), opened->total_raw_length);
    } else {
      out = decode_chunked_layer(blob, annotations, digest);
    }
  });
  if (!out) fail(out.error());
  std::printf("decode_%s %.3f\ndecode_%s_faults %ld\n", step.c_str(), took, step.c_str(), last_faults);
  return 0;
}

// The first touch of fresh memory: a page fault per page, which some virtual machines make
// far dearer than the copy itself; with `huge`, 512 times fewer faults where the kernel has
// huge pages to give.
int touch(std::uint64_t bytes, bool huge) {
  std::string block;
  std::printf("%s %.3f\n", huge ? "first_touch_huge" : "first_touch", seconds([&] {
                block.resize_and_overwrite(bytes, [huge](char* data, std::size_t size) {
                  if (huge) qel::rt::advise_huge_pages(data, size);
                  std::memset(data, 1, size);
                  return size;
                });
              }));
  return block[bytes / 2] == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--warm") {
    warm = true;
    keep_memory();
    args.erase(args.begin());
  }
  if (args.size() == 3 && args[0] == "payload") return make_payload(args[1], std::stoull(args[2]));
  if ((args.size() == 4 || args.size() == 5) && args[0] == "encode") {
    return encode(args[1], std::stoi(args[2]), static_cast<unsigned>(std::stoul(args[3])),
                  args.size() == 5 ? args[4] : "");
  }
  if ((args.size() == 2 || (args.size() == 3 && args[2] == "huge")) && args[0] == "touch") {
    return touch(std::stoull(args[1]), args.size() == 3);
  }
  if (args.size() == 3 && args[0] == "decode" && (args[1] == "region" || args[1] == "layer")) {
    return decode(args[1], args[2]);
  }
  std::fprintf(stderr, "usage: chunked_bench [--warm] payload FILE BYTES | encode FILE LEVEL WORKERS [BLOB] |"
                       " decode region|layer BLOB | touch BYTES [huge]\n");
  return 2;
}
