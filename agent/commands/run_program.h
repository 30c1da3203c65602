// Running a program to its end with the agent's own standard streams.
#pragma once

#include <string>
#include <vector>

#include "rt/result.h"

namespace qel::agent {

// Starts `program` (looked up on PATH when it holds no "/") with `args`, inheriting the
// agent's environment and standard streams (with the app library's child-process rules:
// default signal dispositions, no other descriptor), and waits for it. Returns its exit status
// (128 plus the signal number when a signal ended it), or an error when it could not be
// started or waited for. Blocks: call it from the blocking pool.
Result<int> run_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace qel::agent
