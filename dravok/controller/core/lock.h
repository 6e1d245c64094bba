// The controller's one lock convention: every method whose name ends in Locked takes the
// caller's lock on the controller's mutex as proof, and checks it.
#pragma once

#include <mutex>

namespace controller {

using Lock = std::unique_lock<std::mutex>;

// Aborts unless held holds mu: a Locked method called without the controller's mutex is
// a programming error that would corrupt state.
void AssertHeld(const Lock& held, const std::mutex& mu);

}  // namespace controller
