// Diagnostics: the redaction of keys, codes, tokens, addresses and the user's folders,
// the log tails and the plain-text report; clearing the data folder on uninstall.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "client/app/slots.h"
#include "client/app/store.h"

namespace velmor {

// What the redaction puts in place of a secret or an address, and of a folder.
inline constexpr std::string_view kRedacted = "[已隐去]";

// Removes the folders (each also with its backslashes turned into slashes, replaced by
// "~"), account keys, recovery and invite codes, join tokens, authorization values, JSON
// web tokens, credentials written as settings or query parameters, IPv4 addresses other
// than 127.x.x.x and 0.0.0.0, and IPv6 addresses of four or more groups.
std::string redact(std::string_view text, const std::vector<std::string>& folders);

// The user's home and configuration folders, each when the system tells it.
std::vector<std::string> ownFolders();

// The last line_limit whole lines of the file's last byte_limit bytes (a first line cut
// by the byte limit is dropped), without trailing line breaks. "" on any failure.
std::string fileTail(const std::filesystem::path& path, size_t byte_limit, size_t line_limit);

// What the report is made of.
struct ReportInput {
  base::Time now;
  std::string version;
  Config config;
  bool signed_in = false;
  ShareStatus share;
  std::vector<GPU> gpus;
  bool autostart = false;
  std::filesystem::path dir;  // the data folder with client.log and node.log
  std::vector<std::string> folders;
};

// The diagnostics report, redacted.
std::string BuildReport(const ReportInput& in);

// Removes the client's own files from the data folder (names tested without following
// links; a link is removed, never what it points to). Of models/ only the downloads its
// record names go ("models/<name>"), the user's own files stay, and the folder goes
// ("models") once empty. Returns the removed and the failed names.
struct Cleared {
  std::vector<std::string> removed, failed;
};
Cleared clearFolder(const std::filesystem::path& dir);

}  // namespace velmor
