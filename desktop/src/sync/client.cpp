/*
 * Talks to the team server over HTTP and turns queued rows and pulled answers into wire records
 * and back. Status checks, pushes and pulls take a copy of the current token, go through the one
 * locked libcurl handle in HttpClient::send, and judge the HTTP status themselves. A pull's body
 * streams into a PullSpool created beforehand and is rewound on success, so the caller reads it
 * from the start. The handle, the token and the memory of a pull that was too large sit behind
 * shared pointers, so copies of a SyncClient share them.
 */
#include "desktop/src/sync/client.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/http_out.hpp"
#include "base/redact.hpp"
#include "base/utf8.hpp"
#include "desktop/src/store/stdout_line.hpp"
#include "desktop/src/sync/pull_reader.hpp"

namespace velquin::records {
namespace {
constexpr FieldSpec kSyncItemFields[] = {
    field<&sync::SyncItem::item_type>("item_type"),
    field<&sync::SyncItem::item_id>("item_id"),
    field<&sync::SyncItem::operation>("operation"),
    field<&sync::SyncItem::payload>("payload"),
};
constexpr FieldSpec kPullFields[] = {
    field<&sync::SyncPullResponse::items>("items"),
    field<&sync::SyncPullResponse::last_sync_timestamp>("last_sync_timestamp"),
};
// Namespace-scope objects, so the references record_spec returns stay valid for the whole run.
const RecordSpec kSyncItemSpec{"SyncItem", kSyncItemFields};
const RecordSpec kPullSpec{"SyncPullResponse", kPullFields};
}  // namespace

template <>
const RecordSpec& record_spec<sync::SyncItem>() {
  return kSyncItemSpec;
}
template <>
const RecordSpec& record_spec<sync::SyncPullResponse>() {
  return kPullSpec;
}
}  // namespace velquin::records

namespace velquin::sync {

using store::print_line;

// The other answers (status probe, push) are small; a larger one is refused
// rather than held and parsed.
constexpr size_t kMaxAnswerBytes = size_t{1} << 20;
// How much of an error answer's body is kept.
constexpr size_t kKeptErrorBytes = 4096;

// Chooses what timeout_secs bounds in send: the whole exchange for a probe, only the connecting
// for a transfer. A large pull may therefore run for as long as bytes keep moving.
enum class Exchange {
  kProbe,     // cut at the whole time-out
  kTransfer,  // cut only when it stalls
};

// One libcurl handle reused for every request, so an open connection can serve the next one.
// Requests run one at a time, because an easy handle must not be used by two threads at once.
class HttpClient {
 public:
  // `easy` may be empty; send then asks for a handle again.
  HttpClient(base::http_out::Easy easy, HttpOptions options)
      : easy_(std::move(easy)), options_(std::move(options)) {}
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Clamped so that the shift to bytes in send cannot wrap. A setting of 2^44 MB would become 2^64
  // bytes, which wraps to 0 and would refuse every non-empty body; here it becomes 2^44 - 1.
  uint64_t max_pull_mb() const { return std::min(options_.max_pull_mb, UINT64_MAX >> 20); }

