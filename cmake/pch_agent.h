// The agent library's precompiled header: the common one and the generated protocol header,
// which a dozen of its files include and which costs about 1.7 s to parse each time.
#pragma once
#include "cmake/pch.h"
#include "proto/agent.pb.h"
