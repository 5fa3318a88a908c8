// The real sidecar answering long lists: the history, the requests of a
// collection and a collection's export are written while their rows are
// read, so the sidecar's peak stays far below the answer; and each answer
// is the one the records give. The client compares the answer as it
// arrives, so it never holds it either.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http_out.hpp"
#include "base/json.hpp"
#include "base/json_text.hpp"
#include "internal/api/importexport/export_handler.hpp"
#include "internal/database/database.hpp"
#include "internal/database/manager.hpp"
#include "internal/models/nullable.hpp"
#include "internal/repository/collection_repo.hpp"
#include "internal/repository/history_repo.hpp"
#include "internal/repository/request_repo.hpp"
#include "tests/harness/peak_memory.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/velquin_process.hpp"

namespace velquin::sidecar {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr const char* kUser = "00000000-0000-0000-0000-000000000001";

// The expected answer, made a part at a time by `next` (empty once there is
// no more), against which the answer is compared as it arrives.
class Expected {
 public:
  explicit Expected(std::function<std::string()> next) : next_(std::move(next)) {}

  void Take(std::string_view got) {
    received_ += got.size();
    while (!got.empty() && equal_) {
      if (at_ == want_.size()) {
        want_ = next_();
        at_ = 0;
        if (want_.empty()) {
          equal_ = false;
          mismatch_ = "more than expected arrived";
          return;
        }
      }
      const size_t n = std::min(got.size(), want_.size() - at_);
      if (got.substr(0, n) != std::string_view(want_).substr(at_, n)) {
        equal_ = false;
        mismatch_ = "differs near byte " + std::to_string(received_ - got.size());
        return;
      }
      at_ += n;
      got.remove_prefix(n);
    }
  }
  // Everything arrived, equal to what was expected.
  std::string Verdict() {
    if (equal_ && at_ == want_.size() && next_().empty()) return "";
    return equal_ ? "the answer ended early, after " + std::to_string(received_) + " bytes"
                  : mismatch_;
  }
  size_t received() const { return received_; }

 private:
  std::function<std::string()> next_;
  std::string want_;
  size_t at_ = 0;
  size_t received_ = 0;
  bool equal_ = true;
  std::string mismatch_;
};

// A record's JSON, written by the document, with one text put in afterwards
// as the document writes texts, where `json` holds `before` and "" (the
// document's own writing of a large text is slow in a debug build).
std::string WithText(std::string json, std::string_view before, std::string_view text) {
  const size_t at = json.find(std::string(before) + "\"\"");
  if (at == std::string::npos) {
    ADD_FAILURE() << before << " is not in " << json;
    return json;
  }
  std::string value;
  base::AppendJSONText(value, text);
  json.replace(at + before.size(), 2, value);
  return json;
}

// A JSON list of `n` items, the text of each made by `item` when it is due.
Expected JSONList(size_t n, std::function<std::string(size_t)> item) {
  size_t k = 0;
  return Expected([n, item = std::move(item), k]() mutable -> std::string {
    if (k > n) return "";
    const size_t at = k++;
    if (at == n) return n == 0 ? "[]" : "]";
    return (at == 0 ? "[" : ",") + item(at);
  });
}

// A GET whose body goes to `expected` as it arrives; the status, or 0 when
// the transfer failed.
long StreamGet(int port, const std::string& target, Expected& expected) {
  auto h = base::http_out::NewEasy();
  if (!h) return 0;
  if (!base::http_out::SetURL(h.get(), "http://127.0.0.1:" + std::to_string(port) + target)) {
    return 0;
  }
  auto take = +[](char* data, size_t size, size_t n, void* user) {
    static_cast<Expected*>(user)->Take(std::string_view(data, size * n));
    return size * n;
  };
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, take);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &expected);
  // Hundreds of MiB through a debug or sanitized build: a net no passing run nears.
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, long{5 * test::kSafetyNet.count()});
  if (curl_easy_perform(h.get()) != CURLE_OK) return 0;
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// A database file filled through the stores before the sidecar opens it,
// and the sidecar on it.
class ListsMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    database::Config cfg{std::string(database::kSQLite), path_, "", true};
    auto db = database::InitDatabase(cfg);
    ASSERT_TRUE(db) << db.error().text();
    mgr_.SetDB(*db, cfg);
  }

  // Starts the sidecar on the filled file; its port.
  int Start() {
    sidecar_.emplace(home_.path(), std::vector<std::string>{"SQLITE_PATH=" + path_});
    const int port = sidecar_->wait_for_port();
    // Its standard output is read to the end, so it never blocks on it.
    drain_ = std::thread([this] {
      while (sidecar_->next_line()) {
      }
    });
    return port;
  }
  void TearDown() override {
    if (sidecar_) sidecar_->stop();
    if (drain_.joinable()) drain_.join();
  }

  // The sidecar's peak growth over a GET whose answer is compared as it comes.
  void ExpectStreamed(int port, const std::string& target, Expected& expected, size_t bound) {
    test::PeakGrowth growth(sidecar_->pid());
    EXPECT_EQ(StreamGet(port, target, expected), 200) << target;
    EXPECT_EQ(expected.Verdict(), "") << target;
    const double mib = growth.MiB();
    if (test::kPeakMemoryMeasured) {
      EXPECT_LT(mib, static_cast<double>(bound / kMiB))
          << target << ": the sidecar grew by " << mib << " MiB for an answer of "
          << expected.received() / kMiB << " MiB";
    }
  }

  test::TempDir home_;
  const std::string path_ = home_.file("lists.db");
  database::Manager mgr_;
  std::optional<testing::VelquinProcess> sidecar_;
  std::thread drain_;
};

