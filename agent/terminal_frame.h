// The upstream frames of terminal sessions, as the channel's outbound queue carries them until
// they are encoded as the channel's client frames (TermOpened, TermOutput, TermExit, TermError).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace qel::agent {

struct TermOpenedFrame {
  std::string session_id;  // sent with ok true and no data
};
struct TermOutputFrame {
  std::string session_id;
  std::string data;  // raw bytes
};
struct TermExitFrame {
  std::string session_id;
  std::int32_t code = -1;
  std::string message;
};
struct TermErrorFrame {
  std::string session_id;
  std::string message;
};

using TerminalFrame = std::variant<TermOpenedFrame, TermOutputFrame, TermExitFrame, TermErrorFrame>;

}  // namespace qel::agent
