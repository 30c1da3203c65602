// Strict checking of received protocol messages. The protobuf library tolerates encodings
// that the agent must refuse (a known field with another wire type is kept as an unknown
// field, an over-long varint is accepted, strings are checked only after the fact), so every
// received message is checked here before it is parsed.
#pragma once

#include <string_view>

#include "rt/result.h"

namespace google::protobuf {
class Descriptor;
}

namespace qel::agent {

// Checks that `bytes` is an acceptable encoding of `type`:
// - keys and values are valid varints (at most ten bytes, the tenth at most 1), keys fit in
//   32 bits, wire types are 0 to 5 and field numbers are not 0;
// - every declared field carries its declared wire type (packed encodings of repeated
//   numbers are accepted), strings are valid UTF-8, nested messages are checked in turn;
// - undeclared fields are skipped by their wire type, groups included; nested messages and
//   groups share a nesting limit of 100 levels;
// - no length runs past the end of its message.
// The error names the message and field at fault, followed by the enclosing messages and
// fields, for example
//   "ResolverPool.members: wire type 0 (varint), expected 2 (length-delimited); within
//    ResolverState.pools; within ServerFrame.kind".
Result<void> check_wire(const google::protobuf::Descriptor& type, std::string_view bytes);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace qel::agent
