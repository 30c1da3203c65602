/*
 * Hands byte strings to detect_media_type and compares the answer with the expected type, from
 * compressed streams and disk images to plain text. Small helpers make the inputs: tool_output
 * runs a real program and keeps what it prints, while elf, ar_member and at lay out just the
 * header bytes a row needs. The rows sit in one table that is filled before the loop starts, so
 * the tools run while the table is being built. Several rows come in pairs, a binary and a text
 * that begin alike, because a matching prefix alone does not settle the type.
 */
#include "app/recipe/media_type.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace qel::app {
namespace {

using namespace std::string_literals;

// What a tool prints for one small text file.
std::string tool_output(std::vector<std::string> argv, std::string input = "hello hello hello\n") {
  test::ProcessOptions options;
  options.stdin_data = std::move(input);
  auto r = test::run_process(argv, options);
  // A failing tool is recorded but does not stop the test, since gtest's ASSERT macros need a
  // function that returns void. The row then goes on with whatever the tool printed.
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return r.out;
}

// `bytes` at `offset`, after zero bytes.
std::string at(std::size_t offset, const std::string& bytes) {
  // The ISO row asks for 32768 zero bytes, sixteen sectors of 2048, so that its marker lands where
  // ISO 9660 puts the first volume descriptor.
  return std::string(offset, '\0') + bytes;
}

// ELF identification and object type: 64-bit, little- or big-endian.
std::string elf(bool little, unsigned type) {
  // The literal is split after \x7f because a hex escape swallows the hex digits that follow it,
  // and E is one. Magic and class make 5 bytes; byte order, version and nine zeros bring that to
  // the 16 bytes of an ELF identification.
  std::string out = "\x7f" "ELF\x02"s + (little ? '\x01' : '\x02') + "\x01"s + std::string(9, '\0');
  // The type takes two bytes in the file's own order: type 2 is 02 00 when little and 00 02 when
  // big. It has to fit in one byte, as the other is fixed at zero.
  out += little ? std::string{static_cast<char>(type), '\0'} : std::string{'\0', static_cast<char>(type)};
  // Six more bytes bring the result to 24, the size given to ar_member for a.o/ below, so the two
  // change together.
  return out + "\x3e\0\x01\0\0\0"s;
}

// An ar member header (60 bytes) for `size` bytes named `name`.
std::string ar_member(std::string name, std::size_t size) {
  name.resize(16, ' ');
  std::string size_text = std::to_string(size);
  size_text.resize(10, ' ');
  // The widths add up to 60: 16 for the name, 32 for the four fixed fields, 10 for the size and 2
  // for the end mark. The ar format starts members at even offsets and no padding is added here,
  // so bodies need an even size; those in use are 6, 24, 4 and 12.
  return name + "0           0     0     644     " + size_text + "`\n";
}

TEST(MediaType, SignaturesThenTextRules) {
  test::TempDir dir;
  // Has to exist before the table below, whose tar rows read it. The unnamed stream is destroyed
  // at the end of this statement, which flushes and closes the file.
  std::ofstream(dir / "notes.txt") << "hello\n";
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89"s;
  const std::string qcow2 = "QFI\xfb\0\0\0\x03\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x10\0\0\0\0\x40\0\0\0"s;
  // Shares its first ten bytes with the row "BZh91AY&SY\n", which is expected to be text; the
  // bytes after them make the difference.
  const std::string bzip2 =
      "BZh91AY&SY\xc1\xc0\x80\xe2\0\0\x01\x41\0\0\x10\x02\x44\xa0\0\x30\xcd\0\xc3\x46\x29\x97"
      "\x17\x72\x45\x38\x50\x90\xc1\xc0\x80\xe2"s;
  // Printable from start to end, so it counts as text although it has the same ar magic as the
  // next two archives.
  const std::string text_ar = "!<arch>\n" + ar_member("notes.txt/", 6) + "hello\n";
  const std::string object_ar = "!<arch>\n" + ar_member("a.o/", 24) + elf(true, 1);
  const std::string deb = "!<arch>\n" + ar_member("debian-binary", 4) + "2.0\n" +
                          ar_member("control.tar.xz", 12) + "\xfd" "7zXZ\0\0\x04\xe6\xd6\xb4\x46"s;
  // The caption line is 40 bytes long, so 24 zeros put the bytes 7f 10 da be at offset 64.
  const std::string vdi =
      "<<< Oracle VM VirtualBox Disk Image >>>\n"s + std::string(24, '\0') + "\x7f\x10\xda\xbe\x01\0\x01\0"s;
  // Literals with a NUL inside carry the s suffix, because a conversion from a plain char pointer
  // would stop at the first NUL and cut the sample short.
  const struct {
    std::string name;
    std::string bytes;
    std::string type;
  } cases[] = {
      // Compressed streams.
      {"gzip", tool_output({"gzip", "-c"}), "application/gzip"},
      {"zstd", tool_output({"zstd", "-q", "-c"}), "application/zstd"},
      {"bzip2", bzip2, "application/x-bzip2"},
      {"xz", "\xfd" "7zXZ\0\0\x04\xe6\xd6\xb4\x46\x02\0\x21\x01"s, "application/x-xz"},
      {"lz4", "\x04\x22\x4d\x18\x64\x40\xa7\x06\0\0\x80hello\n\0\0\0\0"s, "application/x-lz4"},
      {"lzip", "LZIP\x01\x0c\0\x34"s, "application/x-lzip"},
      {"compress", "\x1f\x9d\x90hello"s, "application/x-compress"},
      // Archives.
      {"GNU tar", tool_output({"tar", "-cf", "-", "-C", dir.path().string(), "notes.txt"}),
       "application/x-tar"},
      {"POSIX tar",
       tool_output({"tar", "--format=ustar", "-cf", "-", "-C", dir.path().string(), "notes.txt"}),
       "application/x-tar"},
      {"zip", "PK\x03\x04\x0a\0\0\0\0\0\xaa\x4b\x91\x5d"s, "application/zip"},
      {"empty zip", "PK\x05\x06"s + std::string(18, '\0'), "application/zip"},
      {"7z", "7z\xbc\xaf\x27\x1c\0\x04"s, "application/x-7z-compressed"},
      {"rar 5", "Rar!\x1a\x07\x01\0"s, "application/x-rar"},
      {"ar of objects", object_ar, "application/x-archive"},
      {"deb", deb, "application/vnd.debian.binary-package"},
      {"rpm", "\xed\xab\xee\xdb\x03\0\0\0\0\x01"s, "application/x-rpm"},
      {"cab", "MSCF\0\0\0\0\x2c\0\0\0"s, "application/vnd.ms-cab-compressed"},
      {"cpio", "070701" + std::string(104, '0') + "notes.txt\0\0"s, "application/x-cpio"},
      // Images.
      {"png", png, "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0\0\x10JFIF\0\x01"s, "image/jpeg"},
      {"gif", "GIF89a\x01\0\x01\0\x80\0\0"s, "image/gif"},
      {"webp", "RIFF\x1a\0\0\0WEBPVP8 "s, "image/webp"},
      {"bmp", "BM\x46\0\0\0\0\0\0\0\x36\0\0\0"s, "image/bmp"},
      {"tiff", "II*\0\x08\0\0\0"s, "image/tiff"},
      // Executables.
      {"ELF executable", elf(true, 2), "application/x-executable"},
      {"ELF shared object", elf(true, 3), "application/x-sharedlib"},
      {"big-endian ELF object", elf(false, 1), "application/x-object"},
      {"ELF core", elf(true, 4), "application/x-coredump"},
      {"ELF of another type", elf(true, 0xfe), "application/octet-stream"},
      {"PE", "MZ\x90\0\x03\0\0\0\x04\0\0\0\xff\xff\0\0"s,
       "application/vnd.microsoft.portable-executable"},
      {"Mach-O", "\xcf\xfa\xed\xfe\x07\0\0\x01"s, "application/x-mach-binary"},
      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
      // Disk images.
      {"qcow2", qcow2, "application/x-qemu-disk"},
      {"vmdk", "KDMV\x01\0\0\0\x03\0\0\0"s, "application/x-virtualbox-vmdk"},
      {"vhdx", "vhdxfile\0\0\0\0"s, "application/x-virtualbox-vhdx"},
      {"vhd", "conectix\0\0\0\x02\0\x01\0\0"s, "application/x-virtualbox-vhd"},
      {"vdi", vdi, "application/x-virtualbox-vdi"},
      {"iso 9660", at(32768, "\x01" "CD001\x01\0"s), "application/x-iso9660-image"},
      {"squashfs", "hsqs\x05\0\0\0"s, "application/vnd.squashfs"},
      // Text, however it begins, is left to the text rules.
      {"svg",
       "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" "
       "height=\"1\"></svg>\n",
       "text/plain"},
      {"PostScript", "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 10 10\nshowpage\n%%EOF\n", "text/plain"},
      {"html", "<!DOCTYPE html>\n<html><body>hi</body></html>\n", "text/plain"},
      {"text spelling a GIF header", "GIF89a is an image format\n", "text/plain"},
      {"text spelling a bzip2 header", "BZh91AY&SY\n", "text/plain"},
      {"text spelling MZ", "MZ: a monogram\n", "text/plain"},
      {"ar of text members", text_ar, "text/plain"},
      {"text spelling a disk header", "conectix: notes on a disk\n", "text/plain"},
      {"shebang", "#!/bin/sh\necho hi\n", "text/x-shellscript"},
      {"python shebang", "#!/usr/bin/env python3\nprint(1)\n", "text/x-shellscript"},
      {"shebang before a payload", "#!/bin/sh\nexit 0\n\x1f\x8b\x08\0"s, "text/x-shellscript"},
      {"json", "[1, 2]", "application/json"},
      {"plain text", "hello world\n", "text/plain"},
      {"empty", "", "text/plain"},
      // Neither a whole signature nor text.
      {"half a gzip header", "\x1f", "application/octet-stream"},
      {"half a zip header", "PK\x03", "application/octet-stream"},
      {"text with a NUL", "ab\0cd"s, "application/octet-stream"},
      {"Latin-1 text", "caf\xe9\n", "application/octet-stream"},
      {"non-ASCII UTF-8", "caf\xc3\xa9\n", "text/plain"},
      {"C1 control", "a\xc2\x85z", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_media_type(c.bytes), c.type);
  }
}

}  // namespace
}  // namespace qel::app
