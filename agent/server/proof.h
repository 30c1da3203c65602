// The request proof: an Ed25519 signature over a call's method path and a timestamp, sent as
// call metadata, and the process-wide proof clock that the server can correct when it finds
// the node's clock skewed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/node/signing_key.h"
#include "agent/server/call_status.h"
#include "agent/server/metadata.h"

namespace qel::agent {

inline constexpr std::string_view kNodeIdHeader = "x-qel-node-id";
inline constexpr std::string_view kProofHeader = "X-QEL-Proof";
inline constexpr std::string_view kServerTimeHeader = "X-QEL-Server-Time";

// Unix seconds of the system clock, fraction dropped.
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_seconds();

// The node's signing key and the proof clock offset. Copies share both: one offset per
// process, corrected by any copy and seen by all. Thread-safe; the offset's lock is held only
// to read or write the value.
class ProofSigner {
 public:
  explicit ProofSigner(SigningKey key, UnixClock clock = system_unix_seconds);

  // The proof timestamp: the clock's Unix seconds plus the offset, held at the ends of the
  // signed 64-bit range rather than wrapped.
  std::int64_t now() const;
  std::int64_t offset() const;
  // Sets the offset to `server_time` minus the uncorrected clock (replacing the old offset)
  // and logs the correction. A server time so far from the clock that the offset does not fit
  // in 64 bits is treated as an unreadable one: false, and nothing changes.
  bool note_server_time(std::int64_t server_time) const;

  const SigningKey& key() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The "X-QEL-Proof" value: `ts` in decimal, ".", then the base64url signature over
// "<method path>:<ts>".
std::string proof_value(const SigningKey& key, std::string_view method_path, std::int64_t ts);

// Each sets its key, replacing any value already held under it.
void insert_node_id_header(Metadata& metadata, std::string node_id);
void insert_proof_header(Metadata& metadata, const SigningKey& key, std::string_view method_path,
                         std::int64_t ts);
void attach_proof(Metadata& metadata, std::string node_id, const SigningKey& key,
                  std::string_view method_path, std::int64_t ts);

// The server's clock from a refusal: only for FAILED_PRECONDITION, the first
// "X-QEL-Server-Time" value as a signed 64-bit decimal (optional sign, digits, nothing else).
std::optional<std::int64_t> server_time_from_status(const CallStatus& status);

// True when `text` can be sent as a metadata value (visible ASCII, space and tab).
bool is_metadata_value(std::string_view text);

}  // namespace qel::agent
