// The operator commands: each enrols with the controller's CA, makes one request to an
// operator route and prints the reply (results on standard output, notes on standard
// error). Flag values that name a resource go into the address as one encoded path
// segment each.
#pragma once

#include <span>
#include <string>

#include "base/result.h"

namespace cli {

base::Status TokenCommand(std::span<const std::string> args);
base::Status TrustCommand(std::span<const std::string> args);
base::Status InviteCommand(std::span<const std::string> args);
base::Status LimitsCommand(std::span<const std::string> args);
base::Status RevokeCommand(std::span<const std::string> args);
base::Status APIKeyCommand(std::span<const std::string> args);
base::Status AuditsCommand(std::span<const std::string> args);
base::Status CreditsCommand(std::span<const std::string> args);
base::Status PayoutsCommand(std::span<const std::string> args);
base::Status ScalingCommand(std::span<const std::string> args);
base::Status MachinesCommand(std::span<const std::string> args);
base::Status CatalogPutCommand(std::span<const std::string> args);
base::Status CatalogDeleteCommand(std::span<const std::string> args);

}  // namespace cli
