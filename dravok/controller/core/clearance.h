// Data classes, country codes and territory exclusions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dravok/wire/catalog.h"

namespace controller {

// Data classes in rank order; -1 for a text that is none of them.
int classRank(std::string_view data_class);

// The country as two capitals: trimmed, upper-cased, "UK" as "GB".
std::string normCountry(std::string_view country);
// Whether a node in that country must not hold a model with these exclusions.
bool territoryExcluded(std::string_view country, const std::vector<std::string>& excluded);
// The first excluded territory of the catalog that is neither two letters nor "EU".
base::Status validateTerritories(const std::vector<wire::CatalogModel>& catalog);

}  // namespace controller
