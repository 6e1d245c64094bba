// nginx as the reference reverse proxy of the benchmarks: the configuration of a foreground
// nginx with its files in one folder, kept-alive connections both ways and no buffering of
// replies, proxying every path to one upstream.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace bench {

// The nginx program (Debian's, else the first on PATH), or "" when it is not installed
// (scripts/setup.sh bench installs it).
inline std::string NginxProgram() {
  if (::access("/usr/sbin/nginx", X_OK) == 0) return "/usr/sbin/nginx";
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/nginx";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Writes dir/nginx.conf: `workers` worker processes listening on 127.0.0.1:port and
// proxying to upstream ("host:port"); extra_servers is more http-level configuration
// (other server blocks). Returns the file's path.
inline std::filesystem::path WriteNginxProxyConf(const std::filesystem::path& dir, int workers, int port,
                                                 const std::string& upstream, const std::string& extra_servers = "") {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const fs::path conf = dir / "nginx.conf";
  std::ofstream(conf)
      << (::getuid() == 0 ? "user root;\n" : "") << "worker_processes " << workers << ";\ndaemon off;\npid "
      << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "error.log").string()
      << " warn;\nevents { worker_connections 16384; }\nhttp {\n  access_log off;\n  client_body_temp_path "
      << (dir / "body").string() << ";\n  proxy_temp_path " << (dir / "proxy").string() << ";\n  fastcgi_temp_path "
      << (dir / "fcgi").string() << ";\n  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n  scgi_temp_path "
      << (dir / "scgi").string() << ";\n  keepalive_requests 100000000;\n  upstream engine { server " << upstream
      << "; keepalive 64; keepalive_requests 100000000; }\n  server {\n    listen 127.0.0.1:" << port
      << ";\n    location / {\n      proxy_pass http://engine;\n      proxy_http_version 1.1;\n"
         "      proxy_set_header Connection \"\";\n      proxy_buffering off;\n    }\n  }\n"
      << extra_servers << "}\n";
  return conf;
}

}  // namespace bench
