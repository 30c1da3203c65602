#include "app/recipe/media_type.h"

#include <algorithm>
#include <array>
#include <optional>

#include "rt/json/reader.h"
#include "rt/utf8.h"

namespace qel::app {
namespace {

using namespace std::string_view_literals;

// How far into the content the signatures and the binary test look.
constexpr std::size_t kLeadingBytes = 64 * 1024;

// Bytes standing at an offset; a signature's unused parts are empty.
struct Part {
  std::size_t offset = 0;
  std::string_view bytes;
};

struct Signature {
  std::string_view type;
  std::array<Part, 3> parts;
};

// The first signature whose every part stands in the content names its type. Hex escapes
// stop at a string break ("\x7f" "ELF"); the "sv" literals keep their NUL bytes.
constexpr Signature kSignatures[] = {
    // Compressed streams.
    {"application/gzip", {{{0, "\x1f\x8b"sv}}}},
    {"application/x-compress", {{{0, "\x1f\x9d"sv}}}},
    {"application/x-bzip2", {{{0, "BZh"sv}}}},
    {"application/x-xz", {{{0, "\xfd" "7zXZ\0"sv}}}},
    {"application/zstd", {{{0, "\x28\xb5\x2f\xfd"sv}}}},
    {"application/x-lz4", {{{0, "\x04\x22\x4d\x18"sv}}}},
    {"application/x-lzip", {{{0, "LZIP"sv}}}},
    // Archives.
    {"application/zip", {{{0, "PK\x03\x04"sv}}}},
    {"application/zip", {{{0, "PK\x05\x06"sv}}}},
    {"application/zip", {{{0, "PK\x07\x08"sv}}}},
    {"application/x-7z-compressed", {{{0, "7z\xbc\xaf\x27\x1c"sv}}}},
    {"application/x-rar", {{{0, "Rar!\x1a\x07"sv}}}},
    {"application/vnd.debian.binary-package", {{{0, "!<arch>\ndebian-binary"sv}}}},
    {"application/x-archive", {{{0, "!<arch>\n"sv}}}},
    {"application/x-rpm", {{{0, "\xed\xab\xee\xdb"sv}}}},
    {"application/vnd.ms-cab-compressed", {{{0, "MSCF\0\0\0\0"sv}}}},
    {"application/x-cpio", {{{0, "070701"sv}}}},
    {"application/x-cpio", {{{0, "070702"sv}}}},
    {"application/x-cpio", {{{0, "070707"sv}}}},
    {"application/x-tar", {{{257, "ustar\0"sv}}}},
    {"application/x-tar", {{{257, "ustar  \0"sv}}}},
    // Images.
    {"image/png", {{{0, "\x89PNG\r\n\x1a\n"sv}}}},
    {"image/jpeg", {{{0, "\xff\xd8\xff"sv}}}},
    {"image/gif", {{{0, "GIF87a"sv}}}},
    {"image/gif", {{{0, "GIF89a"sv}}}},
    {"image/webp", {{{0, "RIFF"sv}, {8, "WEBP"sv}}}},
    {"image/bmp", {{{0, "BM"sv}, {6, "\0\0\0\0"sv}}}},
    {"image/tiff", {{{0, "II*\0"sv}}}},
    {"image/tiff", {{{0, "MM\0*"sv}}}},
    // Executables. ELF by its object type (at 16, in the byte order named at 5).
    {"application/x-object", {{{0, "\x7f" "ELF"sv}, {5, "\x01"sv}, {16, "\x01\0"sv}}}},
    {"application/x-executable", {{{0, "\x7f" "ELF"sv}, {5, "\x01"sv}, {16, "\x02\0"sv}}}},
    {"application/x-sharedlib", {{{0, "\x7f" "ELF"sv}, {5, "\x01"sv}, {16, "\x03\0"sv}}}},
    {"application/x-coredump", {{{0, "\x7f" "ELF"sv}, {5, "\x01"sv}, {16, "\x04\0"sv}}}},
    {"application/x-object", {{{0, "\x7f" "ELF"sv}, {5, "\x02"sv}, {16, "\0\x01"sv}}}},
    {"application/x-executable", {{{0, "\x7f" "ELF"sv}, {5, "\x02"sv}, {16, "\0\x02"sv}}}},
    {"application/x-sharedlib", {{{0, "\x7f" "ELF"sv}, {5, "\x02"sv}, {16, "\0\x03"sv}}}},
    {"application/x-coredump", {{{0, "\x7f" "ELF"sv}, {5, "\x02"sv}, {16, "\0\x04"sv}}}},
    {"application/vnd.microsoft.portable-executable", {{{0, "MZ"sv}}}},
    {"application/x-mach-binary", {{{0, "\xfe\xed\xfa\xce"sv}}}},
    {"application/x-mach-binary", {{{0, "\xce\xfa\xed\xfe"sv}}}},
    {"application/x-mach-binary", {{{0, "\xfe\xed\xfa\xcf"sv}}}},
    {"application/x-mach-binary", {{{0, "\xcf\xfa\xed\xfe"sv}}}},
    {"application/wasm", {{{0, "\0asm"sv}}}},
    // Disk images.
    {"application/x-qemu-disk", {{{0, "QFI\xfb"sv}}}},
    {"application/x-virtualbox-vmdk", {{{0, "KDMV"sv}}}},
    {"application/x-virtualbox-vhdx", {{{0, "vhdxfile"sv}}}},
    {"application/x-virtualbox-vhd", {{{0, "conectix"sv}}}},
    {"application/x-virtualbox-vdi", {{{64, "\x7f\x10\xda\xbe"sv}}}},
    {"application/x-iso9660-image", {{{32768, "\x01" "CD001\x01"sv}}}},
    {"application/vnd.squashfs", {{{0, "hsqs"sv}}}},
    {"application/vnd.squashfs", {{{0, "sqsh"sv}}}},
};

static_assert(std::ranges::all_of(kSignatures, [](const Signature& s) {
  return std::ranges::all_of(s.parts, [](const Part& p) {
    return p.offset + p.bytes.size() <= kLeadingBytes;
  });
}));

bool matches(const Signature& s, std::string_view leading) {
  return std::ranges::all_of(s.parts, [&](const Part& p) {
    return p.offset + p.bytes.size() <= leading.size() &&
           leading.substr(p.offset, p.bytes.size()) == p.bytes;
  });
}

// A control byte other than tab, line feed and carriage return: neither JSON nor plain text
// holds one.
bool is_binary_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 && b != '\t' && b != '\n' && b != '\r';
}

// The signature's type, for content whose leading bytes hold a binary byte: content the text
// rules would take (all of it free of such bytes) is never named by its first bytes, whatever
// they spell ("GIF89a", "MZ", "!<arch>").
std::optional<std::string_view> signature_type(std::string_view bytes) {
  const std::string_view leading = bytes.substr(0, kLeadingBytes);
  if (std::ranges::none_of(leading, is_binary_byte)) return std::nullopt;
  for (const auto& s : kSignatures) {
    if (matches(s, leading)) return s.type;
  }
  return std::nullopt;
}

bool is_json(std::string_view bytes) {
  json::Reader reader(bytes);
  return reader.skip_value() && reader.finish();
}

bool is_plain_text(std::string_view bytes) {
  if (!rt::is_valid_utf8(bytes)) return false;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t c = rt::next_scalar(bytes, pos);
    bool ok = c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126) || c >= 160;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string detect_media_type(std::string_view bytes) {
  if (auto type = signature_type(bytes)) return std::string(*type);
  if (bytes.size() >= 2 && bytes.starts_with("#!")) return "text/x-shellscript";
  if (is_json(bytes)) return "application/json";
  if (is_plain_text(bytes)) return "text/plain";
  return "application/octet-stream";
}

}  // namespace qel::app
