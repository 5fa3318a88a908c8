// The work manager's two hot paths over real HTTP on loopback, on a SQLite
// file in a temporary folder:
//  - GET /api/v1/projects/:id/tasks of a project with TASKS tasks, beside
//    the bare list query on the same Manager, run by a route of the same
//    server that answers only the row count: both then run on the server's
//    workers, fetched over the same kept-alive connection, so the ratio is
//    the list's own work (rows to JSON, sent and received). The query run
//    on the bench's own thread stays as an info row: pinned to two cores
//    that others' unpinned work also lands on, that thread and the worker
//    often sit on different cores, and whichever core is busier slows one
//    side alone (rounds alternate, so drift hits all three alike);
//  - STREAMS open task streams of that project receiving one event per
//    round: through PUT /api/v1/tasks/:id (clock from sending the update,
//    beside that update's own round trip) and through a direct publication
//    on the bus (clock from the publication, beside the first stream's
//    receipt).
// The list is fetched with libcurl on one kept-alive handle, as a browser
// would; each stream reader runs on its own thread and stamps the event's
// arrival.
//
//   projects_bench [TASKS [STREAMS [ROUNDS]]]    (defaults 10000, 100, 20)
// Exits 1 when something fails, 0 otherwise; targets are reported, not enforced.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "bench/curl_get.hpp"
#include "internal/api/projects/project_routes.hpp"
#include "internal/database/manager.hpp"
#include "internal/realtime/tasks.hpp"
#include "internal/repository/work/project_repo.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"

namespace {

using namespace velquin;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "projects_bench: %s\n", why.c_str());
  std::exit(1);
}

