/*
 * Drives the updater through its JSON commands against a local HTTPS server, then feeds its
 * signature and archive readers files made by the real minisign and GNU tar programs. The fixture
 * lays out an installed program folder, signs packages with a key of its own and serves a manifest
 * pointing at them; a command's answer travels from a host thread back to the test through a
 * future. Failure cases compare the folder with the snapshot taken in `SetUp`, so a change to the
 * installed files must refresh that snapshot first. The `mu` mutex guards the package choice
 * shared with the server's handler.
 */
#include "desktop/framework/plugins/updater/updater.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop/framework/plugins/updater/minisign.hpp"
#include "desktop/framework/plugins/updater/package.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_servers.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::framework::updater {
namespace {

namespace fs = std::filesystem;

// Runs tasks on threads of their own and joins them at the end.
test::ServerResponse body_response(std::string body) {
  test::ServerResponse r;
  r.body = std::move(body);
  return r;
}

// Stands in for the shell. Main-thread work runs inline on whichever thread asks for it, so a
// reply may arrive on a task thread, which is why the fixture's `call` waits on a future. The
// fixture declares its host last, so it is destroyed first and joins the task threads while the
// server and the keys still exist.
class TestHost final : public PluginHost {
 public:
  ~TestHost() override {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }
  void run_task(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(task));
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool emit_to(std::string_view, std::string_view, const Json&) override { return true; }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// A minisign key pair made for the test.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8];

  TestKey() {
    // `sodium_init` returns 1 when the library was already set up, as happens with a second key in
    // the same process; only a negative value is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }

  // The Base64 of the public-key file, as the settings carry it.
  std::string pubkey_setting() const {
    // The raw key is 42 bytes: the two-letter algorithm mark, the 8-byte key id and the 32-byte
    // Ed25519 key. A signature carries the same id, which lets a verifier tell a wrong key from a
    // wrong signature.
    std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(id), 8) +
                      std::string(reinterpret_cast<const char*>(pk), 32);
    char hex[17];
    // Prints the id from its last byte to its first, as a little-endian number reads. Each call
    // writes two digits and a terminator that the next call overwrites, so 8 bytes fill 16
    // characters and the 17th holds the final terminator.
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", id[7 - i]);
    std::string file = "untrusted comment: minisign public key " + std::string(hex) + "\n" +
                       base64_encode(raw) + "\n";
    // The key is now Base64 twice over: once inside the file's second line, and once more around
    // the whole file.
    return base64_encode(file);
  }

  // The Base64 of a signature file over `data`.
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string trusted = "timestamp:1700000000\tfile:update.tar.gz") const {
    // In prehashed form the Ed25519 signature covers the 64-byte BLAKE2b digest of the data; in
    // legacy form it covers the data itself. The same bytes therefore give two signatures that
    // cannot stand in for each other.
    unsigned char sig[64];
    if (prehashed) {
      unsigned char digest[64];
      crypto_generichash(digest, 64, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, digest, 64, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), sk);
    }
    std::string sig_s(reinterpret_cast<const char*>(sig), 64);
    // The second signature covers the first signature's 64 bytes followed by the trusted comment.
    // Editing the comment thus breaks this one and leaves the package signature good.
    std::string global_in = sig_s + trusted;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_in.data()),
                         global_in.size(), sk);
    // The mark tells the verifier which form to check: "ED" for prehashed, "Ed" for legacy. With
    // the id and the signature the line holds 2 + 8 + 64 = 74 bytes before Base64.
    std::string line = std::string(prehashed ? "ED" : "Ed") +
                       std::string(reinterpret_cast<const char*>(id), 8) + sig_s;
    std::string file = "untrusted comment: signature from the test key\n" + base64_encode(line) +
                       "\ntrusted comment: " + trusted + "\n" +
                       base64_encode(std::string(reinterpret_cast<const char*>(global), 64)) + "\n";
    return base64_encode(file);
  }
};

