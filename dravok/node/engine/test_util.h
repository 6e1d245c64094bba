// Helpers of the engine tests: the shared scratch folder, bounded wait and free port.
#pragma once

#include "testing/kit/scratch.h"

namespace node::enginetest {

using testkit::eventually;
using testkit::freePort;
using testkit::Scratch;

}  // namespace node::enginetest
