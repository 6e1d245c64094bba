/*
 * Builds the record once, on first use, putting the build's release keys into it.
 */
#include "client/common/defaults.h"

#ifndef VELMOR_RELEASE_KEYS
#define VELMOR_RELEASE_KEYS ""
#endif

namespace velmor {

const Defaults& BuiltInDefaults() {
  static const Defaults d = [] {
    Defaults v;
    v.release_keys = VELMOR_RELEASE_KEYS;
    return v;
  }();
  return d;
}

}  // namespace velmor
