// One receipt submitter per spool file for the whole process. Successive proxies (one
// per assignment) write the same spool: two submitters on one file would each compact
// it over the other's entries and lose or repeat receipts, so every proxy of a path gets
// the submitter that the first one made and started.
#pragma once

#include <memory>
#include <string>

#include "receipt/submitter.h"

namespace node {

// The started submitter for spool_path. The first call for a path makes it with url and
// post; a later call naming another address logs one warning per address and returns the
// same submitter. An empty path (no spool) gets a submitter of its own every time.
std::shared_ptr<receipt::Submitter> sharedSubmitter(const std::string& spool_path, const std::string& url,
                                                    const receipt::PostFunc& post);

// Forgets every shared submitter; each stops once its last user lets it go. Lets tests
// stand for a restart of the process.
void releaseSubmitters();

}  // namespace node
