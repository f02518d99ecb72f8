#include "pkg/webui/static_files.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "pkg/utils/random.h"
#include "pkg/webui/byte_ranges.h"

namespace cv::webui {
namespace {

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};

constexpr TypeByExtension kContentTypes[] = {
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A redirect to target (relative to the request's path), keeping the query.
void Redirect(const api::Request& req, std::string target, api::Response& res) {
  if (!req.query.empty()) target += "?" + req.query;
  res.status = 301;
  res.headers.Set("Location", std::move(target));
}

// The whole of a list-valued condition header is "*".
bool IsAny(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return value == "*";
}

}  // namespace

std::string_view ContentTypeOf(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view extension = name.substr(dot);
    for (const TypeByExtension& entry : kContentTypes) {
      if (EqualsNoCase(entry.extension, extension)) return entry.type;
    }
  }
  return "application/octet-stream";
}

void WritePlainError(api::Response& res, int status, std::string_view text) {
  res.status = status;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body = fmt::format("{}\n", text);
}

void StaticFiles::Serve(const api::Request& req, api::Response& res) const {
  const std::string_view path = req.path;
  if (path.ends_with("/index.html")) return Redirect(req, "./", res);
  std::string_view name = path.substr(path.starts_with('/') ? 1 : 0);
  if (name.empty()) name = ".";
  const bool trailing_slash = name.ends_with('/');
  if (trailing_slash) name.remove_suffix(1);
  const FileTree::Entry entry = tree_.Open(name.empty() ? "." : name);
  switch (entry.kind) {
    case FileTree::Kind::kFolder:
      // Folders are never listed.
      if (trailing_slash) return WritePlainError(res, 404, "404 page not found");
      return Redirect(req, std::string(name.substr(name.rfind('/') + 1)) + "/", res);
    case FileTree::Kind::kFile:
      if (trailing_slash) return WritePlainError(res, 404, "404 page not found");
      return ServeContent(req, name, entry.bytes, res);
    case FileTree::Kind::kNone:
      return WritePlainError(res, 404, "404 page not found");
  }
}

void StaticFiles::ServeContent(const api::Request& req, std::string_view name,
                               std::string_view content, api::Response& res) const {
  // Without an entity tag only "*" matches, and without a modification time the date
  // conditions and "If-Range" never hold.
  if (req.headers.Has("If-Match") && !IsAny(req.headers.Get("If-Match"))) {
    res.status = 412;
    return;
  }
  if (req.headers.Has("If-None-Match") && IsAny(req.headers.Get("If-None-Match"))) {
    res.status = 304;
    return;
  }
  const std::string_view type = ContentTypeOf(name);
  const std::string_view range = req.headers.Has("If-Range") ? "" : req.headers.Get("Range");
  base::Result<std::vector<ByteRange>> ranges = ParseByteRanges(range, content.size());
  if (!ranges.ok()) {
    if (ranges.error().Message() == kNoOverlap) {
      res.headers.Set("Content-Range", fmt::format("bytes */{}", content.size()));
    }
    return WritePlainError(res, 416, ranges.error().Message());
  }
  std::uint64_t total = 0;
  for (const ByteRange& r : *ranges) total += r.length;
  // Ranges adding up to more than the content are not worth serving part by part.
  if (total > content.size()) ranges->clear();

  res.headers.Set("Accept-Ranges", "bytes");
  if (ranges->empty()) {
    res.status = 200;
    res.headers.Set("Content-Type", std::string(type));
    res.body = std::string(content);
  } else if (ranges->size() == 1) {
    const ByteRange& r = ranges->front();
    res.status = 206;
    res.headers.Set("Content-Type", std::string(type));
    res.headers.Set("Content-Range", r.ContentRange(content.size()));
    res.body = std::string(content.substr(r.start, r.length));
  } else {
    const std::string boundary = utils::RandomOpaque(30);
    res.status = 206;
    res.headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    std::string body;
    for (const ByteRange& r : *ranges) {
      body +=
          fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                      body.empty() ? "" : "\r\n", boundary, r.ContentRange(content.size()), type);
      body.append(content.substr(r.start, r.length));
    }
    body += fmt::format("\r\n--{}--\r\n", boundary);
    res.body = std::move(body);
  }
}

}  // namespace cv::webui