  // Sends one request; an error is the failure's text when no answer came,
  // of kind kTimeout for a transfer that stalled and kTooLarge for a body
  // past its bound. A 2xx body goes to `spool` (the pull's, bounded by the
  // pull bound) when one is given, else into the answer.
  base::Result<HttpAnswer> send(const std::string& method, const std::string& url,
                                const std::vector<std::string>& headers, const std::string* body,
                                Exchange exchange, std::FILE* spool = nullptr) {
    if (!(url.starts_with("http://") || url.starts_with("https://"))) {
      return base::fail("unsupported address (http or https only): " + base::RedactURL(url));
    }
    // Held until the answer is complete: a second caller waits for the whole transfer, not just
    // for the set-up.
    std::lock_guard lock(mu_);
    // A handle libcurl could not give at start is asked for again; until it
    // comes, each request fails and the cycle reports it.
    if (!easy_) easy_ = base::http_out::NewEasy();
    if (!easy_) return base::fail(std::string("Failed to create HTTP client"));
    CURL* easy = easy_.get();
    // Drops the last request's options, some of which point at locals of that call that no longer
    // exist. Live connections survive a reset.
    curl_easy_reset(easy);
    // A redirect never leaves https for plain http.
    base::http_out::ApplyBaseline(easy, url.starts_with("https://")
                                            ? base::http_out::Schemes::kHttpsOnly
                                            : base::http_out::Schemes::kHttpAndHttps);
    HttpAnswer answer;
    // libcurl keeps only pointers to this buffer, the header list, the watch and the receiver, so
    // all of them must live until curl_easy_perform returns.
    char error[CURL_ERROR_SIZE] = {0};
    base::http_out::CurlList list;
    for (const auto& h : headers) {
      if (auto st = list.AddLine(h); !st)
        return base::fail("error sending request: " + st.error().text());
    }
    if (auto st = base::http_out::SetURL(easy, url); !st) {
      return base::fail("error sending request: " + st.error().text());
    }
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    // The cap keeps the conversion to clock ticks from overflowing: INT32_MAX seconds is about
    // 2.1e18 ns, below the 9.2e18 that 64 signed bits hold.
    StallWatch watch{easy,
                     std::chrono::seconds(std::min<uint64_t>(options_.stall_secs, INT32_MAX))};
    if (exchange == Exchange::kProbe) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT, options_.timeout_secs);
    } else {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, options_.timeout_secs);
      // libcurl calls the progress function only when NOPROGRESS is switched off.
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &HttpClient::on_progress);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &watch);
    }
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
    // Any other method goes out as a GET without its body. A POST needs a non-null `body` that
    // outlives the transfer, since POSTFIELDS is not copied; the explicit size spares libcurl from
    // looking for a terminating NUL.
    if (method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    // With a spool and a bound of 64 MB the limit is 67108864 bytes; without a spool it is
    // 1048576.
    Receiver receiver{easy, &answer, spool,
                      spool != nullptr ? max_pull_mb() << 20 : uint64_t{kMaxAnswerBytes}};
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpClient::on_data);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &receiver);
    CURLcode rc = curl_easy_perform(easy);
    // When a callback ends the transfer, libcurl reports only a general abort or write error. The
    // flags the callbacks left behind give the real reason, so they are tested before the general
    // text is used.
    if (rc != CURLE_OK) {
      std::string text = error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc);
      if (watch.stalled) {
        return base::fail("error sending request: no data moved to or from the team server for " +
                              std::to_string(options_.stall_secs) + " s",
                          base::ErrorKind::kTimeout);
      }
      if (receiver.too_large) {
        return base::fail("error sending request: response body too large (more than " +
                              std::to_string(receiver.limit) + " bytes)",
                          base::ErrorKind::kTooLarge);
      }
      if (receiver.spool_failed) {
        text = "cannot write the answer to a temporary file";
      }
      return base::fail("error sending request: " + text);
    }
    // An HTTP error status is still an answer here; callers check `status` themselves.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
  }

 private:
  // What on_data needs for one request. `answer` and `spool` are borrowed from send and its
  // caller; the flags outlive the aborted transfer so that send can name the cause.
  struct Receiver {
    CURL* easy;
    HttpAnswer* answer;
    std::FILE* spool;
    uint64_t limit;
    uint64_t received = 0;
    bool too_large = false;
    bool spool_failed = false;
  };

  // A 2xx body is kept whole (to the spool, or in memory up to the limit);
  // of any other only the start, for the error text, and the rest is let go.
  static size_t on_data(char* data, size_t size, size_t n, void* out) {
    auto* r = static_cast<Receiver*>(out);
    const size_t bytes = size * n;
    // Headers arrive before the body, so the status is already known and an error page neither
    // reaches the spool nor counts toward the limit.
    long status = 0;
    curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      std::string& body = r->answer->body;
      // With 4000 bytes kept and 1000 arriving, 96 are added. The full count is returned all the
      // same, because a smaller one would end the transfer and lose the status.
      if (body.size() < kKeptErrorBytes) {
        body.append(data, std::min(bytes, kKeptErrorBytes - body.size()));
      }
      return bytes;
    }
    // Tested before anything is stored: a body of exactly `limit` bytes passes, and one more byte
    // stops it. Returning 0 for a non-empty chunk makes libcurl abort.
    if (r->received + bytes > r->limit) {
      r->too_large = true;
      return 0;
    }
    r->received += bytes;
    if (r->spool == nullptr) {
      r->answer->body.append(data, bytes);
    } else if (std::fwrite(data, 1, bytes, r->spool) != bytes) {
      r->spool_failed = true;
      return 0;
    } else {
      r->answer->spooled += bytes;
    }
    return bytes;
  }

  // When a transfer last moved a byte either way, headers included. libcurl
  // calls on_progress about once a second while nothing moves.
  struct StallWatch {
    CURL* easy;
    std::chrono::steady_clock::duration limit;
    // No real total is negative, so the first on_progress call counts as movement and restarts the
    // clock.
    curl_off_t moved = -1;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    bool stalled = false;
  };

  // The unnamed arguments are the expected totals, which say nothing about movement. Any change of
  // the sum counts, even a drop when a redirect starts a new exchange.
  static int on_progress(void* out, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* w = static_cast<StallWatch*>(out);
    long headers = 0;
    curl_easy_getinfo(w->easy, CURLINFO_HEADER_SIZE, &headers);
    const curl_off_t moved = down + up + headers;
    const auto now = std::chrono::steady_clock::now();
    if (moved != w->moved) {
      w->moved = moved;
      w->since = now;
      return 0;
    }
    // With a limit of 30 s and the last change at second 10, the first call at or after second 40
    // ends the transfer.
    if (now - w->since < w->limit) return 0;
    w->stalled = true;
    return 1;  // ends the transfer
  }

  std::mutex mu_;  // guards easy_
  base::http_out::Easy easy_;
  HttpOptions options_;
};

