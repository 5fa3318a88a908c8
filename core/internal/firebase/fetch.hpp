// Fetching the identity provider's published signing certificates: one HTTP
// GET (http or https only, no proxy, no redirect, bounded time and size) and
// the decoding of the document, a JSON object from key id to PEM certificate.
// Owned by the firebase package; used by its client and by VerifyToken of
// api. Stateless; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velquin::firebase {

struct FetchOptions {
  std::string ca_file;  // extra trust anchors (PEM file); "" means the system store
  std::chrono::milliseconds timeout{10000};
  int64_t body_limit = 1 << 20;
};

struct Document {
  int64_t status = 0;
  std::string body;
  std::string cache_control;  // the Cache-Control header, "" when absent
};

// Fails only when no answer arrived (or it broke off or outgrew the limit).
base::Result<Document> FetchDocument(const std::string& url, const FetchOptions& options);

// The max-age directive of a Cache-Control value.
std::optional<int64_t> MaxAge(std::string_view cache_control);

// {"<kid>": "<PEM>", ...}; anything else fails.
base::Result<std::map<std::string, std::string>> DecodeKeyDocument(std::string_view body);

}  // namespace velquin::firebase
