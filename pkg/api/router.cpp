#include "pkg/api/router.h"

#include <map>
#include <optional>
#include <utility>

#include "base/mutex.h"

namespace cv::api {

struct Router::Entry {
  std::string method;  // empty: every method
  // Pattern segments; "{name}" is a variable. Unused for prefix entries.
  std::vector<std::string> segments;
  std::optional<std::string> prefix;  // set for sub-routers and prefix handlers
  Handler handler;
  RouteKind kind = RouteKind::kPlain;
  RunsOn runs_on = RunsOn::kExecutor;
  const Router* sub = nullptr;
};

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool IsVariable(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// On a match fills vars with the decoded variables.
bool MatchSegments(const std::vector<std::string>& pattern, std::string_view path,
                   std::map<std::string, std::string>& vars) {
  std::vector<std::string_view> parts = SplitPath(path);
  if (parts.size() != pattern.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& want = pattern[i];
    if (!IsVariable(want)) {
      if (parts[i] != want) return false;
      continue;
    }
    std::string decoded;
    if (parts[i].empty() || !PercentDecode(parts[i], decoded)) return false;
    found[want.substr(1, want.size() - 2)] = std::move(decoded);
  }
  vars = std::move(found);
  return true;
}

// The path relative to prefix when path is prefix or lies under it. A prefix ending in "/"
// ("/ui/") takes only the paths that begin with it, relative from that "/" on.
std::optional<std::string_view> UnderPrefix(std::string_view path, std::string_view prefix) {
  if (prefix == "/") return path;
  if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
  if (prefix.back() == '/') return path.substr(prefix.size() - 1);
  std::string_view rest = path.substr(prefix.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

}  // namespace

bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

void Router::Handle(std::string method, std::string_view pattern, Handler handler, RouteKind kind,
                    RunsOn runs_on) {
  auto entry = std::make_shared<Entry>();
  entry->method = std::move(method);
  for (std::string_view segment : SplitPath(pattern)) entry->segments.emplace_back(segment);
  entry->handler = std::move(handler);
  entry->kind = kind;
  entry->runs_on = runs_on;
  Update([&](Table& table) { table.entries.push_back(std::move(entry)); });
}

void Router::HandlePrefix(std::string_view prefix, Handler handler) {
  auto entry = std::make_shared<Entry>();
  entry->prefix = std::string(prefix);
  entry->handler = std::move(handler);
  Update([&](Table& table) { table.entries.push_back(std::move(entry)); });
}

Router& Router::PathPrefix(std::string prefix) {
  auto child = std::make_unique<Router>();
  Router& ref = *child;
  auto entry = std::make_shared<Entry>();
  entry->prefix = std::move(prefix);
  entry->sub = &ref;
  {
    base::MutexLock lock(mu_);
    children_.push_back(std::move(child));
  }
  Update([&](Table& table) { table.entries.push_back(std::move(entry)); });
  return ref;
}

void Router::Use(Middleware middleware) {
  Update([&](Table& table) { table.middleware.push_back(std::move(middleware)); });
}

void Router::Update(const std::function<void(Table&)>& change) {
  base::MutexLock lock(mu_);
  auto next = std::make_shared<Table>(*table_);
  change(*next);
  table_ = std::move(next);
}

std::shared_ptr<const Router::Table> Router::Snapshot() const {
  base::MutexLock lock(mu_);
  return table_;
}

Router::Match Router::Find(std::string_view path, Request& req) const {
  std::shared_ptr<const Table> table = Snapshot();
  bool method_mismatch = false;
  Match found;
  for (const std::shared_ptr<const Entry>& entry : table->entries) {
    if (entry->prefix) {
      std::optional<std::string_view> rest = UnderPrefix(path, *entry->prefix);
      if (!rest) continue;
      if (entry->sub == nullptr) {
        req.vars.clear();
        req.route = RouteKind::kPlain;
        req.runs_on = entry->runs_on;
        found.handler = entry->handler;
        break;
      }
      Match inner = entry->sub->Find(*rest, req);
      if (inner.handler) {
        found = std::move(inner);
        break;
      }
      method_mismatch = method_mismatch || inner.method_mismatch;
      continue;
    }
    std::map<std::string, std::string> vars;
    if (!MatchSegments(entry->segments, path, vars)) continue;
    if (!entry->method.empty() && entry->method != req.method) {
      method_mismatch = true;
      continue;
    }
    req.vars = std::move(vars);
    req.route = entry->kind;
    req.runs_on = entry->runs_on;
    found.handler = entry->handler;
    break;
  }
  if (!found.handler) {
    found.method_mismatch = method_mismatch;
    return found;
  }
  for (auto it = table->middleware.rbegin(); it != table->middleware.rend(); ++it) {
    found.handler = [middleware = *it, next = std::move(found.handler)](Request& r, Response& w) {
      middleware(r, w, next);
    };
  }
  return found;
}

Handler Router::Resolve(Request& req) const {
  Match match = Find(req.path, req);
  if (match.handler) return std::move(match.handler);
  req.route = RouteKind::kNone;
  req.runs_on = RunsOn::kExecutor;
  req.vars.clear();
  const bool method_mismatch = match.method_mismatch;
  return [method_mismatch](Request&, Response& res) {
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.status = method_mismatch ? 405 : 404;
    res.body = method_mismatch ? "405 method not allowed\n" : "404 page not found\n";
  };
}

void Router::Serve(Request& req, Response& res) const { Resolve(req)(req, res); }

}  // namespace cv::api