// A ustar archive of the entries, gzip-compressed.
struct Entry {
  std::string name;
  std::string data;
  unsigned mode = 0644;
  // The ustar type flag: '0' is a regular file, '5' a folder and '2' a symbolic link.
  char type = '0';
};

// Builds the archive by hand so that tests can hold entries an ordinary tar run would not write,
// such as "../escaped.txt". Each entry is a 512-byte header, then its data padded to a full block.
std::string tar_gz(const std::vector<Entry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    char h[512] = {0};
    // Names are cut at the 100 bytes of the name field; the ustar prefix field is not filled, so
    // entries here need short names.
    std::memcpy(h, e.name.data(), std::min<size_t>(e.name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", e.mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Numbers are octal text with a terminator: a size of 4 becomes "00000000004", eleven digits
    // in a field of twelve.
    std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(e.data.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = e.type;
    // Copies six bytes so that the terminator goes along, as the ustar magic requires; the version
    // "00" follows without one.
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is taken with its own field read as eight spaces, so they must be in place
    // before the sum and the digits written only after it.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    // The unsigned type matters: with a signed char, bytes above 127 would be subtracted from the
    // sum.
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    tar.append(h, 512);
    tar += e.data;
    // The outer remainder keeps full blocks from gaining an extra one: 4 bytes of data get 508 of
    // padding, while 0 or 512 bytes get none.
    tar.append((512 - e.data.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of a tar archive.
  tar.append(1024, '\0');
  return test::Gzip(tar);
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file under a folder with its content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // Only regular files are recorded. Empty folders and permissions do not show in a snapshot, so
  // tests that care about the executable bit check it separately.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  return out;
}

// The order matters: the failed-install test removes the marker as entry 0 and the program as
// entry 1. Nothing here lies under "old", so a surviving "old" folder would mean the package was
// merged into the installed one.
std::vector<Entry> new_version_files() {
  return {{".velquin-package", ""},
          {"desktop", "#!/bin/sh\necho 0.2.0\n", 0755},
          {"velquin", "#!/bin/sh\necho sidecar 0.2.0\n", 0755},
          {"share/", "", 0755, '5'},
          {"share/notes.txt", "new\n"}};
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_dir = fs::path(tmp.path()) / "velquin";
    fs::create_directories(app_dir / "old");
    std::ofstream(app_dir / ".velquin-package");
    std::ofstream(app_dir / "desktop") << "#!/bin/sh\necho 0.1.0\n";
    std::ofstream(app_dir / "velquin") << "#!/bin/sh\necho sidecar 0.1.0\n";
    std::ofstream(app_dir / "old" / "file.txt") << "old\n";
    fs::permissions(app_dir / "desktop", fs::perms::owner_all);
    // Taken last, once the installed tree is complete; `expect_unchanged` compares against it.
    installed = snapshot(app_dir);
    package = tar_gz(new_version_files());
    https.Handle("/pkg.tar.gz", [this](const test::ServerRequest&) {
      // Tests change `served_package` under the same lock, because a request may be answered on
      // another thread. An empty value means the good package, so an empty body cannot be served
      // this way.
      std::lock_guard lock(mu);
      return body_response(served_package.empty() ? package : served_package);
    });
  }

  UpdaterOptions options(Json endpoints) {
    UpdaterOptions o;
    o.settings = {{"endpoints", std::move(endpoints)}, {"pubkey", key.pubkey_setting()}};
    o.current_version = *SemanticVersion::parse("0.1.0");
    // Without the folder and the program name the plugin would fall back to the running program,
    // which here is the test binary itself.
    o.install_dir = app_dir;
    o.program_name = "desktop";
    o.ca_pem = cert.ca_pem;
    return o;
  }

  // Publishes the manifest in its "platforms" form under the default target's key. The signature
  // is passed in unchecked, so a caller can pair any signature with any package.
  void serve_manifest(const std::string& version, const std::string& signature,
                      std::string url = "") {
    if (url.empty()) url = https.URL("/pkg.tar.gz");
    Json manifest = {{"version", version},
                     {"notes", "Faster and friendlier."},
                     {"pub_date", "2026-12-01T00:00:00Z"},
                     {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
    https.Handle("/latest.json",
                 [manifest](const test::ServerRequest&) { return body_response(manifest.dump()); });
  }

  CallResult call(UpdaterPlugin& plugin, const std::string& command, Json args = Json::object()) {
    // Shared with the reply, so an answer that comes after the wait has given up still finds a
    // living promise.
    auto promise = std::make_shared<std::promise<CallResult>>();
    auto future = promise->get_future();
    Reply reply([promise](CallResult r) { promise->set_value(std::move(r)); });
    bool known = plugin.handle(PluginCall{"main", command, std::move(args), {}, reply});
    if (!known) return std::unexpected("unknown command");
    // A command that never answers becomes an error after the safety limit, where a plain `get`
    // would hang the whole run.
    if (future.wait_for(test::kSafetyNet) != std::future_status::ready)
      return std::unexpected("no answer");
    return future.get();
  }

  // check, then download_and_install: the final answer.
  CallResult update(UpdaterPlugin& plugin) {
    // An error from the check is passed on as it is, so a test sees the refusal whichever of the
    // two steps made it.
    auto checked = call(plugin, "check");
    if (!checked) return checked;
    if (checked->is_null()) return std::unexpected("no update");
    return call(plugin, "download_and_install", {{"rid", (*checked)["rid"]}});
  }

  void expect_unchanged() {
    EXPECT_EQ(snapshot(app_dir), installed);
    // No staging folder or backup left beside the installed one.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
    // The temporary folder holds just the program folder, so anything an install leaves beside it
    // raises the count above 1.
    EXPECT_EQ(entries, 1u);
  }

  test::TempDir tmp;
  fs::path app_dir;
  std::map<std::string, std::string> installed;
  TestKey key;
  // Must stay ahead of the server, whose initializer uses it; members are built in the order of
  // their declaration.
  test::TestCertificate cert = test::TestCertificate::Generate({"127.0.0.1"});
  test::TestHttpServer https{cert};
  std::mutex mu;
  std::string package;
  std::string served_package;  // when set, served instead of `package`
  TestHost host;
};

TEST_F(UpdaterTest, InstallsNewerSignedPackage) {
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    // The framework has already run this once, but the second round needs it again, since the
    // first ends by deleting the program folder.
    SetUp();
    serve_manifest("0.2.0", key.sign(package, prehashed));
    UpdaterPlugin plugin(options({https.URL("/latest.json")}));
    plugin.attach(host);

    auto checked = call(plugin, "check");
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ((*checked)["currentVersion"], "0.1.0");
    EXPECT_EQ((*checked)["version"], "0.2.0");
    EXPECT_EQ((*checked)["body"], "Faster and friendlier.");
    EXPECT_EQ((*checked)["date"], "2026-12-01T00:00:00Z");

    auto downloaded = call(plugin, "download", {{"rid", (*checked)["rid"]}});
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
    EXPECT_EQ((*downloaded)["contentLength"], package.size());
    auto installed_now = call(plugin, "install", {{"rid", (*checked)["rid"]}});
    ASSERT_TRUE(installed_now.has_value()) << installed_now.error();

    auto files = snapshot(app_dir);
    // The marker, the two programs and share/notes.txt; the "share/" entry is a folder and is not
    // counted.
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(files["desktop"], "#!/bin/sh\necho 0.2.0\n");
    EXPECT_EQ(files["share/notes.txt"], "new\n");
    EXPECT_FALSE(fs::exists(app_dir / "old"));  // the old folder went as a whole
    EXPECT_TRUE((fs::status(app_dir / "desktop").permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
    size_t beside = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++beside;
    EXPECT_EQ(beside, 1u);
    // The update is used up.
    EXPECT_FALSE(call(plugin, "install", {{"rid", (*checked)["rid"]}}).has_value());
    fs::remove_all(app_dir);
  }
}

TEST_F(UpdaterTest, RefusesPackagesThatDoNotVerify) {
  TestKey other;
  std::string tampered = package;
  // Flips one bit in the middle of the package, while the signature stays the one made over the
  // untouched bytes.
  tampered[tampered.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    std::string signature;
    std::string served;
    const char* error;
  };
  std::string good_sig = key.sign(package);
  // A signature whose trusted comment was changed after signing.
  std::string file = *base64_decode(good_sig);
  // One decoding exposes the trusted comment as plain text. Both strings are 18 characters, so
  // nothing but the comment's wording changes and only the signature over it can fail.
  auto at = file.find("file:update.tar.gz");
  file.replace(at, 18, "file:other.tar.gz!");
  std::string comment_changed = base64_encode(file);
  // An empty `served` makes the handler fall back to the good package, so in those rows the
  // signature alone is at fault.
  const Case cases[] = {
      {"tampered package", good_sig, tampered, "does not match its content"},
      {"another key", other.sign(package), "", "signed with another key"},
      {"trusted comment changed", comment_changed, "", "trusted comment does not verify"},
      {"not a signature", base64_encode("hello"), "", "signature is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      served_package = c.served;
    }
    serve_manifest("0.2.0", c.signature);
    UpdaterPlugin plugin(options({https.URL("/latest.json")}));
    plugin.attach(host);
    auto result = update(plugin);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    expect_unchanged();
  }
}

TEST_F(UpdaterTest, OnlyNewerVersionIsAnUpdate) {
  struct Case {
    const char* version;
    bool update;
  };
  // The installed version is 0.1.0. A release candidate of 0.1.0 ranks below it and build metadata
  // does not count, so neither is newer; 0.1.1-beta is, because its patch number is higher. A
  // leading "v" is accepted and changes nothing.
  const Case cases[] = {{"0.0.9", false},         {"0.1.0", false},  {"0.1.0-rc.1", false},
                        {"0.1.0+build.2", false}, {"v0.1.0", false}, {"0.1.1-beta", true},
                        {"v0.2.0", true},         {"1.0.0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    serve_manifest(c.version, key.sign(package));
    UpdaterPlugin plugin(options({https.URL("/latest.json")}));
    plugin.attach(host);
    auto checked = call(plugin, "check");
    ASSERT_TRUE(checked.has_value()) << checked.error();
    // No update is a successful answer of null, not an error.
    EXPECT_EQ(!checked->is_null(), c.update);
  }
  expect_unchanged();
}

TEST_F(UpdaterTest, SpeaksOnlyHttps) {
  test::TestHttpServer plain;
  // A complete, correctly signed manifest in the flat form: if it were fetched, the check would
  // succeed, so a failure can come only from the refusal of plain HTTP.
  Json manifest = {
      {"version", "0.2.0"}, {"url", https.URL("/pkg.tar.gz")}, {"signature", key.sign(package)}};
  plain.Handle("/latest.json",
               [manifest](const test::ServerRequest&) { return body_response(manifest.dump()); });
  https.Handle("/moved", [&](const test::ServerRequest&) {
    test::ServerResponse r;
    r.status = 302;
    r.headers = {{"Location", plain.URL("/latest.json")}};
    return r;
  });

  struct Case {
    const char* name;
    Json endpoints;
    const char* error;
  };
  // The middle case lists a working HTTPS endpoint first: one plain HTTP entry is enough to refuse
  // the whole list.
  const Case cases[] = {
      {"http endpoint", {plain.URL("/latest.json")}, "must use HTTPS"},
      {"http beside https",
       {https.URL("/latest.json"), plain.URL("/latest.json")},
       "must use HTTPS"},
      {"redirect to http", {https.URL("/moved")}, "Protocol \"http\" not supported"},
  };
  serve_manifest("0.2.0", key.sign(package));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterPlugin plugin(options(c.endpoints));
    plugin.attach(host);
    auto checked = call(plugin, "check");
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().find(c.error), std::string::npos) << checked.error();
  }
  // Refusal must come before any contact: not even the redirect may reach the plain server.
  EXPECT_EQ(plain.RequestCount(), 0u);

  // A manifest that points at an http package.
  serve_manifest("0.2.0", key.sign(package), plain.URL("/pkg.tar.gz"));
  UpdaterPlugin plugin(options({https.URL("/latest.json")}));
  plugin.attach(host);
  auto checked = call(plugin, "check");
  // The package URL is judged while the manifest is read, so the check itself fails and no
  // download is tried.
  ASSERT_FALSE(checked.has_value());
  EXPECT_NE(checked.error().find("must be served over HTTPS"), std::string::npos);
  EXPECT_EQ(plain.RequestCount(), 0u);
  expect_unchanged();
}

TEST_F(UpdaterTest, TriesEndpointsInTurnAndReportsBadManifests) {
  // Makes a handler that holds its own copies of the status and the body, since it is called long
  // after this function has returned.
  auto answer = [](int status, std::string body) {
    return [status, body](const test::ServerRequest&) {
      test::ServerResponse r = body_response(body);
      r.status = status;
      return r;
    };
  };
  https.Handle("/broken", answer(500, "oops"));
  https.Handle("/not-json", answer(200, "<html>"));
  https.Handle("/no-version", answer(200, R"({"notes":"x"})"));
  https.Handle("/bad-version", answer(200, R"({"version":"latest"})"));
  https.Handle(
      "/other-platform",
      answer(
          200,
          R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x","signature":"s"}}})"));
  https.Handle("/no-signature", answer(200, R"({"version":"0.2.0","url":"https://x"})"));
  // Status 204 is how a server says there is no update; it is not one of the failures below.
  https.Handle("/nothing-new", answer(204, ""));
  serve_manifest("0.2.0", key.sign(package));

  struct Case {
    const char* path;
    const char* error;
  };
  const Case cases[] = {{"/broken", "answered status 500"},
                        {"/not-json", "did not answer a release manifest"},
                        {"/no-version", "did not answer a release manifest"},
                        {"/bad-version", "not a semantic version: latest"},
                        {"/other-platform", "no package for linux-x86_64"},
                        {"/no-signature", "lacks the package's url or signature"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // With a single endpoint its failure becomes the answer: a general message that also carries
    // the endpoint's own reason, so both parts are looked for.
    UpdaterPlugin alone(options({https.URL(c.path)}));
    alone.attach(host);
    auto checked = call(alone, "check");
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().find("could not fetch a valid release manifest"), std::string::npos);
    EXPECT_NE(checked.error().find(c.error), std::string::npos) << checked.error();

    // A later endpoint that answers well is taken.
    UpdaterPlugin first_fails(options({https.URL(c.path), https.URL("/latest.json")}));
    first_fails.attach(host);
    auto next = call(first_fails, "check");
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ((*next)["version"], "0.2.0");
  }
  UpdaterPlugin none(options({https.URL("/nothing-new")}));
  none.attach(host);
  auto checked = call(none, "check");
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_TRUE(checked->is_null());
}

TEST_F(UpdaterTest, RefusesServerWithUntrustedCertificate) {
  serve_manifest("0.2.0", key.sign(package));
  auto o = options({https.URL("/latest.json")});
  // The host name is the same as the server's, so trust in the issuer is the only thing that
  // differs.
  o.ca_pem = test::TestCertificate::Generate({"127.0.0.1"}).ca_pem;  // another authority
  UpdaterPlugin plugin(o);
  plugin.attach(host);
  EXPECT_FALSE(call(plugin, "check").has_value());
}

TEST_F(UpdaterTest, NeedsEndpointAndKey) {
  struct Case {
    const char* name;
    Json settings;
    const char* error;
  };
  const Case cases[] = {
      {"no settings", Json(), "no update endpoint configured"},
      {"empty endpoints",
       {{"endpoints", Json::array()}, {"pubkey", key.pubkey_setting()}},
       "no update endpoint configured"},
      {"no key",
       {{"endpoints", {https.URL("/latest.json")}}, {"pubkey", ""}},
       "no public key configured"},
      {"bad key",
       {{"endpoints", {https.URL("/latest.json")}}, {"pubkey", "bm90IGEga2V5"}},
       "public key is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the rest of the options and replaces the settings as a whole, so each row can leave
    // out either entry.
    auto o = options({});
    o.settings = c.settings;
    UpdaterPlugin plugin(o);
    plugin.attach(host);
    auto checked = call(plugin, "check");
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().find(c.error), std::string::npos) << checked.error();
  }
  // The settings are checked before any network use.
  EXPECT_EQ(https.RequestCount(), 0u);
}

TEST_F(UpdaterTest, FailedInstallKeepsInstalledVersion) {
  auto without_program = new_version_files();
  // Entry 1 is the program "desktop"; two lines down, entry 0 is the marker.
  without_program.erase(without_program.begin() + 1);
  auto without_marker = new_version_files();
  without_marker.erase(without_marker.begin());
  auto escaping = new_version_files();
  escaping.push_back({"../escaped.txt", "x"});
  auto absolute = new_version_files();
  absolute.push_back({"/tmp/velquin-absolute-entry.txt", "x"});
  auto with_link = new_version_files();
  // The type flag alone makes this a symbolic link; its target field stays empty.
  with_link.push_back({"link", "", 0777, '2'});
  std::string cut = tar_gz(new_version_files());
  cut.resize(cut.size() / 2);

  struct Case {
    const char* name;
    std::string package;
    const char* error;
  };
  const Case cases[] = {
      {"no program", tar_gz(without_program), "does not hold the program desktop"},
      {"no marker", tar_gz(without_marker), "lacks its marker"},
      {"path leaving the folder", tar_gz(escaping), "leaving its folder"},
      {"absolute path", tar_gz(absolute), "absolute path"},
      {"symbolic link", tar_gz(with_link), "not a file or folder"},
      {"cut-off archive", cut, "gzip"},
      {"not an archive", "plain text", "gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      served_package = c.package;
    }
    // Each broken package gets a valid signature over its own bytes, so it passes verification and
    // the failure must come from the install step.
    serve_manifest("0.2.0", key.sign(c.package));
    UpdaterPlugin plugin(options({https.URL("/latest.json")}));
    plugin.attach(host);
    auto result = update(plugin);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    expect_unchanged();
  }
  // This path lies outside the temporary folder, where `expect_unchanged` would not notice it.
  EXPECT_FALSE(fs::exists("/tmp/velquin-absolute-entry.txt"));
}

TEST_F(UpdaterTest, InstallsOnlyIntoAFolderAnUpdateInstalled) {
  fs::remove(app_dir / ".velquin-package");
  // The snapshot is taken again because the marker was just removed; otherwise the final
  // comparison would fail on the test's own change.
  installed = snapshot(app_dir);
  serve_manifest("0.2.0", key.sign(package));
  UpdaterPlugin plugin(options({https.URL("/latest.json")}));
  plugin.attach(host);
  auto result = update(plugin);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("was not installed from an update package"), std::string::npos);
  expect_unchanged();
}

TEST_F(UpdaterTest, RejectsBadArgumentsAndUnknownCommands) {
  UpdaterPlugin plugin(options({https.URL("/latest.json")}));
  plugin.attach(host);
  EXPECT_EQ(call(plugin, "spawn").error(), "unknown command");
  // No check has run, so no rid has been handed out and 99 cannot name a pending update.
  EXPECT_FALSE(call(plugin, "install", {{"rid", 99}}).has_value());
  EXPECT_FALSE(call(plugin, "download", Json::object()).has_value());
  // The line break in the value would start a second header in the request; it must be refused
  // before anything is sent.
  auto bad_header = call(plugin, "check", {{"headers", {{"X-A", "1\r\nX-B: 2"}}}});
  ASSERT_FALSE(bad_header.has_value());
  EXPECT_NE(bad_header.error().find("invalid header"), std::string::npos);
  EXPECT_EQ(https.RequestCount(), 0u);
  EXPECT_NE(plugin.page_script().find("plugin:updater|"), std::string::npos);
}

}  // namespace
}  // namespace velquin::framework::updater

namespace velquin::framework::updater {
namespace {

// Gives 0 only when the command succeeds. A program that is not installed gives another value, so
// these tests fail, not skip, without minisign or tar.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Keys and signatures made by the minisign program itself read and verify here.
TEST(Minisign, VerifiesFilesSignedByMinisign) {
  test::TempDir tmp;
  const std::string d = tmp.path();
  // The -W option makes a key without a password, so the program does not stop to ask for one.
  ASSERT_EQ(run("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.sec"), 0);
  std::ofstream(d + "/pkg") << "package bytes\n";
  ASSERT_EQ(run("minisign -S -s " + d + "/k.sec -m " + d + "/pkg -t 'file:pkg'"), 0);
  // The -l option asks for the legacy form and -x names its output, which keeps it from
  // overwriting the pkg.minisig just written.
  ASSERT_EQ(run("minisign -S -l -s " + d + "/k.sec -m " + d + "/pkg -x " + d + "/pkg.legacy"), 0);

  std::string pub_file = read_file(d + "/k.pub");
  auto from_text = parse_public_key(pub_file);
  auto from_base64 = parse_public_key(base64_encode(pub_file));
  ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
  ASSERT_TRUE(from_base64.has_value()) << from_base64.error().text();
  EXPECT_EQ(from_text->key, from_base64->key);

  for (const char* sig_file : {"/pkg.minisig", "/pkg.legacy"}) {
    SCOPED_TRACE(sig_file);
    auto sig = parse_signature(base64_encode(read_file(d + sig_file)));
    ASSERT_TRUE(sig.has_value()) << sig.error().text();
    EXPECT_EQ(sig->prehashed, std::string(sig_file) == "/pkg.minisig");
    EXPECT_TRUE(verify(*from_text, *sig, "package bytes\n").has_value());
    EXPECT_FALSE(verify(*from_text, *sig, "package bytes!\n").has_value());
  }
  // Here the signature file is passed as plain text, without the outer Base64, and must be read as
  // well.
  EXPECT_EQ(parse_signature(read_file(d + "/pkg.minisig"))->trusted_comment, "file:pkg");
}

// Archives written by GNU tar in its own, the ustar and the pax format,
// with "./" prefixes and names longer than a ustar header holds.
TEST(Package, ExtractsArchivesFromGnuTar) {
  // 95 characters below "./deep/er/": past a ustar name field, so each format stores it its own
  // way.
  const std::string long_name(95, 'n');
  for (const char* format : {"gnu", "ustar", "pax"}) {
    SCOPED_TRACE(format);
    test::TempDir tmp;
    fs::path src = fs::path(tmp.path()) / "src";
    fs::create_directories(src / "deep" / "er");
    std::ofstream(src / "desktop") << "program";
    fs::permissions(src / "desktop", fs::perms::owner_all | fs::perms::group_read);
    std::ofstream(src / "deep" / "er" / "file.txt") << "deep";
    std::ofstream(src / "deep" / "er" / long_name) << "long";
    // Archiving "." from inside the folder gives the "./" prefixes; the long path is then 10 + 95
    // = 105 characters, against the 100 of the name field.
    ASSERT_EQ(run("tar --format=" + std::string(format) + " -C " + src.string() + " -czf " +
                  tmp.path() + "/p.tar.gz ."),
              0);
    fs::path out = fs::path(tmp.path()) / "out";
    fs::create_directories(out);
    auto st = extract_tar_gz(read_file(tmp.path() + "/p.tar.gz"), out);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(snapshot(out), snapshot(src));
    EXPECT_TRUE((fs::status(out / "desktop").permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
  }
}

}  // namespace
}  // namespace velquin::framework::updater
