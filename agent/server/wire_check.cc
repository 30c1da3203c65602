/*
 * Walks the raw bytes of a message next to its descriptor and refuses encodings that break the
 * wire rules, without building a message object. check_wire wraps the input in a cursor and starts
 * the recursion: message() reads keys, known_field() checks declared fields and calls message()
 * again for nested ones, and skip() steps over the rest. The low-level readers advance the cursor
 * they are given and return a bare fault; at() adds the message and field name on the way out.
 */
#include "agent/server/wire_check.h"

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <string>

namespace qel::agent {
namespace {

namespace pb = google::protobuf;

// The outermost message has depth 0, and a nested message or a group adds one, so level 100 is
// still accepted and level 101 is refused. This bounds the recursion on hostile nesting.
constexpr int kNestingLimit = 100;

enum WireType : int { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kStartGroup = 3,
                      kEndGroup = 4, kFixed32 = 5 };

// `wire_type` must be 0 to 5, since it indexes the table directly; message() refuses larger values
// before a field is looked at.
std::string wire_type_text(int wire_type) {
  static constexpr const char* kNames[] = {"varint", "64-bit", "length-delimited",
                                           "start group", "end group", "32-bit"};
  return std::to_string(wire_type) + " (" + kNames[wire_type] + ")";
}

// A problem found while checking, located by the message and (when known) field.
struct Fault {
  std::string text;
};
template <class T>
using Checked = std::expected<T, Fault>;

// Invariant: pos <= end <= input_end. `end` shrinks with nesting while `input_end` stays the same,
// which lets take() tell the two kinds of overrun apart.
struct Cursor {
  const std::uint8_t* pos;
  const std::uint8_t* end;        // end of the message being read
  const std::uint8_t* input_end;  // end of the whole input

  std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }
};

class Checker {
 public:
  // Checks one message occupying the whole of `c`. On failure the error text is
  // "Msg.field: problem" followed by the enclosing fields.
  Result<void> message(const pb::Descriptor& type, Cursor c, int depth) {
    while (c.pos < c.end) {
      auto key = varint(c);
      if (!key) return at(type, nullptr, key.error());
      // With the key held to 32 bits, the field number is at most 29 bits long and fits an int.
      // Key 0x0A, for example, gives wire type 2 and field number 1.
      if (*key > 0xFFFFFFFFu) return at(type, nullptr, "invalid key value " + std::to_string(*key));
      int wire = static_cast<int>(*key & 7);
      auto number = static_cast<int>(*key >> 3);
      if (wire > 5) return at(type, nullptr, "invalid wire type value " + std::to_string(wire));
      if (number == 0) return at(type, nullptr, "invalid tag value 0");
      const pb::FieldDescriptor* field = type.FindFieldByNumber(number);
      if (field == nullptr) {
        if (wire == kEndGroup) return at(type, nullptr, "end group without a start group");
        if (auto r = skip(c, wire, number, depth); !r) return at(type, nullptr, r.error());
        continue;
      }
      // The error already names its message and field, so it is passed on without another at().
      if (auto r = known_field(*field, c, wire, depth); !r) return r;
    }
    return {};
  }

 private:
  static std::string field_name(const pb::FieldDescriptor& f) {
    // Members of a oneof are reported under the name of the oneof. real_containing_oneof() leaves
    // out the synthetic oneofs made for proto3 `optional` fields, which therefore keep their own
    // name.
    const pb::OneofDescriptor* oneof = f.real_containing_oneof();
    return oneof != nullptr ? oneof->name() : f.name();
  }

  static std::unexpected<Error> at(const pb::Descriptor& type, const pb::FieldDescriptor* f,
                                   const Fault& fault) {
    std::string where = type.name();
    if (f != nullptr) where += "." + field_name(*f);
    return fail(where + ": " + fault.text);
  }
  static std::unexpected<Error> at(const pb::Descriptor& type, const pb::FieldDescriptor* f,
                                   std::string text) {
    return at(type, f, Fault{std::move(text)});
  }

  static Checked<void> varint_ok(Cursor& c) {
    auto v = varint(c);
    if (!v) return std::unexpected(v.error());
    return {};
  }

  // Seven bits per byte, lowest group first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300. On failure the
  // cursor may already have moved, so callers must give up rather than read on.
  static Checked<std::uint64_t> varint(Cursor& c) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (c.pos >= c.end) return std::unexpected(Fault{"invalid varint"});
      std::uint8_t byte = *c.pos++;
      // The tenth byte is shifted by 63, so only its lowest bit fits into 64 bits. A set
      // continuation bit makes the byte larger than 1 as well, so an eleventh byte is never asked
      // for.
      if (i == 9 && byte > 1) return std::unexpected(Fault{"invalid varint"});
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return std::unexpected(Fault{"invalid varint"});
  }

  static Checked<void> take(Cursor& c, std::uint64_t n) {
    // The length is compared with what remains before the pointer moves, so a huge length cannot
    // carry `pos` past the end. With 3 bytes left in the message and 10 in the input, a length of
    // 5 gives "delimited length exceeded" and one of 12 "buffer underflow".
    if (n > c.remaining()) {
      bool beyond_input = n > static_cast<std::uint64_t>(c.input_end - c.pos);
      return std::unexpected(Fault{beyond_input ? "buffer underflow" : "delimited length exceeded"});
    }
    c.pos += n;
    return {};
  }

