// Postman import and export of a large generated collection over real HTTP
// on loopback into a fresh SQLite file, each beside a baseline measured in
// the same run: for import, plain INSERTs of the very rows the import wrote
// (collections, requests and sync rows, read back from its file) into a fresh
// file of the same schema, in one transaction; for export, one query a folder
// for the same rows, run by a route of the same server that answers only the
// row count, so that both sides run on its workers (the same reads on the
// bench's own thread are an info row). The export is fetched with libcurl on a kept-alive
// handle, as the shell and a browser fetch: the test harness's client spends
// more on receiving 2.6 MiB than the export spends on sending it. Beside it,
// for information, the same bytes sent alone by the same server to the same
// client: the share of the export that the read floor has no part in.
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
#include "bench/curl_get.hpp"
#include "internal/api/importexport/importexport_routes.hpp"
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

using bench::CurlGet;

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

// Export and its read floor are timed in turns, this many times a run, so
// that a noisy neighbour weighs on both alike.
constexpr int kExportTurns = 5;

struct Figures {
  double importMs, insertFloorMs;
  std::vector<double> exportMs, readFloorMs, localFloorMs, sendMs;
  size_t exportBytes, floorRows;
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
  // What the import wrote, parents before children, for the insert floor.
  std::vector<std::pair<std::string, base::sql::Rows>> written;
  {
    Database d;
    auto h = api::NewImportExportHandlers(d.mgr);
    web::Engine engine;
    engine.SetLogWriter([](std::string_view) {});
    api::registerImportExportRoutes(engine.Group("/api/v1").Group(""), *h);
    // The export's own bytes sent again in pieces of the same size, with no
    // reading or writing: what the transfer alone costs (an info figure).
    std::string exported;
    engine.Group("").GET("/bench/same-bytes", [&exported](web::Context& c) {
      web::BodyWriter& w = c.BeginBody(200, web::kJSONContentType);
      for (size_t at = 0; at < exported.size(); at += web::BodyWriter::kPieceBytes) {
        w.Buffer().append(exported, at, web::BodyWriter::kPieceBytes);
        if (!w.Flush()) return;
      }
    });
    // Read floor: the same rows, one query a folder, run by a route of the
    // same server that answers only the row count, so that it runs on the
    // server's workers as the export does.
    std::vector<std::string> floorIDs;
    auto readFloor = [&d, &floorIDs] {
      size_t rows = 0;
      for (const auto& folder : floorIDs) {
        auto reqs = d.mgr.Query(
            "SELECT id, name, method, url, headers, body_type, body_content, auth_type FROM "
            "requests "
            "WHERE collection_id = $1 ORDER BY sort_order, created_at",
            {folder});
        if (!reqs) die(reqs.error().text());
        rows += reqs->size();
      }
      return rows;
    };
    engine.Group("").GET("/bench/read-floor",
                         [&](web::Context& c) { c.String(200, std::to_string(readFloor())); });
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
    for (const char* q :
         {"SELECT * FROM collections ORDER BY parent_id IS NOT NULL, rowid",
          "SELECT * FROM requests ORDER BY rowid", "SELECT * FROM sync_queue ORDER BY rowid"}) {
      auto rows = d.mgr.Query(q, {});
      if (!rows) die(rows.error().text());
      const std::string_view text(q);
      const size_t from = text.find("FROM ") + 5;
      written.emplace_back(std::string(text.substr(from, text.find(' ', from) - from)),
                           std::move(*rows));
    }
    const std::string id = base::ordered_json::parse(r.body)["collection_id"];
    if (withExport) {
      CurlGet fetch;
      const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) +
                              "/api/v1/export/collection/" + id + "?user_id=u";
      const std::string origin = "http://127.0.0.1:" + std::to_string(srv.port());
      const std::string sameBytes = origin + "/bench/same-bytes";
      const std::string floorURL = origin + "/bench/read-floor";
      if (fetch.Get(url) != 200) die("GET " + url + " failed");  // warm-up: connection, statements
      auto folderIDs = d.mgr.Query("SELECT id FROM collections WHERE parent_id = $1", {id});
      if (!folderIDs) die(folderIDs.error().text());
      for (const auto& row : folderIDs->rows) floorIDs.push_back(row[0].AsText());
      const std::string allRows = std::to_string(folders * perFolder);
      for (int turn = 0; turn < kExportTurns; ++turn) {
        t0 = Clock::now();
        const long status = fetch.Get(url);
        out.exportMs.push_back(msSince(t0));
        if (status != 200) die("export answered " + std::to_string(status));
        if (turn == 0) {
          out.exportBytes = fetch.body().size();
          exported = fetch.body();
          const auto exported = base::ordered_json::parse(fetch.body());
          if (exported["item"].size() != static_cast<size_t>(folders) ||
              exported["item"][0]["item"].size() != static_cast<size_t>(perFolder)) {
            die("export does not hold the imported tree");
          }
        }

        t0 = Clock::now();
        if (fetch.Get(floorURL) != 200 || fetch.body() != allRows) die("read floor failed");
        out.readFloorMs.push_back(msSince(t0));

        t0 = Clock::now();
        if (readFloor() != static_cast<size_t>(folders * perFolder)) die("read floor failed");
        out.localFloorMs.push_back(msSince(t0));

        t0 = Clock::now();
        if (fetch.Get(sameBytes) != 200 || fetch.body() != exported)
          die("sending the bytes failed");
        out.sendMs.push_back(msSince(t0));
      }
    }
  }
  {
    // Insert floor: the same rows into a fresh file, one plain INSERT a row.
    Database d;
    auto t0 = Clock::now();
    auto handle = d.mgr.GetDB();
    if (!handle) die(handle.error().text());
    auto tx = (*handle)->Begin();
    if (!tx) die(tx.error().text());
    for (const auto& [table, rows] : written) {
      std::string sql = "INSERT INTO " + table + " (";
      std::string values;
      for (size_t i = 0; i < rows.columns.size(); ++i) {
        sql += (i ? ", " : "") + rows.columns[i].name;
        values += (i ? ", $" : "$") + std::to_string(i + 1);
      }
      sql += ") VALUES (" + values + ")";
      for (const auto& row : rows.rows) {
        if (auto r = (*tx)->Exec(sql, row); !r) die(table + ": " + r.error().text());
      }
    }
    if (auto st = (*tx)->Commit(); !st) die(st.error().text());
    out.insertFloorMs = msSince(t0);
    out.floorRows = 0;
    for (const auto& [table, rows] : written) out.floorRows += rows.size();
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
  std::vector<double> imp, exp, ins, rd, local, snd;
  size_t bytes = 0, floorRows = 0;
  for (int i = 0; i < runs; ++i) {
    auto f = runOnce(file, folders, perFolder, true);
    imp.push_back(f.importMs);
    exp.insert(exp.end(), f.exportMs.begin(), f.exportMs.end());
    ins.push_back(f.insertFloorMs);
    rd.insert(rd.end(), f.readFloorMs.begin(), f.readFloorMs.end());
    local.insert(local.end(), f.localFloorMs.begin(), f.localFloorMs.end());
    snd.insert(snd.end(), f.sendMs.begin(), f.sendMs.end());
    bytes = f.exportBytes;
    floorRows = f.floorRows;
  }
  const double i = median(imp), e = median(exp), fi = median(ins), fr = median(rd);
  const int n = folders * perFolder;
  bool ok = i <= 4 * fi && e <= 1.1 * fr;
  std::printf("%-50s %11s %11s %8s %12s  %s\n", "benchmark", "ours", "baseline", "ratio", "target",
              "result");
  auto row = [](const std::string& name, double ours, double base, const char* target, bool pass) {
    std::printf("%-50s %8.0f ms %8.0f ms %7.2fx %12s  %s\n", name.c_str(), ours, base, ours / base,
                target, pass ? "PASS" : "MISS");
  };
  row("import " + std::to_string(n) + " requests / " + std::to_string(folders) +
          " folders (vs inserts)",
      i, fi, "<= 4.00x", i <= 4 * fi);
  row("export of the same (vs folder reads)", e, fr, "<= 1.10x", e <= 1.1 * fr);
  auto info = [](const char* name, double ours, double base) {
    std::printf("%-50s %8.1f ms %8.1f ms %7.2fx %12s  %s\n", name, ours, base, ours / base, "-",
                "info");
  };
  // The same reads on the bench's own thread: pinned to two cores that
  // others' unpinned work also lands on, that thread and the server's
  // worker often sit on different cores, and the busier core slows one
  // side alone.
  info("  export vs folder reads on the bench thread", e, median(local));
  // What the export must do that the floor does not: send 2.6 MiB over
  // loopback into the client, which runs beside it on the same cores.
  info("  sending its bytes alone (vs folder reads)", median(snd), fr);
  std::printf(
      "  note: upload %.1f MiB, export %.1f MiB, median of %d runs (the export and its floors %d "
      "times each a run, in turns); the read floor runs behind a route of the same server, "
      "which answers its row count; the insert floor writes the %zu rows the import wrote\n",
      file.size() / 1048576.0, bytes / 1048576.0, runs, kExportTurns, floorRows);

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
