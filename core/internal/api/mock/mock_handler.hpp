// MockHandler: the mock-server records, kept through the mock store on
// `mock_servers` (nothing queued for sync), and the mock calls,
// answered from the newest saved example of the collection's request whose
// method and path match. Owned by MockHandlers, which the router builds once;
// it holds the shared Manager and a cache of mock answers, each kept with the
// database's data version it was read at and used only while that version is
// current, so a mock answers as if it had read everything afresh. Every
// operation may run concurrently on request threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/mock.hpp"
#include "internal/repository/mock_repo.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

using models::MockServer;

base::ordered_json ToJSON(const MockServer& m);

struct CreateMockServerInput {
  std::string CollectionID;
  std::string Name;
  std::string EnvironmentID;
};

struct UpdateMockServerInput {
  std::string Name;
  std::string EnvironmentID;
};

// What a mock call answers: the headers set in order (an empty value
// removes one), then the status, content type and body.
struct MockAnswer {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string ContentType;
  std::string Body;
};

class MockHandler {
 public:
  explicit MockHandler(database::Manager& db) : db(db), servers(db) {}

  void Create(web::Context& c);           // POST /mock-servers
  void GetAll(web::Context& c);           // GET /mock-servers
  void GetByCollection(web::Context& c);  // GET /mock-servers/collection/:collection_id
  void Update(web::Context& c);           // PUT /mock-servers/:id
  void Delete(web::Context& c);           // DELETE /mock-servers/:id
  // Any method on /mock/:mock_id and /mock/:mock_id/*path.
  void HandleMockCall(web::Context& c);
  // The engine's inline probe for the mock-call routes, on an I/O thread:
  // true when the answer is cached at the database's current version; it is
  // then left in the context, and HandleMockCall writes it without touching
  // the database. Never blocks.
  bool PinCachedAnswer(web::Context& c);

 private:
  // The answer read from the database; none after a failure already answered.
  std::optional<MockAnswer> readAnswer(web::Context& c, const std::string& mockID,
                                       const std::string& path);

  database::Manager& db;  // its data version keys the answer cache
  repository::MockServerRepository servers;

  struct Cached {
    uint64_t Version;
    size_t Bytes;  // key, headers and body
    std::shared_ptr<const MockAnswer> Answer;
  };
  struct CacheShard {
    std::mutex Mu;
    std::unordered_map<std::string, Cached> Entries;
    size_t Bytes = 0;
  };
  static constexpr size_t kCacheShards = 16;
  CacheShard cache_[kCacheShards];
  CacheShard& shardOf(const std::string& key);
  // The entry for `key` if it was read at `version`.
  static std::shared_ptr<const MockAnswer> cached(CacheShard& shard, const std::string& key,
                                                  uint64_t version);
};

std::unique_ptr<MockHandler> NewMockHandler(database::Manager& db);

// A saved request URL reduced to the path that mock calls are matched
// against: no scheme and host, no leading "{{base}}" variable, no query, a
// leading "/" and no trailing one.
std::string cleanRequestURLPath(std::string_view rawURL);

}  // namespace velquin::api
