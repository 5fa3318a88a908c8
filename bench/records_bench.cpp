// Reading a pull answer of 10,000 task items from its JSON text through the
// shell's record reader (the text reader for the answer, the payload step and
// the task reader for each payload), beside parsing the same text with the
// JSON library alone, in the same run.
//
//   records_bench [ITEMS RUNS]   (default 10000 15)
//
// Prints the medians and their ratio; exits 1 when the target is missed and
// BENCH_STRICT=1.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/src/records/payload.hpp"
#include "desktop/src/records/records.hpp"

namespace velquin::records {

struct BenchItem {
  std::string item_type;
  std::string item_id;
  std::string operation;
  Json payload;
};
struct BenchAnswer {
  std::vector<BenchItem> items;
  int64_t last_sync_timestamp = 0;
};

namespace {
constexpr FieldSpec kItemFields[] = {
    field<&BenchItem::item_type>("item_type"),
    field<&BenchItem::item_id>("item_id"),
    field<&BenchItem::operation>("operation"),
    field<&BenchItem::payload>("payload"),
};
constexpr FieldSpec kAnswerFields[] = {
    field<&BenchAnswer::items>("items"),
    field<&BenchAnswer::last_sync_timestamp>("last_sync_timestamp"),
};
const RecordSpec kItemSpec{"SyncItem", kItemFields};
const RecordSpec kAnswerSpec{"SyncPullResponse", kAnswerFields};
}  // namespace

template <>
const RecordSpec& record_spec<BenchItem>() {
  return kItemSpec;
}
template <>
const RecordSpec& record_spec<BenchAnswer>() {
  return kAnswerSpec;
}

}  // namespace velquin::records

namespace {

using namespace velquin::records;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "records_bench: %s\n", msg.c_str());
  std::exit(2);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A pull answer in the sync server's form: payload keys in ascending order,
// no id, user id or creation time, due dates as RFC 3339 texts.
std::string pull_answer(int n) {
  std::string out = "{\"items\":[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    const bool due = i % 3 != 0;
    out += fmt::format(
        R"({{"item_type":"task","item_id":"5f0c2d7e-1b3a-4c55-9e61-{:012d}","operation":"upsert",)"
        R"("payload":{{"assignee_id":{},"attachments":null,"description":"Task number {} with a )"
        R"(line of description text","due_date":{},"organization_id":"org-1","priority":"medium",)"
        R"("project_id":"6a1d3c9b-2e4f-4a7b-8c0d-000000000001","request_id":null,"sort_order":{},)"
        R"("status":"todo","tags":"[\"backend\",\"sync\"]","title":"Ship item {}",)"
        R"("updated_at":{}}}}})",
        i, i % 2 ? "\"7c9e6679-7425-40de-944b-e07fc1f90ae7\"" : "null", i,
        due ? fmt::format("\"2030-01-{:02d}T03:04:05.5Z\"", 1 + i % 28) : "null", i, i,
        1765000000 + i);
  }
  out += "],\"last_sync_timestamp\":1765999999}";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  if (items <= 0 || runs <= 0) die("usage: records_bench [ITEMS RUNS]");
  const std::string text = pull_answer(items);

  std::vector<double> ours, bare;
  size_t checksum = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto parsed = Json::parse(text);
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    checksum += parsed["items"].size();

    t0 = Clock::now();
    auto answer = read_text<BenchAnswer>(text);
    if (!answer) die(answer.error().text());
    std::vector<Task> tasks;
    tasks.reserve(answer->items.size());
    for (auto& item : answer->items) {
      prepare_pulled_payload(item.item_type, item.item_id, item.payload);
      auto task = deserialize_task(std::move(item.payload));
      if (!task) die("Failed to parse task payload: " + task.error().text());
      tasks.push_back(std::move(*task));
    }
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    checksum += tasks.size();
  }
  if (checksum != static_cast<size_t>(2 * items * runs)) die("item count mismatch");

  const double o = median(ours), b = median(bare), ratio = o / b;
  const bool ok = ratio <= 1.5;
  std::printf("%-44s %11s %11s %8s %10s  %s\n", "benchmark", "ours", "baseline", "ratio", "target",
              "result");
  std::printf("%-44s %8.1f ms %8.1f ms %7.2fx %10s  %s\n",
              fmt::format("read {} pulled tasks (vs bare JSON parse)", items).c_str(), o, b, ratio,
              "<= 1.50x", ok ? "PASS" : "MISS");
  std::printf(
      "  note: pull answer %.1f MiB, median of %d runs; ours reads the answer's text into\n"
      "        sync items, runs the payload step and reads each payload as a Task\n",
      text.size() / 1048576.0, runs);
  const char* strict = std::getenv("BENCH_STRICT");
  return strict && std::string(strict) == "1" && !ok ? 1 : 0;
}
