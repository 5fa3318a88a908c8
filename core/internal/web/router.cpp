// Route trees and route groups.
#include <stdexcept>

#include "internal/web/internal.hpp"

namespace velquin::web {

namespace {

// Keeps one tree of path segments per HTTP method and finds a request's handler chain in it.
// RouterGroup::Handle joins the group's prefix to the path, puts the group's middleware before the
// handlers and gives the chain to Trees::Add; Trees::Match later splits a request path the same
// way and walks the tree, collecting parameters. A bad route throws std::logic_error at
// registration. Nothing here locks, so registration must be over before other threads look routes
// up.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  // "/" is one empty segment; "/a/" is "a" then an empty one.
  std::vector<std::string_view> out;
  // The path must be non-empty and begin with "/", which both callers check first. The returned
  // views point into the caller's string.
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

[[noreturn]] void Fault(const std::string& pattern, std::string_view what) {
  throw std::logic_error("web: route '" + pattern + "': " + std::string(what));
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char ch : m) {
    if (!ValidHeaderName(std::string_view(&ch, 1))) return false;
  }
  return true;
}

}  // namespace

// A wildcard's name sits in the parent, beside its child, so all patterns through that place share
// it. A node where no pattern ends has null handlers.
struct Trees::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::string param_name;
  std::unique_ptr<Node> param;
  std::string catch_all_name;
  std::unique_ptr<Node> catch_all;
  std::shared_ptr<const Chain> handlers;
  std::string full_path;
};

Trees::Trees() = default;
Trees::~Trees() = default;

void Trees::Add(std::string_view method, const std::string& pattern,
                std::shared_ptr<const Chain> handlers) {
  if (!ValidMethod(method)) Fault(pattern, "invalid method '" + std::string(method) + "'");
  if (pattern.empty() || pattern.front() != '/') Fault(pattern, "path must begin with '/'");
  if (!handlers || handlers->empty()) Fault(pattern, "there must be at least one handler");

  auto& root = roots_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  auto segments = SplitSegments(pattern);
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    const bool wildcard = !seg.empty() && (seg.front() == ':' || seg.front() == '*');
    // A leading mark is skipped by searching from 1: ":id" passes, while "a:b" and ":a*b" are
    // refused.
    if (seg.find_first_of(":*", wildcard ? 1 : 0) != std::string_view::npos) {
      Fault(pattern, "a wildcard must fill a whole segment, one per segment");
    }
    if (!wildcard) {
      auto& child = node->statics[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
      continue;
    }
    std::string name(seg.substr(1));
    if (name.empty()) Fault(pattern, "wildcards must be named");
    if (seg.front() == ':') {
      if (node->param && node->param_name != name) {
        Fault(pattern,
              "':" + name + "' conflicts with ':" + node->param_name + "' at the same place");
      }
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      }
      node = node->param.get();
      continue;
    }
    // MatchNode gives a catch-all the whole remainder and never descends below it, so later
    // segments could not be reached.
    if (i + 1 != segments.size()) Fault(pattern, "a catch-all is only allowed at the end");
    if (node->catch_all && node->catch_all_name != name) {
      Fault(pattern,
            "'*" + name + "' conflicts with '*" + node->catch_all_name + "' at the same place");
    }
    if (!node->catch_all) {
      node->catch_all = std::make_unique<Node>();
      node->catch_all_name = name;
    }
    node = node->catch_all.get();
  }
  // "/a" and "/a/" do not clash here: the trailing slash adds a static child with an empty key.
  if (node->handlers) Fault(pattern, "handlers are already registered for " + std::string(method));
  node->handlers = std::move(handlers);
  node->full_path = pattern;
}

