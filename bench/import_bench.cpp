// Postman import and export of a large generated collection over real HTTP
// on loopback into a fresh SQLite file, each beside a baseline measured in
// the same run: the single-row statements the stores cannot go below (one
// INSERT a record and one a sync row, in one transaction) for import, and one
// query a folder for the same rows for export.
//
//   velquin_import_bench [FOLDERS REQUESTS_PER_FOLDER RUNS]   (default 200 50 3)
//
// Prints one line per figure (median of RUNS); without arguments it also
// imports ten times as many requests once, so the growth with size shows,
// and reports the longest wait of another caller for the database during
// that import. Exits 1 when a target is missed and BENCH_STRICT=1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "internal/api/importexport_routes.hpp"
#include "internal/web/web_test_server.hpp"
#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"

namespace {

using namespace velquin;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "import_bench: %s\n", msg.c_str());
  std::exit(2);
}

// Folders of requests with headers, a JSON body and bearer auth: what a real
// collection mostly holds.
std::string generateCollection(int folders, int perFolder) {
  base::ordered_json items = base::ordered_json::array();
  for (int f = 0; f < folders; ++f) {
    base::ordered_json reqs = base::ordered_json::array();
    for (int r = 0; r < perFolder; ++r) {
      const std::string n = std::to_string(f) + "-" + std::to_string(r);
      reqs.push_back(
          {{"name", "Request " + n},
           {"request",
            {{"method", r % 2 ? "POST" : "GET"},
             {"header",
              {{{"key", "Accept"}, {"value", "application/json"}},
               {{"key", "X-Trace"}, {"value", "trace-" + n}}}},
             {"body", {{"mode", "raw"}, {"raw", R"({"id":")" + n + R"(","qty":2})"}}},
             {"url", {{"raw", "{{base}}/items/" + n + "?page=1"}}},
             {"auth",
              {{"type", "bearer"}, {"bearer", {{{"key", "token"}, {"value", "{{token}}"}}}}}}}}});
    }
    items.push_back({{"name", "Folder " + std::to_string(f)}, {"item", std::move(reqs)}});
  }
  return base::WriteJSON(base::ordered_json{
      {"info", {{"name", "Bench"}, {"schema", std::string(importexport::kSchemaV21)}}},
      {"item", std::move(items)}});
}

struct Database {
  test::TempDir dir;
  database::Manager mgr;
  Database() {
    database::Config cfg{std::string(database::kSQLite), dir.file("velquin.db"), "", true};
    auto db = database::InitDatabase(cfg);
    if (!db) die(db.error().text());
    mgr.SetDB(*db, cfg);
  }
};

struct Figures {
  double importMs, exportMs, insertFloorMs, readFloorMs;
  size_t exportBytes;
  double longestReadMs, idleReadMs;  // another caller's read during the import, and alone
};

// One small read of another caller, as a list route makes it.
double timedRead(database::Manager& mgr) {
  const auto t0 = Clock::now();
  auto r = mgr.Query("SELECT COUNT(*) FROM collections WHERE user_id = $1", {std::string("u")});
  if (!r) die(r.error().text());
  return msSince(t0);
}

