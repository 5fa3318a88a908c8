// The network side of synchronisation: the team server's three routes
// (status probe, push, pull) and the wire records that cross them. The cycle
// that uses them is in cycle.hpp.
//
// Owned by the sync package. A `SyncClient` is a small value: copies keep
// their own base address and share the HTTP client and the token holder, so a
// token set through one copy is seen by every later request of all copies.
//
// Thread safety: the HTTP client serialises its requests on its own lock; the
// token holder is a FIFO mutex taken (blocking) only while a request is built
// or the token replaced, never during a send; the note of an oversized pull
// has a lock of its own, held only to read or replace it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "desktop/framework/runtime.hpp"
#include "desktop/src/records/fields.hpp"
#include "desktop/src/store/local_store.hpp"
#include "desktop/src/store/queries.hpp"

namespace velquin::sync {

// How much of a text built from what a server sent (an error page, a message
// quoting its values) is shown in an error.
inline constexpr size_t kShownBodyBytes = 256;

using records::Json;

struct SyncItem {
  std::string item_type;
  std::string item_id;
  std::string operation;
  Json payload;
  bool operator==(const SyncItem&) const = default;
};

struct PushRequest {
  std::vector<SyncItem> items;
};

// An item of a push that the server did not store: its position in the
// batch and the server's reason.
struct RefusedItem {
  size_t index = 0;
  std::string reason;
  bool operator==(const RefusedItem&) const = default;
};
// What a push answered 2xx did: the items the server refused; every other
// item of the batch is stored.
struct PushOutcome {
  std::vector<RefusedItem> refused;
};

struct SyncPullResponse {
  std::vector<SyncItem> items;
  int64_t last_sync_timestamp = 0;
};

// One answer of the server: its status code and its body, or, when it went
// to a spool, its size there. An error answer (outside 2xx) keeps only the
// start of its body.
struct HttpAnswer {
  long status = 0;
  std::string body;
  size_t spooled = 0;
};

// A file the pull answer is written to as it arrives and read from again, so
// that it never has to fit in memory: already unlinked, gone once closed.
class PullSpool {
 public:
  // In `dir` (the folder of the store's file), else in the system's
  // temporary folder.
  static base::Result<PullSpool> create(const std::string& dir);
  PullSpool(PullSpool&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
  PullSpool& operator=(PullSpool&&) = delete;
  ~PullSpool();
  std::FILE* file() const { return file_; }

 private:
  explicit PullSpool(std::FILE* file) : file_(file) {}
  std::FILE* file_;
};

// A push or a pull is cut only when no byte has moved either way for this
// long, never for its whole time: a large pull over a slow link completes.
// The team server gives a client that takes nothing the same time.
inline constexpr uint64_t kDefaultStallSecs = 60;
// The pull's answer is spooled to disk, so its bound is one of disk, not of
// memory.
inline constexpr uint64_t kDefaultMaxPullMB = 8192;

// Settings of the HTTP client. The shell fills the stall time and the pull
// bound from its settings; tests replace the rest. The defaults are what the
// shell runs with.
struct HttpOptions {
  // The limit of making a connection, and of the status probe's whole exchange.
  long timeout_secs = 30;
  uint64_t stall_secs = kDefaultStallSecs;
  uint64_t max_pull_mb = kDefaultMaxPullMB;  // MiB
  std::string ca_file;                       // empty: the system's certificate store
};

// One libcurl handle reused for every request (so connections are kept),
// behind a lock: requests go one at a time.
class HttpClient;

struct TokenSlot {
  std::optional<std::string> token;
};
using TokenHolder = framework::AsyncMutex<TokenSlot>;

// The last pull refused as past the bound, so that the same pull is not
// downloaded again on every cycle.
class OversizedPull;

class SyncClient {
 public:
  std::string base_url;
  std::shared_ptr<HttpClient> http_client;
  std::shared_ptr<TokenHolder> token;
  std::shared_ptr<OversizedPull> oversized;

  void set_token(std::optional<std::string> value) const;

  base::Status check_status() const;
  base::Result<PushOutcome> push_items(std::vector<SyncItem> items) const;
  // The answer's body goes to `spool`, which is rewound to its start. An
  // answer past the bound fails with kTooLarge, and from then on the same
  // pull (this server and token, the store's file `store_file`, the cursor
  // `since`) fails at once with the same text, without being sent, until
  // any pull succeeds.
  base::Status pull_items(int64_t since, const PullSpool& spool,
                          const std::string& store_file) const;

 private:
  std::optional<std::string> current_token() const;
};

// Never fails: when libcurl cannot give a handle, each request asks again and
// fails with "Failed to create HTTP client" until one comes.
SyncClient new_sync_client(std::string base_url, HttpOptions options = {});

// A token may be any text but one that would break the header it travels in.
bool is_valid_token(std::string_view token);

// "401 Unauthorized"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(long code);

std::vector<SyncItem> collect_push_items(const std::vector<store::SyncQueueItem>& rows);
// The items of `pushed` that the 2xx answer `body` says were not stored. The
// server names each in `skipped_items` (its position, else its type and id,
// and its reason). An answer that counts skipped items without naming them
// refuses the whole batch, since which were stored cannot be told; one that
// is not an object with counts refuses none.
std::vector<RefusedItem> refused_items(std::string_view body, const std::vector<SyncItem>& pushed);
std::string serialize_sync_item(const SyncItem& item);
std::string serialize_sync_push_body(const PushRequest& body);
// The whole answer in memory, read as the pull reads it (pull_reader.hpp).
base::Result<SyncPullResponse> deserialize_sync_pull_response(std::string_view text);


}  // namespace velquin::sync

namespace velquin::records {
template <>
const RecordSpec& record_spec<sync::SyncItem>();
template <>
const RecordSpec& record_spec<sync::SyncPullResponse>();
}  // namespace velquin::records