namespace {

// Static beats param beats catch-all; a failed branch backtracks. Each node
// sits at one depth, so a lookup visits every node at most once.
template <typename Node>
const Node* MatchNode(const Node& node, const std::vector<std::string_view>& segs, size_t i,
                      Params& params) {
  if (i == segs.size()) return node.handlers ? &node : nullptr;
  std::string_view seg = segs[i];
  if (auto it = node.statics.find(seg); it != node.statics.end()) {
    if (const Node* hit = MatchNode(*it->second, segs, i + 1, params)) return hit;
  }
  // An empty segment never fills a parameter, so "/u/" does not match "/u/:id".
  if (node.param && !seg.empty()) {
    params.emplace_back(node.param_name, std::string(seg));
    if (const Node* hit = MatchNode(*node.param, segs, i + 1, params)) return hit;
    // Undoes this branch's entry, so that a catch-all tried next does not report a parameter from
    // a failed path.
    params.pop_back();
  }
  if (node.catch_all && node.catch_all->handlers) {
    std::string rest;
    for (size_t j = i; j < segs.size(); ++j) {
      rest.push_back('/');
      rest.append(segs[j]);
    }
    params.emplace_back(node.catch_all_name, std::move(rest));
    return node.catch_all.get();
  }
  return nullptr;
}

}  // namespace

std::optional<RouteMatch> Trees::Match(std::string_view method, std::string_view path) const {
  auto root = roots_.find(method);
  if (root == roots_.end() || path.empty() || path.front() != '/') return std::nullopt;
  auto segs = SplitSegments(path);
  RouteMatch m;
  const Node* hit = MatchNode(*root->second, segs, 0, m.params);
  if (hit == nullptr) return std::nullopt;
  m.handlers = hit->handlers;
  m.full_path = hit->full_path;
  return m;
}

namespace {

// Lexical cleaning of a slash-separated path: no empty, "." or ".." parts.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(pos, slash - pos);
    // A ".." with nothing left to drop is ignored, so the result cannot climb above the root:
    // "/a/../../b" becomes "/b".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (auto part : parts) {
    out.push_back('/');
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

}  // namespace

// An empty relative path returns the prefix uncleaned. Otherwise cleaning drops a trailing slash
// and it is put back when the relative path had one: "/api" and "/v1/" give "/api/v1/".
std::string JoinPaths(std::string_view absolute, std::string_view relative) {
  if (relative.empty()) return std::string(absolute);
  std::string joined = CleanPath(std::string(absolute) + "/" + std::string(relative));
  if (relative.back() == '/' && joined.back() != '/') joined.push_back('/');
  return joined;
}

// ---- RouterGroup ------------------------------------------------------------------

RouterGroup& RouterGroup::Use(HandlerFunc middleware) {
  // Reaches only routes and groups added afterwards, since Handle and Group copy the list as it
  // stands.
  middleware_.push_back(std::move(middleware));
  return *this;
}

RouterGroup& RouterGroup::Group(std::string_view relative_path) {
  // The child copies the middleware so far, as routes do.
  children_.push_back(std::unique_ptr<RouterGroup>(
      new RouterGroup(engine_, JoinPaths(prefix_, relative_path), middleware_)));
  // The reference stays valid as children_ grows, because the vector moves the pointers and not
  // the groups.
  return *children_.back();
}

void RouterGroup::Handle(std::string_view method, std::string_view path,
                         std::vector<HandlerFunc> handlers) {
  auto chain = std::make_shared<Chain>(middleware_);
  for (auto& h : handlers) {
    if (!h) throw std::logic_error("web: route '" + std::string(path) + "': empty handler");
    chain->push_back(std::move(h));
  }
  // Without this, middleware alone would pass Add's test for at least one handler.
  if (handlers.empty()) chain->clear();
  std::string pattern = JoinPaths(prefix_, path);
  // Add comes first: when it throws, the route is not listed.
  engine_->impl_->trees.Add(method, pattern, std::move(chain));
  engine_->impl_->routes.push_back({std::string(method), std::move(pattern)});
}

void RouterGroup::Any(std::string_view path, HandlerFunc h) {
  for (std::string_view m :
       {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    Handle(m, path, {h});
  }
}

}  // namespace velquin::web