  // A length prefix and its payload; returns the payload as a cursor of its own.
  static Checked<Cursor> delimited(Cursor& c) {
    auto len = varint(c);
    if (!len) return std::unexpected(len.error());
    // The start is noted before take() moves `c` past the payload; the new position of `c` then
    // becomes the payload's end. The outer cursor is thus already at the next field, whatever the
    // caller does with the inner one.
    Cursor inner{c.pos, nullptr, c.input_end};
    if (auto r = take(c, *len); !r) return std::unexpected(r.error());
    inner.end = c.pos;
    return inner;
  }

  static Checked<void> skip(Cursor& c, int wire, int number, int depth) {
    switch (wire) {
      case kVarint: return varint_ok(c);
      case kFixed64: return take(c, 8);
      case kFixed32: return take(c, 4);
      case kLengthDelimited: {
        auto inner = delimited(c);
        if (!inner) return std::unexpected(inner.error());
        return {};
      }
      case kStartGroup: {
        if (depth + 1 > kNestingLimit) return std::unexpected(Fault{"recursion limit reached"});
        // A group has no length, so its fields are skipped one by one until an end tag with the
        // same field number. Groups inside it recurse with a greater depth and consume their own
        // end tags.
        for (;;) {
          if (c.pos >= c.end) return std::unexpected(Fault{"buffer underflow"});
          auto key = varint(c);
          if (!key) return std::unexpected(key.error());
          if (*key > 0xFFFFFFFFu) return std::unexpected(Fault{"invalid key value"});
          int inner_wire = static_cast<int>(*key & 7);
          auto inner_number = static_cast<int>(*key >> 3);
          if (inner_wire > 5) return std::unexpected(Fault{"invalid wire type value"});
          if (inner_number == 0) return std::unexpected(Fault{"invalid tag value 0"});
          if (inner_wire == kEndGroup) {
            if (inner_number != number) return std::unexpected(Fault{"unexpected end group tag"});
            return {};
          }
          if (auto r = skip(c, inner_wire, inner_number, depth + 1); !r) return r;
        }
      }
      default: return std::unexpected(Fault{"end group without a start group"});
    }
  }

  static int expected_wire_type(const pb::FieldDescriptor& f) {
    switch (f.type()) {
      case pb::FieldDescriptor::TYPE_STRING:
      case pb::FieldDescriptor::TYPE_BYTES:
      case pb::FieldDescriptor::TYPE_MESSAGE: return kLengthDelimited;
      case pb::FieldDescriptor::TYPE_GROUP: return kStartGroup;
      case pb::FieldDescriptor::TYPE_FIXED64:
      case pb::FieldDescriptor::TYPE_SFIXED64:
      case pb::FieldDescriptor::TYPE_DOUBLE: return kFixed64;
      case pb::FieldDescriptor::TYPE_FIXED32:
      case pb::FieldDescriptor::TYPE_SFIXED32:
      case pb::FieldDescriptor::TYPE_FLOAT: return kFixed32;
      // The remaining types, that is the integer kinds not listed above, bool and enum, are
      // varints.
      default: return kVarint;
    }
  }

  Result<void> known_field(const pb::FieldDescriptor& f, Cursor& c, int wire, int depth) {
    const pb::Descriptor& owner = *f.containing_type();
    int expected = expected_wire_type(f);
    // Repeated numbers may come one per key or packed behind a single length. Strings, bytes and
    // messages are left out because length-delimited is already their ordinary form.
    bool packed = f.is_repeated() && expected != kLengthDelimited && expected != kStartGroup &&
                  wire == kLengthDelimited;
    if (wire != expected && !packed) {
      return at(owner, &f, "wire type " + wire_type_text(wire) + ", expected " +
                               wire_type_text(expected));
    }
    if (packed) {
      auto inner = delimited(c);
      if (!inner) return at(owner, &f, inner.error());
      // The elements must fill the payload exactly: six bytes of packed fixed32 pass the first
      // element and fail on the second, which finds only two bytes left.
      while (inner->pos < inner->end) {
        auto r = skip(*inner, expected, f.number(), depth);
        if (!r) return at(owner, &f, r.error());
      }
      return {};
    }
    switch (expected) {
      case kLengthDelimited: {
        auto inner = delimited(c);
        if (!inner) return at(owner, &f, inner.error());
        if (f.type() == pb::FieldDescriptor::TYPE_STRING) {
          std::string_view text(reinterpret_cast<const char*>(inner->pos), inner->remaining());
          if (!is_valid_utf8(text)) return at(owner, &f, "string is not valid UTF-8");
        } else if (f.type() == pb::FieldDescriptor::TYPE_MESSAGE) {
          if (depth + 1 > kNestingLimit) return at(owner, &f, "recursion limit reached");
          auto r = message(*f.message_type(), *inner, depth + 1);
          // The innermost message has already located the fault; each enclosing level appends its
          // own place, so the text reads from the inside out.
          if (!r) return fail(r.error().message() + "; within " + owner.name() + "." + field_name(f));
        }
        return {};
      }
      default:
        if (auto r = skip(c, expected, f.number(), depth); !r) return at(owner, &f, r.error());
        return {};
    }
  }
};

}  // namespace

// Empty input is accepted, as a message with no fields set.
Result<void> check_wire(const google::protobuf::Descriptor& type, std::string_view bytes) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  Cursor c{begin, begin + bytes.size(), begin + bytes.size()};
  return Checker{}.message(type, c, 0);
}

// Decodes each sequence into a code point and checks the value afterwards. 0xE2 0x82 0xAC becomes
// 2, then 130, then 0x20AC, which is above the three-byte minimum of 0x800. 0xC0 0x80 decodes to
// 0, below the two-byte minimum of 0x80, and is refused as overlong.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // `end - p` counts the lead byte too, so a sequence needs at least extra + 1 bytes; this keeps
    // the loop below from reading past the end.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace qel::agent
