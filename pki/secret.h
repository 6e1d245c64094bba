// Secret values given on the command line: a literal, "@file" or "env:NAME".
// The flag set does the work; pki offers the names its callers use.
#pragma once

#include "base/flags.h"
#include "base/secret.h"

namespace pki {

// Declares a text flag whose value is resolved as it is set and never printed.
using base::SecretVar;
// Resolves "@file" (content, trimmed), "env:NAME" (value, trimmed) or a literal.
using base::ResolveSecret;

}  // namespace pki
