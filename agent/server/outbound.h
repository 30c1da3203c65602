// The sending side of a channel's outbound queue, named without the protocol's headers.
#pragma once

#include "rt/queue.h"

namespace qel::agent {

namespace v1 {
class ClientFrame;
}

using OutboundSender = rt::QueueSender<v1::ClientFrame>;

}  // namespace qel::agent