Figures runOnce(const std::string& file, int folders, int perFolder, bool withExport) {
  Figures out{};
  {
    Database d;
    auto h = api::NewImportExportHandlers(d.mgr);
    web::Engine engine;
    engine.SetLogWriter([](std::string_view) {});
    api::registerImportExportRoutes(engine.Group("/api/v1").Group(""), *h);
    web::ServerOptions opts;
    opts.read_timeout = std::chrono::minutes(5);
    // 100,000 requests upload past the sidecar's default 20 MiB cap, which
    // MAX_REQUEST_BODY_BYTES raises; the figure here is the import's.
    opts.max_body_bytes = int64_t{256} << 20;
    web::testing::TestServer srv(engine, opts);

    const std::string boundary = "bench-boundary-9d1e";
    const std::string body =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.json\""
        "\r\nContent-Type: application/json\r\n\r\n" +
        file + "\r\n--" + boundary + "--\r\n";
    test::HttpConnection conn(srv.port());
    std::vector<double> idle;
    for (int i = 0; i < 20; ++i) idle.push_back(timedRead(d.mgr));
    out.idleReadMs = median(idle);
    std::atomic<bool> importing{true};
    std::thread reader([&] {
      while (importing.load()) {
        out.longestReadMs = std::max(out.longestReadMs, timedRead(d.mgr));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto t0 = Clock::now();
    auto r = conn.Request("POST", "/api/v1/import/postman?user_id=u",
                          {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body,
                          std::chrono::minutes(5));
    out.importMs = msSince(t0);
    importing = false;
    reader.join();
    if (r.status != 200) die("import answered " + std::to_string(r.status) + ": " + r.body);
    const std::string id = base::ordered_json::parse(r.body)["collection_id"];
    if (withExport) {
      t0 = Clock::now();
      auto e = conn.Request("GET", "/api/v1/export/collection/" + id + "?user_id=u", {}, "",
                            std::chrono::minutes(5));
      out.exportMs = msSince(t0);
      if (e.status != 200) die("export answered " + std::to_string(e.status));
      out.exportBytes = e.body.size();
      const auto exported = base::ordered_json::parse(e.body);
      if (exported["item"].size() != static_cast<size_t>(folders) ||
          exported["item"][0]["item"].size() != static_cast<size_t>(perFolder)) {
        die("export does not hold the imported tree");
      }

      // Read floor: the same rows, one query a folder.
      auto folderIDs = d.mgr.Query("SELECT id FROM collections WHERE parent_id = $1", {id});
      if (!folderIDs) die(folderIDs.error().text());
      t0 = Clock::now();
      size_t rows = 0;
      for (const auto& row : folderIDs->rows) {
        auto reqs = d.mgr.Query(
            "SELECT id, name, method, url, headers, body_type, body_content, auth_type FROM "
            "requests "
            "WHERE collection_id = $1 ORDER BY sort_order, created_at",
            {row[0].AsText()});
        if (!reqs) die(reqs.error().text());
        rows += reqs->size();
      }
      out.readFloorMs = msSince(t0);
      if (rows != static_cast<size_t>(folders * perFolder)) die("read floor saw too few rows");
    }
  }
  {
    // Insert floor on a fresh file: two single-row statements a record, in
    // one transaction as the import writes them.
    Database d;
    if (auto r = d.mgr.Exec("CREATE TABLE floor (id TEXT PRIMARY KEY, payload TEXT)"); !r) {
      die(r.error().text());
    }
    auto handle = d.mgr.GetDB();
    if (!handle) die(handle.error().text());
    const int records = 1 + folders + folders * perFolder;
    auto t0 = Clock::now();
    auto tx = (*handle)->Begin();
    if (!tx) die(tx.error().text());
    for (int i = 0; i < 2 * records; ++i) {
      auto r = (*tx)->Exec("INSERT INTO floor (id, payload) VALUES ($1, $2)",
                           {std::to_string(i), std::string(160, 'x')});
      if (!r) die(r.error().text());
    }
    if (auto st = (*tx)->Commit(); !st) die(st.error().text());
    out.insertFloorMs = msSince(t0);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 200;
  const int perFolder = argc > 2 ? std::atoi(argv[2]) : 50;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  if (folders <= 0 || perFolder <= 0 || runs <= 0)
    die("usage: import_bench [FOLDERS PER_FOLDER RUNS]");
  base::log::SetSinks({});  // the stores' log lines would time the terminal

  const std::string file = generateCollection(folders, perFolder);
  std::vector<double> imp, exp, ins, rd;
  size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto f = runOnce(file, folders, perFolder, true);
    imp.push_back(f.importMs);
    exp.push_back(f.exportMs);
    ins.push_back(f.insertFloorMs);
    rd.push_back(f.readFloorMs);
    bytes = f.exportBytes;
  }
  const double i = median(imp), e = median(exp), fi = median(ins), fr = median(rd);
  const int n = folders * perFolder;
  bool ok = i < 2000 && e < 1000;
  std::printf("%-50s %11s %11s %8s %12s  %s\n", "benchmark", "ours", "baseline", "ratio", "target",
              "result");
  auto row = [](const std::string& name, double ours, double base, const char* target, bool pass) {
    std::printf("%-50s %8.0f ms %8.0f ms %7.2fx %12s  %s\n", name.c_str(), ours, base, ours / base,
                target, pass ? "PASS" : "MISS");
  };
  row("import " + std::to_string(n) + " requests / " + std::to_string(folders) +
          " folders (vs inserts)",
      i, fi, "< 2000 ms", i < 2000);
  row("export of the same (vs folder reads)", e, fr, "< 1000 ms", e < 1000);
  std::printf("  note: upload %.1f MiB, export %.1f MiB, median of %d runs\n",
              file.size() / 1048576.0, bytes / 1048576.0, runs);

  if (argc <= 1) {
    // Ten times the requests in ten times the folders: the time should grow
    // about as much, and another caller should wait far less than the import.
    const int bigFolders = folders * 5, bigPer = perFolder * 2, bigN = bigFolders * bigPer;
    const std::string big = generateCollection(bigFolders, bigPer);
    auto f = runOnce(big, bigFolders, bigPer, false);
    const double growth = f.importMs / i;
    const bool linear = growth < 15;
    const bool shortHold = f.longestReadMs < f.importMs / 4;
    ok = ok && linear && shortHold;
    row("import " + std::to_string(bigN) + " requests / " + std::to_string(bigFolders) +
            " folders (vs inserts)",
        f.importMs, f.insertFloorMs, "-", true);
    std::printf(
        "%-50s %10.2fx %10.2fx %7.2fx %12s  %s\n",
        ("growth " + std::to_string(n) + " -> " + std::to_string(bigN) + " (vs size)").c_str(),
        growth, static_cast<double>(bigN) / n, growth * n / bigN, "< 15x",
        linear ? "PASS" : "MISS");
    row("longest other read during it (vs alone)", f.longestReadMs, f.idleReadMs, "< import/4",
        shortHold);
    std::printf(
        "  note: upload %.1f MiB, 1 run; the read is a small query on the same connection\n",
        big.size() / 1048576.0);
  }
  const char* strict = std::getenv("BENCH_STRICT");
  return strict && std::string(strict) == "1" && !ok ? 1 : 0;
}
