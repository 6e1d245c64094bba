// Placement hooks the controller core calls. The defaults here are minimal: the
// scheduler replaces them.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dravok/wire/catalog.h"
#include "dravok/wire/descriptor.h"

namespace controller {

// Offers of a placement: node ID and the assignment it would get.
using Offers = std::vector<std::pair<std::string, wire::Assignment>>;

// The first live node by ID that is not busy and has an "ok" backend with a benchmark
// and, with devices, enough free device memory for the model (without devices only
// when the model may run on a CPU). One whole replica or nothing.
Offers defaultPlace(const std::map<std::string, wire::Descriptor>& live, const std::set<std::string>& busy,
                    const wire::CatalogModel& model);

// The assignment of a whole replica of the model on the given engine.
wire::Assignment wholeReplica(const wire::CatalogModel& model, const std::string& engine, bool gpu);

}  // namespace controller