// The body of a GET that must answer 200.
const std::string& get(bench::CurlGet& fetch, const std::string& url) {
  const long status = fetch.Get(url);
  if (status != 200) die(url + " answered " + std::to_string(status));
  return fetch.body();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double worst(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// `verdict` empty: an informational row.
void row(const char* name, double ours, double base, const char* target, const char* verdict) {
  char o[32], b[32], r[32];
  std::snprintf(o, sizeof o, "%.2f ms", ours);
  std::snprintf(b, sizeof b, "%.2f ms", base);
  std::snprintf(r, sizeof r, "%.2fx", base > 0 ? ours / base : 0.0);
  std::printf("%-40s %13s %13s %8s %15s  %s\n", name, o, b, r, target, verdict);
}
const char* verdict(bool pass) { return pass ? "PASS" : "MISS"; }

std::string seedTasks(database::Manager& mgr, int n) {
  models::ProjectInput p;
  p.Name = "Bench";
  auto project = repository::ProjectRepository(mgr).Create("bench-user", p);
  if (!project) die("create project: " + project.error().text());
  auto db = mgr.GetDB();
  if (!db) die(db.error().text());
  auto tx = (*db)->Begin();
  if (!tx) die("begin: " + tx.error().text());
  const char* statuses[] = {"todo", "in_progress", "review", "done"};
  const char* priorities[] = {"low", "medium", "high", "urgent"};
  for (int i = 0; i < n; ++i) {
    const std::string id = "task-" + std::to_string(i);
    auto r = (*tx)->Exec(
        "INSERT INTO tasks (id, project_id, user_id, title, description, status, priority, "
        "assignee_id, due_date, tags, sort_order) VALUES ($1, $2, 'bench-user', $3, $4, $5, $6, "
        "$7, $8, $9, $10)",
        {id, project->ID, "Task number " + std::to_string(i),
         "A description of moderate length, as a board card carries one, for task " +
             std::to_string(i),
         statuses[i % 4], priorities[i % 4], i % 3 == 0 ? base::sql::Value("bench-user") : nullptr,
         i % 2 == 0 ? base::sql::Value("2025-06-01T12:00:00Z") : nullptr, R"(["bench","load"])",
         i});
    if (!r) die("insert task: " + r.error().text());
  }
  if (auto st = (*tx)->Commit(); !st) die("commit: " + st.error().text());
  return project->ID;
}

// STREAMS readers, each on its own thread, stamping every event's arrival.
class Readers {
 public:
  Readers(int port, const std::string& projectID, int streams, int rounds)
      : got_(streams, std::vector<Clock::time_point>(rounds)) {
    const std::string target = "/api/v1/projects/" + projectID + "/tasks/stream";
    for (int i = 0; i < streams; ++i) {
      threads_.emplace_back([this, i, port, target, rounds] { read(i, port, target, rounds); });
    }
    // A stream's head leaves with its first event: publish one once all are subscribed.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (realtime::TaskSubscribers(projectID) < static_cast<size_t>(streams)) {
      if (Clock::now() > until) die("streams did not subscribe within 30 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    realtime::PublishTask({realtime::kTaskUpdated, projectID, "warm-up"});
  }
  ~Readers() {
    for (auto& t : threads_) t.join();
  }

  // Waits until every reader is waiting for round r's event.
  void awaitWaiting(int r) { spin(waiting_, (r + 1) * size()); }
  // Waits for every reader's round r event; returns each arrival.
  const std::vector<std::vector<Clock::time_point>>& awaitReceived(int r) {
    spin(received_, (r + 1) * size());
    if (failed_) die("a stream ended or sent an unexpected event");
    return got_;
  }
  int size() const { return static_cast<int>(got_.size()); }

 private:
  void read(int i, int port, const std::string& target, int rounds) {
    test::EventStreamClient client(port, target, {}, std::chrono::seconds(60));
    auto first = client.Next(std::chrono::seconds(30));
    if (!first || first->event != "task") failed_ = true;
    for (int r = 0; r < rounds; ++r) {
      ++waiting_;
      auto e = client.Next(std::chrono::seconds(30));
      got_[i][r] = Clock::now();
      if (!e || e->event != "task") failed_ = true;
      ++received_;
    }
    client.Close();
  }

  void spin(std::atomic<int>& counter, int want) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (counter.load() < want) {
      if (failed_) die("a stream ended or sent an unexpected event");
      if (Clock::now() > until) die("stream readers stalled");
      std::this_thread::yield();
    }
  }

  std::vector<std::vector<Clock::time_point>> got_;
  std::atomic<int> waiting_{0}, received_{0};
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  const int tasks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int streams = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  const int rounds = argc > 3 ? std::max(2, std::atoi(argv[3])) : 20;
  base::log::SetSinks({});

  test::TempDir tmp;
  database::Config cfg{std::string(database::kSQLite), tmp.file("bench.db"), "", true};
  auto handle = database::InitDatabase(cfg);
  if (!handle) die("open database: " + handle.error().text());
  database::Manager mgr;
  mgr.SetDB(*handle, cfg);
  const std::string project = seedTasks(mgr, tasks);

  // The list's own statement, text for text, on the same connection.
  const std::string bare =
      "SELECT id, project_id, user_id, title, description, status, priority, assignee_id, "
      "due_date, request_id, attachments, tags, sort_order, created_at, updated_at FROM tasks "
      "WHERE project_id = $1 ORDER BY sort_order ASC, created_at ASC";
  auto query = [&] {
    auto rows = mgr.Query(bare, {project});
    return rows ? static_cast<long>(rows->size()) : -1L;
  };

  auto handlers = api::NewProjectHandlers(mgr, false);
  web::Engine engine;
  engine.SetLogWriter([](std::string_view) {});
  api::registerProjectRoutes(engine.Group("/api/v1").Group(""), *handlers);
  engine.GET("/bench/bare-query", [&](web::Context& c) { c.String(200, std::to_string(query())); });
  web::testing::TestServer server(engine);
  test::HttpConnection conn(server.port());

  // ---- the list, beside the bare query ------------------------------------
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string listURL = origin + "/api/v1/projects/" + project + "/tasks";
  const std::string bareURL = origin + "/bench/bare-query";
  bench::CurlGet fetch;
  auto list = [&] { return get(fetch, listURL).size(); };
  auto served = [&] {
    if (get(fetch, bareURL) != std::to_string(tasks)) die("bare list query failed");
  };
  auto local = [&] {
    if (query() != tasks) die("bare list query failed");
  };
  const size_t bytes = list();  // warm-up: page cache, statement paths
  served();
  local();
  std::vector<double> listMs, servedMs, localMs;
  auto timed = [](std::vector<double>& into, auto&& fn) {
    const auto t0 = Clock::now();
    fn();
    into.push_back(ms(Clock::now() - t0));
  };
  for (int r = 0; r < rounds; ++r) {
    timed(listMs, list);
    timed(servedMs, served);
    timed(localMs, local);
  }

  // ---- one event to every stream ------------------------------------------
  // Even rounds update a task through the route, odd rounds publish directly.
  std::vector<double> putLast, putTrip, pubLast, pubFirst;
  {
    Readers readers(server.port(), project, streams, rounds);
    for (int r = 0; r < rounds; ++r) {
      readers.awaitWaiting(r);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let them block in their reads
      const bool viaRoute = r % 2 == 0;
      const auto t0 = Clock::now();
      if (viaRoute) {
        const std::string body = base::WriteJSON(
            base::json{{"project_id", project}, {"title", "Renamed " + std::to_string(r)}});
        auto res = conn.Request("PUT", "/api/v1/tasks/task-0",
                                {{"Content-Type", "application/json"}}, body);
        if (res.status != 200) die("task update answered " + std::to_string(res.status));
        putTrip.push_back(ms(Clock::now() - t0));
      } else {
        realtime::PublishTask({realtime::kTaskUpdated, project, "task-0"});
      }
      const auto& got = readers.awaitReceived(r);
      double first = 1e18, last = 0;
      for (const auto& perStream : got) {
        const double d = ms(perStream[r] - t0);
        first = std::min(first, d);
        last = std::max(last, d);
      }
      (viaRoute ? putLast : pubLast).push_back(last);
      if (!viaRoute) pubFirst.push_back(first);
    }
  }

  std::printf("%-40s %13s %13s %8s %15s  %s\n", "benchmark", "ours", "baseline", "ratio", "target",
              "result");
  char name[96];
  std::snprintf(name, sizeof name, "task list, %d tasks (median)", tasks);
  row(name, median(listMs), median(servedMs), "<= 1.20x",
      verdict(median(listMs) <= 1.2 * median(servedMs)));
  std::snprintf(name, sizeof name, "task list, %d tasks (worst)", tasks);
  row(name, worst(listMs), worst(servedMs), "-", "info");
  row("  vs query on bench thread (median)", median(listMs), median(localMs), "-", "info");
  row("  vs query on bench thread (worst)", worst(listMs), worst(localMs), "-", "info");
  std::snprintf(name, sizeof name, "publish -> all %d streams (median)", streams);
  row(name, median(pubLast), median(pubFirst), "-", "info");
  std::snprintf(name, sizeof name, "publish -> all %d streams (worst)", streams);
  row(name, worst(pubLast), worst(pubFirst), "< 10 ms", verdict(worst(pubLast) < 10));
  std::snprintf(name, sizeof name, "PUT -> all %d streams (median)", streams);
  row(name, median(putLast), median(putTrip), "-", "info");
  std::snprintf(name, sizeof name, "PUT -> all %d streams (worst)", streams);
  row(name, worst(putLast), worst(putTrip), "-", "info");
  std::printf(
      "  note: list body %zu bytes, %d rounds; baselines: the bare list query run by a route "
      "of the same server (info rows: run on the bench's own thread), the first stream's "
      "receipt, the update's own round trip (its SQLite writes)\n",
      bytes, rounds);
  if (auto st = server.Shutdown(std::chrono::seconds(5)); !st) die(st.error().text());
  return 0;
}
