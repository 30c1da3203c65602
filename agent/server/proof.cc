/*
 * Signs a call's method path and a timestamp into metadata, and works out how far the local clock
 * is from the server's. A refusal's metadata yields the server's time, which is turned into an
 * offset that later timestamps include. The signing functions take the timestamp as given and do
 * not consult the offset themselves.
 */
#include "agent/server/proof.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>

#include "log/log.h"
#include "rt/base64url.h"

namespace qel::agent {

struct ProofSigner::State {
  SigningKey key;
  UnixClock clock;
  // Guards only the offset; the key and the clock are not changed after construction.
  mutable std::mutex mutex;
  std::int64_t offset = 0;
};

std::int64_t system_unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

ProofSigner::ProofSigner(SigningKey key, UnixClock clock)
    : state_(std::make_shared<State>(std::move(key), std::move(clock))) {}

std::int64_t ProofSigner::offset() const {
  std::lock_guard lock(state_->mutex);
  return state_->offset;
}

std::int64_t ProofSigner::now() const {
  // The clock is called before offset() takes the lock, so it never runs with the mutex held.
  const std::int64_t clock = state_->clock();
  const std::int64_t off = offset();
  std::int64_t ts = 0;
  // Only an offset near a range end (a server time near one) can carry the sum past it.
  if (__builtin_add_overflow(clock, off, &ts)) {
    return off > 0 ? std::numeric_limits<std::int64_t>::max()
                   : std::numeric_limits<std::int64_t>::min();
  }
  return ts;
}

bool ProofSigner::note_server_time(std::int64_t server_time) const {
  std::int64_t offset = 0;
  // Subtracts the raw clock, not now(), so repeated corrections replace each other instead of
  // adding up: server time 1060 against clock 1000 gives 60 each time.
  if (__builtin_sub_overflow(server_time, state_->clock(), &offset)) return false;
  {
    std::lock_guard lock(state_->mutex);
    state_->offset = offset;
  }
  QEL_WARN("qel_agent::proof", "clock skew detected; offsetting proof timestamps",
           {"offset_secs", static_cast<long long>(offset)});
  return true;
}

const SigningKey& ProofSigner::key() const { return state_->key; }

std::string proof_value(const SigningKey& key, std::string_view method_path, std::int64_t ts) {
  // The same decimal text is signed and sent: for path "/a/B" and 17 the signature covers
  // "/a/B:17" and the value starts with "17.".
  std::string stamp = std::to_string(ts);
  std::string message(method_path);
  message += ':';
  message += stamp;
  auto sig = key.sign(message);
  return stamp + "." + rt::base64url_encode(sig);
}

void insert_node_id_header(Metadata& metadata, std::string node_id) {
  metadata.set(kNodeIdHeader, std::move(node_id));
}

void insert_proof_header(Metadata& metadata, const SigningKey& key, std::string_view method_path,
                         std::int64_t ts) {
  metadata.set(kProofHeader, proof_value(key, method_path, ts));
}

void attach_proof(Metadata& metadata, std::string node_id, const SigningKey& key,
                  std::string_view method_path, std::int64_t ts) {
  insert_node_id_header(metadata, std::move(node_id));
  insert_proof_header(metadata, key, method_path, ts);
}

bool is_metadata_value(std::string_view text) {
  for (unsigned char c : text) {
    // As unsigned values, bytes from 0x80 up exceed 0x7E and are refused, as is DEL.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::optional<std::int64_t> server_time_from_status(const CallStatus& status) {
  if (status.code != StatusCode::FailedPrecondition) return std::nullopt;
  auto value = status.metadata.get(kServerTimeHeader);
  if (!value || !is_metadata_value(*value)) return std::nullopt;
  std::string_view text = *value;
  // from_chars takes a "-" but not a "+".
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // Without this, "+-5" would lose its plus and then parse as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Requiring the parse to reach the end refuses "12x"; a number too large for 64 bits sets ec.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

}  // namespace qel::agent
