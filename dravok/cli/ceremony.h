// The offline key ceremonies: the root CA whose key exists only as Shamir shares, the
// controller's intermediate CA issued from a quorum of those shares, and the master key
// (under which model data keys are wrapped), likewise written only as shares.
//
// Share files hold one line, "<index>-<hex>" and a line feed, mode 0600. A ceremony
// never writes over an existing share file: it checks every file it would make first,
// and removes what it made when a later write fails, so the keepers' shares of a live
// key cannot be replaced by a second run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cli {

// Wipes the share texts it watches when it goes out of scope.
class ShareWiper {
 public:
  explicit ShareWiper(std::vector<std::string>& shares) : shares_(shares) {}
  ~ShareWiper();
  ShareWiper(const ShareWiper&) = delete;
  ShareWiper& operator=(const ShareWiper&) = delete;

 private:
  std::vector<std::string>& shares_;
};

// A file a ceremony makes; its content (a key share) is wiped when it goes.
struct CeremonyFile {
  CeremonyFile(std::filesystem::path p, std::string d, mode_t m);
  CeremonyFile(CeremonyFile&&) = default;
  ~CeremonyFile();
  std::filesystem::path path;
  std::string data;
  mode_t mode;
};

// Creates every file (in dir, made with its missing parents) or none: a file that
// exists already, even as a dangling link, refuses the whole set with "<path>: file
// exists" before anything is written; when a write fails, the files made so far are
// removed again, since the key they belong to is gone and they could never be completed.
base::Status CreateAllOrNone(const std::filesystem::path& dir, const std::vector<CeremonyFile>& files);

// Reads the share files named in a comma-separated list (blank items skipped, names and
// contents trimmed) and returns their texts in list order. The caller wipes them.
base::Result<std::vector<std::string>> readShares(std::string_view list);

// dravok root-init [-shares 5] [-threshold 3] [-out root] [-ttl 87600h]
base::Status RootInitCommand(std::span<const std::string> args);
// dravok intermediate [-root root.pem] -root-shares a,b,c -out TLSDIR [-ttl 720h]
base::Status IntermediateCommand(std::span<const std::string> args);
// dravok kek-init [-shares 5] [-threshold 3] [-out kek-shares]
base::Status KekInitCommand(std::span<const std::string> args);

}  // namespace cli
