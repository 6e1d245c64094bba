// Files built into the program (see dv_embed_files in cmake/Embed.cmake) and serving
// them over HTTP: type from the name's extension, HEAD, and single byte ranges.
#pragma once

#include <span>
#include <string_view>

#include "net/request.h"
#include "net/writer.h"

namespace net {

struct EmbeddedFile {
  std::string_view name;  // relative path with "/" separators: "chat/app.js"
  std::string_view data;
};

// A table of files sorted by name (as dv_embed_files makes it).
class EmbeddedFiles {
 public:
  constexpr EmbeddedFiles() = default;
  constexpr explicit EmbeddedFiles(std::span<const EmbeddedFile> files) : files_(files) {}
  // The file of that exact name, or nullptr.
  const EmbeddedFile* Find(std::string_view name) const;
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

// "text/javascript; charset=utf-8" for "app.js"; "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view name);

// Answers GET or HEAD with the file: Content-Type from the name, Accept-Ranges, and for
// one satisfiable "Range: bytes=..." a 206 with Content-Range; a range beyond the end is
// 416. Several ranges or a malformed header get the whole file.
void ServeEmbedded(const Request& req, ResponseWriter& w, const EmbeddedFile& file);
// The same for the named file of the table; 404 "404 page not found" when absent.
void ServeEmbedded(const Request& req, ResponseWriter& w, const EmbeddedFiles& files, std::string_view name);

}  // namespace net