// A text of `n` bytes that differs for every `seed` and opens with what JSON
// escapes: quotes, a line feed, the HTML characters and a non-ASCII letter.
std::string Filler(size_t n, int seed) {
  std::string s = "row " + std::to_string(seed) + " \"<&>\"\n caf\xC3\xA9 ";
  const std::string_view plain = "0123456789abcdefghijklmnopqrstuvwxyz ";
  s.reserve(n + plain.size());
  while (s.size() < n) s += plain;
  s.resize(n);
  return s;
}

// Forty executions of a 10 MB answer: the history lists them all, newest
// first, each with its whole answer, in the form the records give.
TEST_F(ListsMemory, HistoryOfLargeAnswers) {
  constexpr int kRows = 40;
  // Where no bound is asserted, smaller answers show the same text.
  constexpr size_t kBody = test::kPeakMemoryMeasured ? 10'000'000 : 1'000'000;
  const base::Time t0 = base::Time::FromUnix(1'750'000'000);
  // The rows as the history store reads them back; the user is not written.
  auto row = [&](int i) {
    models::RequestHistory h;
    h.ID = "history-" + std::to_string(i);
    h.UserID = "mock-user-id";
    h.Method = i % 2 ? "POST" : "GET";
    h.URL = "http://127.0.0.1/items/" + std::to_string(i);
    h.Headers = models::HeaderMap{{"Accept", "application/json"}};
    h.Body = i % 2 ? "{\"n\":" + std::to_string(i) + "}" : "";
    h.ResponseBody = Filler(kBody, i);
    h.ResponseHeaders = models::HeaderMap{{"Content-Type", "text/plain"}};
    h.ResponseSize = static_cast<int64_t>(kBody);
    h.ExecutedAt = t0.AddSeconds(i);
    h.ResponseStatus = 200;
    h.DurationMs = i;
    return h;
  };
  repository::HistoryRepository history(mgr_);
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(history.Create(row(i)));
  const int port = Start();
  ASSERT_GT(port, 0);

  Expected want = JSONList(kRows, [&](size_t k) {
    auto h = row(kRows - 1 - static_cast<int>(k));
    h.UserID.clear();
    const std::string body = std::move(h.ResponseBody);
    h.ResponseBody.clear();
    return WithText(base::WriteJSON(models::ToJSON(h)), R"("response_body":)", body);
  });
  ExpectStreamed(port, "/api/v1/history", want, 256 * kMiB);
}

// A collection of 200 requests with 512 KiB bodies, some with examples, in an
// order their creation does not give: its list and its export.
TEST_F(ListsMemory, LargeCollection) {
  constexpr int kRequests = 200;
  constexpr size_t kBody = test::kPeakMemoryMeasured ? 512 * 1024 : 32 * 1024;
  repository::CollectionRepository collections(mgr_);
  repository::RequestRepository requests(mgr_);
  models::CollectionInput colIn;
  colIn.Name = "Large";
  auto col = collections.Create(kUser, colIn);
  ASSERT_TRUE(col) << col.error().text();
  {
    // Written in one go, rows as the stores write them.
    auto db = mgr_.GetDB();
    ASSERT_TRUE(db);
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx) << tx.error().text();
    for (int i = 0; i < kRequests; ++i) {
      const std::string id = "request-" + std::to_string(i);
      auto r = (*tx)->Exec(
          "INSERT INTO requests (id, collection_id, user_id, name, method, url, headers, "
          "body_type, body_content, auth_type, auth_config, timeout_ms, follow_redirects, "
          "sort_order) VALUES ($1, $2, $3, $4, 'POST', $5, $6, 'raw', $7, 'bearer', "
          "'{\"token\":\"t\"}', 30000, 1, $8)",
          {id, col->ID, kUser, "Request " + std::to_string(i),
           "https://api.test/items/" + std::to_string(i),
           R"([{"key":"Accept","value":"application/json","enabled":true},)"
           R"({"key":"X-Off","value":"1","enabled":false}])",
           Filler(kBody, i), int64_t{(kRequests - i) / 3}});  // backwards, in runs of ties
      ASSERT_TRUE(r) << r.error().text();
      for (int e = 0; i % 50 == 7 && e < 2; ++e) {
        auto x = (*tx)->Exec(
            "INSERT INTO request_examples (id, request_id, name, status_code, status_text, "
            "headers, body, created_at) VALUES ($1, $2, $3, 200, '200 OK', "
            "'{\"Content-Type\":\"application/json\"}', $4, $5)",
            {id + "-example-" + std::to_string(e), id, "Example " + std::to_string(e),
             Filler(64 * 1024, -e), "2026-01-0" + std::to_string(e + 1) + " 10:00:00"});
        ASSERT_TRUE(x) << x.error().text();
      }
    }
    ASSERT_TRUE((*tx)->Commit());
  }
  // What the list and the export were before they were written in pieces.
  auto list = requests.GetByCollection(col->ID);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), size_t{kRequests});
  auto all = collections.GetAll(kUser);
  ASSERT_TRUE(all) << all.error().text();
  api::ExportHandler exporter(collections, requests);
  importexport::PostmanWriter file({col->ID, col->Name, std::string(importexport::kSchemaV21)});
  ASSERT_TRUE(exporter.buildPostmanItemRecursive(*col, *all, file));
  std::string exported = file.Finish();
  const int port = Start();
  ASSERT_GT(port, 0);

  Expected listed = JSONList(list->size(), [&](size_t i) {
    models::Request r = std::move((*list)[i]);
    const std::string body = std::move(r.BodyContent.String);
    r.BodyContent.String.clear();
    return WithText(base::WriteJSON(models::ToJSON(r)), R"("body_content":{"String":)", body);
  });
  ExpectStreamed(port, "/api/v1/requests/by-collection/" + col->ID, listed, 48 * kMiB);
  list = {};

  bool given = false;
  Expected file_text([&]() -> std::string {
    if (given) return "";
    given = true;
    return std::move(exported);
  });
  ExpectStreamed(port, "/api/v1/export/collection/" + col->ID + "?user_id=" + kUser, file_text,
                 48 * kMiB);
}

}  // namespace
}  // namespace velquin::sidecar
