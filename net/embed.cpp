/*
 * Looks up built-in files by name and writes them as HTTP responses. The overload taking a table
 * finds the file or answers 404, then hands over to the overload taking a file. That one has
 * ParseRange sort the Range header into whole, part or unsatisfiable, and sets headers, status and
 * body in that order. The body is a view into the file's data, not a copy.
 */
#include "net/embed.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/strings.h"

namespace net {

const EmbeddedFile* EmbeddedFiles::Find(std::string_view name) const {
  // Binary search, so files_ must be in byte order of name. A miss lands on the next larger name
  // or the end: "sub" lands on "sub/style.css", hence the second compare.
  auto it = std::lower_bound(files_.begin(), files_.end(), name,
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  if (it == files_.end() || it->name != name) return nullptr;
  return &*it;
}

std::string_view ContentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a directory: "dir.js/file" has its dot at 3 and its
  // slash at 6, so no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext = base::ToLower(name.substr(dot));
    for (const auto& [e, t] : kTypes)
      if (e == ext) return t;
  }
  return "application/octet-stream";
}

namespace {

std::optional<uint64_t> Number(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits that fit 64 bits; "5x", "-5" and an overflowing number give
  // nullopt, which ParseRange treats as malformed.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Range {
  enum { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  // Both ends are inclusive and count only for kPart: 2 to 4 is 3 bytes.
  uint64_t first = 0, last = 0;
};

// One "bytes=" range against a body of size bytes; anything else serves the whole body.
Range ParseRange(std::string_view header, uint64_t size) {
  Range r;
  header = base::TrimSpace(header);
  if (!header.starts_with("bytes=")) return r;
  std::string_view spec = base::TrimSpace(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return r;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return r;
  std::string_view a = base::TrimSpace(spec.substr(0, dash)), b = base::TrimSpace(spec.substr(dash + 1));
  if (a.empty()) {  // the last n bytes
    auto n = Number(b);
    if (!n) return r;
    if (*n == 0 || size == 0) return {Range::kUnsatisfiable};
    // Asking for more than there is means all of it: "-20" on 10 bytes gives len 10, so 0 to 9.
    uint64_t len = std::min(*n, size);
    return {Range::kPart, size - len, size - 1};
  }
  auto first = Number(a);
  if (!first) return r;
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = Number(b);
    // Compared before the clamp to the size, so "20-15" on 10 bytes is malformed and gets the
    // whole file, not a 416.
    if (!l || *l < *first) return r;
    last = std::min(*l, last);
  }
  // Also catches an empty file, where last is 0 only to keep size - 1 from wrapping.
  if (*first >= size) return {Range::kUnsatisfiable};
  return {Range::kPart, *first, last};
}

}  // namespace

void ServeEmbedded(const Request& req, ResponseWriter& w, const EmbeddedFile& file) {
  const uint64_t size = file.data.size();
  w.header().Set("Accept-Ranges", "bytes");
  Range r;
  if (req.headers.Has("Range")) r = ParseRange(req.headers.Get("Range"), size);
  if (r.kind == Range::kUnsatisfiable) {
    w.header().Set("Content-Range", base::StrCat("bytes */", size));
    WriteError(w, 416, "invalid range: failed to overlap");
    return;
  }
  w.header().Set("Content-Type", ContentTypeFor(file.name));
  std::string_view body = file.data;
  int status = 200;
  if (r.kind == Range::kPart) {
    body = body.substr(r.first, r.last - r.first + 1);
    status = 206;
    w.header().Set("Content-Range", base::StrCat("bytes ", r.first, "-", r.last, "/", size));
  }
  // Taken from the body even for HEAD, which reports the length GET would send.
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (req.method != "HEAD") w.Write(body);
}

void ServeEmbedded(const Request& req, ResponseWriter& w, const EmbeddedFiles& files, std::string_view name) {
  const EmbeddedFile* f = files.Find(name);
  if (!f) {
    WriteError(w, 404, "404 page not found");
    return;
  }
  ServeEmbedded(req, w, *f);
}

}  // namespace net
