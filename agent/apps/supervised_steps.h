// The app supervisor as the converge pass's and loop's steps: the running apps, their
// install, start, exit sweep and stop.
#pragma once

#include <memory>

#include "agent/apps/converge_loop.h"
#include "agent/apps/converge_pass.h"

namespace qel::agent {

// Steps over the app supervisor, for the apps of one converge loop.
std::shared_ptr<AppSteps> make_supervised_steps(const ConvergeInputs& inputs);

// The ConvergeApps of a converge loop: passes with the app supervisor's steps.
std::shared_ptr<ConvergeApps> make_converge_apps(const ConvergeInputs& inputs);

}  // namespace qel::agent