// Remembers the last pull refused for its size, so that pull_items can repeat the message without
// downloading again. The bound is not part of the key because it is fixed for the client's life; a
// restart with a higher one begins with an empty memory.
class OversizedPull {
 public:
  struct Pull {
    std::string base_url;
    std::string store_file;
    std::optional<std::string> token;
    int64_t since = 0;
    // All four fields must match, so a new token, cursor, store file or address makes the pull
    // worth trying again.
    bool operator==(const Pull&) const = default;
  };
  // What the member was told when this same pull was refused.
  std::optional<std::string> refused(const Pull& pull) {
    std::lock_guard lock(mu_);
    if (!refused_ || *refused_ != pull) return std::nullopt;
    return text_;
  }
  void refuse(Pull pull, std::string text) {
    std::lock_guard lock(mu_);
    refused_ = std::move(pull);
    text_ = std::move(text);
  }
  // `text_` may stay behind, as it is read only while `refused_` is set.
  void forget() {
    std::lock_guard lock(mu_);
    refused_.reset();
  }

 private:
  std::mutex mu_;  // guards both
  std::optional<Pull> refused_;
  std::string text_;
};

SyncClient new_sync_client(std::string base_url, HttpOptions options) {
  SyncClient client;
  client.base_url = std::move(base_url);
  client.http_client = std::make_shared<HttpClient>(base::http_out::NewEasy(), std::move(options));
  client.token = std::make_shared<TokenHolder>();
  client.oversized = std::make_shared<OversizedPull>();
  return client;
}

