// The catalog rules for stable-diffusion.cpp entries, shared by the controller's
// catalog checks and the node's image engine.
#pragma once

#include "base/result.h"
#include "dravok/wire/catalog.h"

namespace wire {

// Entries of another kind pass. An "sdcpp" entry must be plain (not sealed), name its
// file and digest, use a known mode and frame rule, give a video model its decoder and
// text encoder, and describe every auxiliary file fully with a role of AuxRoleFlags.
base::Status validateSDModel(const CatalogModel& m);

}  // namespace wire
