/*
 * Keeps a process-wide table of receipt submitters keyed by spool path and hands callers that name
 * the same path one started object. Lookup, creation and the address check share one mutex, while
 * release empties the table under it. The key is the path text as given, so two spellings of one
 * file make two entries.
 */
#include "dravok/node/meter/submitters.h"

#include <map>
#include <mutex>
#include <set>

#include "base/log.h"

namespace node {

namespace {

struct Shared {
  std::shared_ptr<receipt::Submitter> sub;
  std::set<std::string> warned;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Shared> by_path;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<receipt::Submitter> makeSubmitter(const std::string& spool_path, const std::string& url,
                                                  const receipt::PostFunc& post) {
  auto s = std::make_shared<receipt::Submitter>();
  s->Client = post;
  s->URL = url;
  s->SpoolPath = spool_path;
  s->init();
  return s;
}

}  // namespace

std::shared_ptr<receipt::Submitter> sharedSubmitter(const std::string& spool_path, const std::string& url,
                                                    const receipt::PostFunc& post) {
  if (spool_path.empty()) return makeSubmitter(spool_path, url, post);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto [it, fresh] = r.by_path.try_emplace(spool_path);
  Shared& s = it->second;
  if (fresh) {
    // Opening the spool reads what a previous run left; the lock keeps a second proxy of
    // this path from opening it at the same time.
    s.sub = makeSubmitter(spool_path, url, post);
    return s.sub;
  }
  // The set insert succeeds only for an address not seen before: with A kept, calls naming B, B
  // and C log two warnings.
  if (url != s.sub->URL && s.warned.insert(url).second)
    base::log::Warn("receipt ledger differs from the one this spool delivers to; keeping the first",
               {{"ledger", url}, {"kept", s.sub->URL}, {"spool", spool_path}});
  return s.sub;
}

void releaseSubmitters() {
  // Declared outside the locked block so the table's references drop after the mutex is free.
  std::map<std::string, Shared> gone;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    gone.swap(r.by_path);
  }
}

}  // namespace node