// The length of 3 is needed: a view made from the literal alone would end before the NUL. A line
// break would split the Authorization header the token is put into. An empty token passes.
bool is_valid_token(std::string_view token) {
  return token.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A code without a phrase, say 799, reads "799 <unknown status code>".
std::string status_text(long code) {
  const auto phrase = base::http_out::ReasonPhrase(code, base::http_out::PhraseSet::kSyncClient);
  return std::to_string(code) + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// ---- requests -------------------------------------------------------------------

void SyncClient::set_token(std::optional<std::string> value) const {
  // Changes the shared holder, so every copy of this client sees the new token; nullopt clears it.
  auto held = token->lock();
  held->token = std::move(value);
}

// Returns a copy, so the holder is not locked while a request is on the network.
std::optional<std::string> SyncClient::current_token() const {
  auto held = token->lock();
  return held->token;
}

namespace {
std::vector<std::string> auth_headers(const std::optional<std::string>& token) {
  std::vector<std::string> headers;
  if (token) headers.push_back("Authorization: Bearer " + *token);
  return headers;
}
bool ok(long status) { return status >= 200 && status <= 299; }

// An error answer's body goes into an error text that is printed and shown on
// the page: only its start, on one line, with nothing a terminal acts on.
std::string shown_body(std::string_view body) {
  return base::ShortPrintable(body, kShownBodyBytes);
}
}  // namespace

base::Status SyncClient::check_status() const {
  // Read once, so the "no access token set" message below matches what was really sent even if the
  // token changes meanwhile.
  const auto token_now = current_token();
  auto answer = http_client->send("GET", base_url + "/api/v1/sync/status", auth_headers(token_now),
                                  nullptr, Exchange::kProbe);
  if (!answer) {
    return base::fail("connection failed (" + base::RedactURL(base_url) +
                      "): " + answer.error().text());
  }
  if (ok(answer->status)) return {};
  if (answer->status == 401 && !token_now) return base::fail("no access token set");
  return base::fail("server returned HTTP " + status_text(answer->status));
}

// Takes the items over and keeps them in `request`, because the refused indexes are positions in
// that list. A transport error passes through unchanged, so its kind still tells a stall from
// other failures.
base::Result<PushOutcome> SyncClient::push_items(std::vector<SyncItem> items) const {
  PushRequest request{std::move(items)};
  const std::string body = serialize_sync_push_body(request);
  auto headers = auth_headers(current_token());
  headers.push_back("Content-Type: application/json");
  auto answer = http_client->send("POST", base_url + "/api/v1/sync/push", headers, &body,
                                  Exchange::kTransfer);
  if (!answer) return base::fail(answer.error());
  if (!ok(answer->status)) {
    return base::fail("Push sync failed: " + status_text(answer->status) + " - " +
                      shown_body(answer->body));
  }
  // A 2xx answer can still refuse single items; those come back in the outcome, not as an error.
  PushOutcome out{refused_items(answer->body, request.items)};
  for (const auto& r : out.refused) {
    const auto& item = request.items[r.index];
    print_line("  ⚠ Server refused " + item.item_type + " " + item.item_id + ": " + r.reason);
  }
  return out;
}

// Matches the server's answer to positions in `pushed`. A `skipped_items` array, even an empty
// one, decides alone; the bare `skipped` count is read only without it. A body that is not a JSON
// object refuses nothing.
std::vector<RefusedItem> refused_items(std::string_view body, const std::vector<SyncItem>& pushed) {
  // Reasons are shown on the page and printed: only their start, on one line.
  constexpr size_t kShownReasonBytes = 512;
  std::vector<RefusedItem> out;
  // With exceptions off, bad JSON gives a discarded value, which is not an object.
  auto answer = Json::parse(body, nullptr, false);
  if (!answer.is_object()) return out;
  // Keeps each item to one report: the first reason wins and later entries for the same position
  // are dropped.
  std::vector<bool> taken(pushed.size(), false);
  auto refuse = [&](size_t i, std::string_view reason) {
    if (i >= pushed.size() || taken[i]) return;
    taken[i] = true;
    out.push_back({i, base::ShortPrintable(reason, kShownReasonBytes)});
  };
  auto named = answer.find("skipped_items");
  if (named != answer.end() && named->is_array()) {
    for (const auto& entry : *named) {
      if (!entry.is_object()) continue;
      std::string reason = "refused by the server";
      if (auto r = entry.find("reason"); r != entry.end() && r->is_string()) {
        reason = r->get<std::string>();
      }
      auto index = entry.find("index");
      // A negative or out-of-range index, such as 7 for three pushed items, falls through to the
      // match by type and id.
      if (index != entry.end() && index->is_number_unsigned()) {
        const auto i = index->get<uint64_t>();
        if (i < pushed.size()) {
          refuse(static_cast<size_t>(i), reason);
          continue;
        }
      }
      // Without a position: the first item of that type and id not yet refused.
      auto type = entry.find("item_type");
      auto id = entry.find("item_id");
      if (type == entry.end() || !type->is_string() || id == entry.end() || !id->is_string()) {
        continue;
      }
      // If the same record was pushed at positions 0 and 2, a first entry without an index takes 0
      // and a second takes 2.
      for (size_t i = 0; i < pushed.size(); ++i) {
        if (!taken[i] && pushed[i].item_type == type->get_ref<const std::string&>() &&
            pushed[i].item_id == id->get_ref<const std::string&>()) {
          refuse(i, reason);
          break;
        }
      }
    }
    // The server may name items in any order; callers get them in push order. Indexes are unique
    // here, so there are no ties.
    std::sort(out.begin(), out.end(),
              [](const RefusedItem& a, const RefusedItem& b) { return a.index < b.index; });
    return out;
  }
  auto skipped = answer.find("skipped");
  if (skipped != answer.end() && skipped->is_number_integer() && skipped->get<int64_t>() > 0) {
    const std::string reason = "the server skipped " + std::to_string(skipped->get<int64_t>()) +
                               " of " + std::to_string(pushed.size()) +
                               " pushed items without naming them";
    // A count does not tell which items were left out, so with 1 of 3 skipped all three are
    // reported as refused.
    for (size_t i = 0; i < pushed.size(); ++i) refuse(i, reason);
  }
  return out;
}

base::Status SyncClient::pull_items(int64_t since, const PullSpool& spool,
                                    const std::string& store_file) const {
  // The token is copied once and also used for the request, so a remembered refusal belongs to the
  // token that was really sent.
  OversizedPull::Pull pull{base_url, store_file, current_token(), since};
  // Known to be past the bound: the member hears of it again, but it is not
  // downloaded again while nothing about it changed.
  if (auto told = oversized->refused(pull)) return base::fail(*told, base::ErrorKind::kTooLarge);
  auto answer =
      http_client->send("GET", base_url + "/api/v1/sync/pull?since=" + std::to_string(since),
                        auth_headers(pull.token), nullptr, Exchange::kTransfer, spool.file());
  // Only a body over the bound is remembered; a stall or a lost connection leaves the memory alone
  // and the next call tries again.
  if (!answer && answer.error().is(base::ErrorKind::kTooLarge)) {
    std::string text = "the team server's changes are larger than the pull bound of " +
                       std::to_string(http_client->max_pull_mb()) +
                       " MB (SYNC_MAX_PULL_MB); nothing was taken: set SYNC_MAX_PULL_MB higher "
                       "and restart Velquin to take them";
    oversized->refuse(std::move(pull), text);
    return base::fail(std::move(text), base::ErrorKind::kTooLarge);
  }
  if (!answer) return base::fail(answer.error());
  if (!ok(answer->status)) {
    return base::fail("Pull sync failed: " + status_text(answer->status) + " - " +
                      shown_body(answer->body));
  }
  // The flush brings out write errors still hidden in the buffer, such as a full disk, before the
  // pull counts as taken. The seek leaves the file at its first byte for the reader.
  if (std::fflush(spool.file()) != 0 || std::fseek(spool.file(), 0, SEEK_SET) != 0) {
    return base::fail(std::string("cannot read the pulled answer back from its temporary file"));
  }
  oversized->forget();
  return {};
}

// Tries `dir` first, unless it is empty, then the system's temporary directory; a failure in one
// place moves on to the next.
base::Result<PullSpool> PullSpool::create(const std::string& dir) {
  std::vector<std::string> dirs;
  if (!dir.empty()) dirs.push_back(dir);
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  dirs.push_back(ec ? std::string("/tmp") : tmp.string());
  for (const auto& d : dirs) {
    // mkstemp overwrites the six X's in place, so the name must be a writable string.
    std::string name = d + "/.velquin-pull-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) continue;
    ::unlink(name.c_str());  // nothing stays behind, whatever ends the process
    // On success the stream owns `fd` and fclose closes it; on failure the descriptor is still
    // ours to close.
    std::FILE* file = ::fdopen(fd, "w+b");
    if (file == nullptr) {
      ::close(fd);
      continue;
    }
    return PullSpool(file);
  }
  return base::fail(std::string("cannot create a temporary file for the pulled answer"));
}

// The file has no name left, so closing it also frees its disk space.
PullSpool::~PullSpool() {
  if (file_ != nullptr) std::fclose(file_);
}

// ---- wire records ---------------------------------------------------------------

std::vector<SyncItem> collect_push_items(const std::vector<store::SyncQueueItem>& rows) {
  // One item per row in the same order, so a refused index also points at the row it came from.
  std::vector<SyncItem> items;
  items.reserve(rows.size());
  for (const auto& row : rows) {
    // A row another program wrote with ill-formed UTF-8 keeps its data, with
    // U+FFFD in place of the bad bytes, rather than going out empty.
    Json payload = base::IsValidUTF8(row.payload)
                       ? Json::parse(row.payload, nullptr, false)
                       : Json::parse(base::ToValidUTF8Lossy(row.payload), nullptr, false);
    // A payload that is not JSON goes out as {} so that its row still takes its place in the push.
    if (payload.is_discarded()) payload = Json::object();
    items.push_back({row.item_type, row.item_id, row.operation, std::move(payload)});
  }
  return items;
}

std::string serialize_sync_item(const SyncItem& item) {
  std::string out;
  records::write_record(item, out);
  return out;
}

// Appends each record straight into one string: two items give {"items":[A,B]}, none gives
// {"items":[]}.
std::string serialize_sync_push_body(const PushRequest& body) {
  std::string out = "{\"items\":[";
  for (size_t i = 0; i < body.items.size(); ++i) {
    if (i > 0) out.push_back(',');
    records::write_record(body.items[i], out);
  }
  out += "]}";
  return out;
}

// Reads a whole answer into memory. The reader's next gives an error, false at the end, or true
// with `item` filled; an error drops the items already read.
base::Result<SyncPullResponse> deserialize_sync_pull_response(std::string_view text) {
  PullReader reader(text);
  SyncPullResponse answer;
  for (;;) {
    // Made anew each round, so no field carries over from the item before.
    SyncItem item;
    auto more = reader.next(item);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    answer.items.push_back(std::move(item));
  }
  // Taken only after the loop, once the reader has gone through the whole answer.
  answer.last_sync_timestamp = reader.last_sync_timestamp();
  return answer;
}

}  // namespace velquin::sync
