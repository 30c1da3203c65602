// The agent tests' precompiled header: the tests' one and the generated protocol header.
#pragma once
#include "cmake/pch_test.h"
#include "proto/agent.pb.h"
