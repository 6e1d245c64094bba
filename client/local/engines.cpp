/*
 * Puts NoLocalInference in place of a null rest, so calls forwarded to it need no null check.
 */
#include "client/local/engines.h"

namespace velmor {

LocalEngines::LocalEngines(std::shared_ptr<LocalRunner> runner, std::shared_ptr<LocalASR> asr,
                           std::shared_ptr<LocalInference> rest)
    : runner_(std::move(runner)),
      asr_(std::move(asr)),
      rest_(rest ? std::move(rest) : std::make_shared<NoLocalInference>()) {}

}  // namespace velmor
