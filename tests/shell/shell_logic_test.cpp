// The shell's logic that needs no window: the permission table and its scopes, byte ranges and asset
// addresses, store files (atomic saves, a kill during a save, unreadable files), sealing, path joining.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "app/app_config_text.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/dialog_extension.hpp"
#include "shell/path_extension.hpp"
#include "shell/permissions.hpp"
#include "shell/secret_box.hpp"
#include "shell/shell.hpp"
#include "shell/store_file.hpp"
#include "support/service_settings.hpp"
#include "build_settings.hpp"

namespace kelvane::shell {
namespace {

namespace fs = std::filesystem;

// Checks window-free functions, mostly by running tables of inputs against expected answers. The
// permission tests resolve the program's table and put calls and addresses to it, while the store
// and key tests use real files in a TempDir, which makes a fresh folder and deletes it with its
// contents when the scope ends. Two store tests fork a child that is killed, then load what its
// save left on disk. The last groups cover joined paths, dialog patterns and how service settings
// are chosen from override strings. Each test builds its own table, folder or key, so none depends
// on another having run.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kelvane-shell-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    // The overload taking an error code does not throw for file system errors; an exception
    // leaving a destructor would end the whole test program.
    std::error_code error;
    fs::remove_all(path_, error);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads in binary so the bytes can be compared exactly. A missing file and an empty one both give
// an empty string, so a caller that must tell them apart checks for existence as well.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The program's table as a run with the test services resolves it (plain http on loopback kept).
PermissionTable program_table(bool test_services = true) {
  // The service host is given with its port, so the cases below have to name port 8443 for an
  // address to count as the service's.
  auto table = resolve_permission_table(nlohmann::json::parse(permissions_text), "svc.example:8443", {app_origin},
                                        test_services);
  // EXPECT is used because gtest's ASSERT macros only work in functions that return void.
  EXPECT_TRUE(table) << table.error();
  return *table;
}

// ---- Permission table ----

struct CallCase {
  const char* name;
  const char* window;
  // Window and origin together identify the caller. An empty origin stands for a page that has
  // none, such as one loaded from a file.
  const char* origin;
  const char* extension;
  const char* command;
  nlohmann::json arguments;
  bool allowed;
};

TEST(PermissionTable, ProgramTableGrantsWhatThePageUsesAndNothingElse) {
  const PermissionTable table = program_table();
  const nlohmann::json none = nlohmann::json::object();
  // The http scope looks for the address under clientConfig.url, so the lambda wraps each address
  // in that shape. A clientConfig without a url is refused.
  auto fetch = [](const char* url) { return nlohmann::json{{"clientConfig", {{"method", "GET"}, {"url", url}}}}; };
  // Many refused rows differ from an allowed one in a single respect, which shows what caused the
  // refusal. The service fetch, for example, passes over https under /api/ and is refused with
  // another path, another host or plain http.
  const CallCase cases[] = {
      {"app version", "main", app_origin, "app", "version", none, true},
      {"service settings", "main", app_origin, "app", "service_settings", none, true},
      {"store load", "main", app_origin, "store", "load", {{"path", "auth.json"}}, true},
      {"store get", "main", app_origin, "store", "get", {{"rid", 1}, {"key", "k"}}, true},
      {"store set", "main", app_origin, "store", "set", {{"rid", 1}, {"key", "k"}, {"value", 1}}, true},
      {"store delete", "main", app_origin, "store", "delete", {{"rid", 1}, {"key", "k"}}, true},
      {"store save", "main", app_origin, "store", "save", {{"rid", 1}}, true},
      {"store clear refused", "main", app_origin, "store", "clear", {{"rid", 1}}, false},
      {"store keys refused", "main", app_origin, "store", "keys", {{"rid", 1}}, false},
      {"store reset refused", "main", app_origin, "store", "reset", {{"rid", 1}}, false},
      {"secret seal", "main", app_origin, "secret", "seal", {{"value", "t"}}, true},
      {"secret unseal", "main", app_origin, "secret", "unseal", {{"stored", "t"}}, true},
      {"secret is_sealed", "main", app_origin, "secret", "is_sealed", {{"stored", "t"}}, true},
      {"dialog open", "main", app_origin, "dialog", "open", none, true},
      {"dialog save refused", "main", app_origin, "dialog", "save", none, false},
      {"notification check", "main", app_origin, "notification", "is_permission_granted", none, true},
      {"path join", "main", app_origin, "path", "join", {{"paths", {"a"}}}, true},
      {"path resolve", "main", app_origin, "path", "resolve_directory", {{"directory", "video"}}, true},
      {"window set_size", "main", app_origin, "window", "set_size", {{"label", "main"}}, true},
      {"window current_monitor", "main", app_origin, "window", "current_monitor", {{"label", "main"}}, true},
      {"window set_title refused", "main", app_origin, "window", "set_title", {{"label", "main"}}, false},
      {"process restart", "main", app_origin, "process", "restart", none, true},
      {"updater check", "main", app_origin, "updater", "check", none, true},
      {"unknown extension refused", "main", app_origin, "fs", "read_file", {{"path", "/etc/passwd"}}, false},
      {"http to the service api", "main", app_origin, "http", "fetch", fetch("https://svc.example:8443/api/user"), true},
      {"http send by id", "main", app_origin, "http", "fetch_send", {{"rid", 1}}, true},
      {"http outside /api/ refused", "main", app_origin, "http", "fetch", fetch("https://svc.example:8443/download"), false},
      {"http other host refused", "main", app_origin, "http", "fetch", fetch("https://evil.example/api/user"), false},
      {"http plain to the service refused", "main", app_origin, "http", "fetch", fetch("http://svc.example:8443/api/x"), false},
      {"http local api", "main", app_origin, "http", "fetch", fetch("http://127.0.0.1:9000/api/x"), true},
      {"http local other path refused", "main", app_origin, "http", "fetch", fetch("http://127.0.0.1:9000/x"), false},
      {"http without url refused", "main", app_origin, "http", "fetch", {{"clientConfig", none}}, false},
      {"opener web address", "main", app_origin, "opener", "open_url", {{"url", "https://example.org/a"}}, true},
      {"opener mail address", "main", app_origin, "opener", "open_url", {{"url", "mailto:a@example.org"}}, true},
      {"opener file address refused", "main", app_origin, "opener", "open_url", {{"url", "file:///etc/passwd"}}, false},
      {"opener program refused", "main", app_origin, "opener", "open_url", {{"url", "/usr/bin/xterm"}}, false},
      {"opener path", "main", app_origin, "opener", "open_path", {{"path", "/home/u/Videos"}}, true},
      {"opener reveal refused", "main", app_origin, "opener", "reveal_item_in_dir", {{"path", "/x"}}, false},
      {"shell open web page", "main", app_origin, "shell", "open", {{"path", "https://svc.example/download"}}, true},
      {"shell open a program refused", "main", app_origin, "shell", "open", {{"path", "/bin/sh"}}, false},
      {"another window has no rights", "settings", app_origin, "app", "version", none, false},
      {"a remote origin has no rights", "main", "https://evil.example", "app", "version", none, false},
      {"a file page has no rights", "main", "", "store", "load", {{"path", "auth.json"}}, false},
  };
  for (const CallCase& c : cases) {
    // The check returns a text only when it refuses, so an empty optional means the call is
    // allowed.
    const auto refused = check_extension_call(table, {c.window, c.origin}, c.extension, c.command, c.arguments);
    EXPECT_EQ(!refused.has_value(), c.allowed) << c.name;
    if (refused) {
      // The text names the call and not the reason: a refused store clear is reported as
      // plugin:store|clear, in the same form whether window, origin, command or scope stopped it.
      EXPECT_EQ(*refused, refusal_text(std::string("plugin:") + c.extension + "|" + c.command)) << c.name;
    }
  }
}

TEST(PermissionTable, PlainLoopbackHttpOnlyInRunsWithTheTestServices) {
  // Both tables come from the same text, host and origin, so only the test services flag can
  // explain a different answer.
  const PermissionTable ordinary = program_table(false), test_run = program_table(true);
  struct Case {
    const char* url;
    bool ordinary_run;
    bool test_run;
  };
  // The loopback rows cover the IPv4, name and bracketed IPv6 forms, and the upper-case row shows
  // that the host is compared without regard to case. The last two fail even in a test run: one is
  // outside /api/, the other is plain http to a host that is not loopback.
  const Case cases[] = {
      {"https://svc.example:8443/api/user", true, true},
      {"http://127.0.0.1:9000/api/x", false, true},
      {"http://localhost:9000/api/x", false, true},
      {"http://[::1]:9000/api/x", false, true},
      {"http://LOCALHOST:9000/api/x", false, true},
      {"http://127.0.0.1:9000/x", false, false},
      {"http://svc.example:8443/api/x", false, false},
  };
  for (const Case& c : cases) {
    const nlohmann::json arguments = {{"clientConfig", {{"method", "GET"}, {"url", c.url}}}};
    EXPECT_EQ(!check_extension_call(ordinary, {"main", app_origin}, "http", "fetch", arguments), c.ordinary_run) << c.url;
    EXPECT_EQ(!check_extension_call(test_run, {"main", app_origin}, "http", "fetch", arguments), c.test_run) << c.url;
  }
  // The opener's plain-http entry is not a loopback one and stays in both.
  const nlohmann::json open = {{"url", "http://example.org/page"}};
  // A pass is the absence of a refusal, hence EXPECT_FALSE on the returned optional.
  EXPECT_FALSE(check_extension_call(ordinary, {"main", app_origin}, "opener", "open_url", open));
}

// No command is passed to origin_allowed; the caller's origin decides. It is compared as a whole
// and without regard to case, so a longer host that merely begins with the right one is refused.
TEST(PermissionTable, OwnCommandsNeedNoEntryButTheOwnOrigin) {
  const PermissionTable table = program_table();
  EXPECT_TRUE(origin_allowed(table, {"main", "kelvane://localhost"}));
  EXPECT_TRUE(origin_allowed(table, {"main", "KELVANE://LOCALHOST"}));
  EXPECT_FALSE(origin_allowed(table, {"main", ""}));
  EXPECT_FALSE(origin_allowed(table, {"main", "kelvane://localhost.evil"}));
  EXPECT_FALSE(origin_allowed(table, {"main", "http://localhost:1420"}));
  // The name goes into the text as given; the plugin: prefix seen in the table test is added by
  // the caller.
  EXPECT_EQ(refusal_text("list_recordings"), "Command list_recordings not allowed");
}

TEST(PermissionTable, UnreadableTablesFail) {
  // In order: a list where an object belongs, a table with no permissions, one with local turned
  // off and an empty permission list, a permission with nothing before its colon, and an http
  // scope entry keyed by host instead of url. Resolving must fail for each rather than give a
  // table with fewer rights than were written.
  const nlohmann::json tables[] = {
      nlohmann::json::array(),
      {{"windows", {"main"}}, {"local", true}},
      {{"windows", {"main"}}, {"local", false}, {"permissions", nlohmann::json::array()}},
      {{"windows", {"main"}}, {"local", true}, {"permissions", {":x"}}},
      {{"windows", {"main"}}, {"local", true}, {"permissions", {{{"identifier", "http:fetch"}, {"allow", {{{"host", "x"}}}}}}}},
  };
  for (const auto& table : tables) EXPECT_FALSE(resolve_permission_table(table, "h", {app_origin})) << table.dump();
}

// An address is judged by its parsed parts, not as raw text. A pattern without a port means the
// scheme's default, so https with 443 passes and 8443 does not, while a starred port takes any
// number. Climbing out of /api/ is refused whether the dots and slash are plain or
// percent-encoded. A user part before the host is refused even when the real host is the right
// one, and a fragment cannot lend its text to the match.
TEST(Scope, AddressesAgainstPatterns) {
  const std::vector<std::string> api = {"https://svc.example/api/*", "http://127.0.0.1:*/api/*"};
  // Schemes such as mailto have no host, so these patterns must also work on addresses that are
  // only a scheme and a remainder.
  const std::vector<std::string> opener = {"mailto:*", "tel:*", "http://*", "https://*"};
  struct Case {
    const char* url;
    const std::vector<std::string>* patterns;
    bool in;
  } cases[] = {
      {"https://svc.example/api/user", &api, true},
      {"https://SVC.example/api/user?x=1", &api, true},
      {"https://svc.example:443/api/user", &api, true},
      {"https://svc.example:8443/api/user", &api, false},
      {"https://svc.example/api", &api, false},
      {"https://svc.example/apix/user", &api, false},
      {"https://svc.example/api/../download", &api, false},
      {"https://svc.example/api/%2e%2e/download", &api, false},
      {"https://svc.example/api/..%2fdownload", &api, false},
      {"https://svc.example@evil.example/api/user", &api, false},
      {"https://user:pw@svc.example/api/user", &api, false},
      {"https://evil.example/api/user#https://svc.example/api/", &api, false},
      {"https://svc.example.evil.example/api/user", &api, false},
      {"http://127.0.0.1:5555/api/x", &api, true},
      {"http://127.0.0.1:80@evil.example/api/x", &api, false},
      {"http://127.0.0.2:5555/api/x", &api, false},
      {"ftp://svc.example/api/x", &api, false},
      {"not an address", &api, false},
      {"mailto:someone@example.org", &opener, true},
      {"MAILTO:someone@example.org", &opener, true},
      {"tel:+123", &opener, true},
      {"https://anywhere.example/path", &opener, true},
      {"javascript:alert(1)", &opener, false},
      {"file:///etc/passwd", &opener, false},
      {"smb://server/share", &opener, false},
  };
  for (const Case& c : cases) EXPECT_EQ(url_in_scope(*c.patterns, c.url), c.in) << c.url;
}

TEST(Scope, GlobAndOrigins) {
  EXPECT_TRUE(glob_match("**", "/any/path"));
  EXPECT_TRUE(glob_match("/api/*", "/api/"));
  EXPECT_FALSE(glob_match("/api/*", "/api"));
  EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
  EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
  // Trying the ways to share out 5000 letters among 2000 stars could take practically for ever, so
  // this row fails to finish if the matcher searches them blindly.
  EXPECT_TRUE(glob_match(std::string(2000, '*') + "x", std::string(5000, 'a') + "x"));
  // An origin is the scheme, host and any port in lower case, without path or query. Addresses
  // with no host, and those with a user part, give an empty string, which origin_allowed refuses.
  EXPECT_EQ(origin_of("kelvane://localhost/index.html"), "kelvane://localhost");
  EXPECT_EQ(origin_of("https://Example.org:8443/a?b"), "https://example.org:8443");
  EXPECT_EQ(origin_of("file:///tmp/page.html"), "");
  EXPECT_EQ(origin_of("about:blank"), "");
  EXPECT_EQ(origin_of("https://user@evil.example/"), "");
}

// ---- Asset protocol ----

TEST(AssetProtocol, Ranges) {
  using Kind = RangeAnswer::Kind;
  struct Case {
    const char* name;
    // Holding nothing means the request had no Range header, which is different from a header that
    // cannot be read.
    std::optional<std::string_view> header;
    std::uint64_t size;
    Kind kind;
    // Both ends are counted from zero and inclusive, so the last byte of a 100-byte file is 99.
    // They are compared only for partial answers.
    std::uint64_t first, last;
  } cases[] = {
      {"no header", std::nullopt, 100, Kind::whole, 0, 0},
      {"from start", "bytes=0-", 100, Kind::partial, 0, 99},
      {"bounded", "bytes=10-19", 100, Kind::partial, 10, 19},
      {"end past the file", "bytes=90-500", 100, Kind::partial, 90, 99},
      {"suffix", "bytes=-10", 100, Kind::partial, 90, 99},
      {"suffix longer than the file", "bytes=-500", 100, Kind::partial, 0, 99},
      {"last byte", "bytes=99-99", 100, Kind::partial, 99, 99},
      {"start at the end", "bytes=100-", 100, Kind::unsatisfiable, 0, 0},
      {"empty file", "bytes=0-", 0, Kind::unsatisfiable, 0, 0},
      {"zero suffix", "bytes=-0", 100, Kind::unsatisfiable, 0, 0},
      {"several ranges", "bytes=0-1,5-6", 100, Kind::whole, 0, 0},
      {"other unit", "items=0-1", 100, Kind::whole, 0, 0},
      {"reversed", "bytes=20-10", 100, Kind::whole, 0, 0},
      {"not numbers", "bytes=a-b", 100, Kind::whole, 0, 0},
      {"huge number", "bytes=99999999999999999999-", 100, Kind::whole, 0, 0},
  };
  // For a file of 100 bytes, 90-500 is clipped to 90-99, a suffix of 10 starts at 100 - 10 = 90,
  // and a suffix of 500 starts at 0. A start of 100 or a suffix of 0 selects no byte and is
  // unsatisfiable, as is any start in an empty file. Headers that are not one well-formed byte
  // range, including a number too large for 64 bits, are ignored and the whole file is the answer.
  for (const Case& c : cases) {
    const RangeAnswer answer = resolve_range(c.header, c.size);
    EXPECT_EQ(answer.kind, c.kind) << c.name;
    if (c.kind == Kind::partial) {
      EXPECT_EQ(answer.first, c.first) << c.name;
      EXPECT_EQ(answer.last, c.last) << c.name;
    }
  }
}

TEST(AssetProtocol, AddressesToPaths) {
  // The slash after the host is a separator and is dropped, then the rest is decoded:
  // %2Ftmp%2Fa%20b.mp4 becomes /tmp/a b.mp4. The next two rows show that an unencoded path works
  // as well and that a query is cut off.
  EXPECT_EQ(asset_path_from_uri("asset://localhost/%2Ftmp%2Fa%20b.mp4"), "/tmp/a b.mp4");
  EXPECT_EQ(asset_path_from_uri("asset://localhost//tmp/x.mp4"), "/tmp/x.mp4");
  EXPECT_EQ(asset_path_from_uri("asset://localhost/%2Ftmp%2Fx.mp4?t=1"), "/tmp/x.mp4");
  // What remains after decoding must be an absolute path. A zero byte is refused because it would
  // end the name early in system calls, and a cut-off escape, another host or another scheme gives
  // no path either.
  EXPECT_EQ(asset_path_from_uri("asset://localhost/relative.mp4"), std::nullopt);
  EXPECT_EQ(asset_path_from_uri("asset://localhost/%2Ftmp%00x"), std::nullopt);
  EXPECT_EQ(asset_path_from_uri("asset://localhost/%2"), std::nullopt);
  EXPECT_EQ(asset_path_from_uri("asset://other/%2Ftmp%2Fx"), std::nullopt);
  EXPECT_EQ(asset_path_from_uri("kelvane://localhost/%2Ftmp"), std::nullopt);
  // The type is chosen by the file extension in any letter case; an unknown extension falls back
  // to the general binary type.
  EXPECT_EQ(content_type_for("/v/CLIP.MP4"), "video/mp4");
  EXPECT_EQ(content_type_for("/v/a.webm"), "video/webm");
  EXPECT_EQ(content_type_for("/v/a.unknown"), "application/octet-stream");
}

// ---- Store files ----

TEST(StoreFile, BareNames) {
  for (const char* good : {"auth.json", "settings.json", "auto-post_2.json"}) EXPECT_TRUE(is_bare_store_name(good)) << good;
  // A store name is a single file name ending in lower-case .json, with no folder, space or
  // leading dot. The same rule keeps a page from opening the key file or a copy that was set
  // aside.
  for (const char* bad : {"", ".json", "../auth.json", "a/b.json", "/etc/x.json", "session.key", "auth.json.corrupt-1",
                          ".hidden.json", "a b.json", "auth.JSON"})
    EXPECT_FALSE(is_bare_store_name(bad)) << bad;
}

TEST(StoreFile, SavedWholeAndReadBack) {
  TempDir dir;
  const fs::path path = dir.path() / "data" / "com.kelvane.app" / "settings.json";
  // A file that does not exist yet loads as an empty store, not as an error. Its folders are
  // missing too, and the save below has to create them.
  auto missing = load_store_file(path, 0);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->values.empty());

  nlohmann::json values = {{"name", "Streamer"}, {"userId", 7}, {"nested", {{"a", {1, 2}}}}};
  ASSERT_TRUE(write_file_atomically(path, store_text(values)));
  // The file is readable and writable by its owner alone, and the new folder is open to its owner
  // alone.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  auto loaded = load_store_file(path, 0);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->values, values);

  // Saving an empty object over the longer content shows that a save replaces the file and leaves
  // no tail of the old text.
  ASSERT_TRUE(write_file_atomically(path, store_text(nlohmann::json::object())));
  EXPECT_TRUE(load_store_file(path, 0)->values.empty());
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(StoreFile, UnreadableFilesAreSetAsideNotOverwritten) {
  // None of these is a JSON object: a text cut short, a list, a bare string, an empty file and
  // bytes that are not UTF-8. The list and the string parse as JSON, so a successful parse alone
  // is not enough to accept a file.
  const char* contents[] = {"{\"name\": \"Str", "[1, 2]", "\"text\"", "", "\xff\xfe{}"};
  for (const char* text : contents) {
    // Each row gets a new folder, so a copy set aside by the previous row cannot change the name
    // expected here.
    TempDir dir;
    const fs::path path = dir.path() / "auth.json";
    std::ofstream(path, std::ios::binary) << text;
    testing::internal::CaptureStderr();
    // The second argument is the time in seconds that goes into the name of the set-aside copy;
    // passing it in makes that name predictable.
    auto loaded = load_store_file(path, 1700000000);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << text;
    EXPECT_TRUE(loaded->values.empty());
    // The load succeeds with an empty store and reports where the old file went, so the caller can
    // carry on while the user's bytes are kept unchanged.
    ASSERT_TRUE(loaded->set_aside);
    EXPECT_EQ(loaded->set_aside->filename(), "auth.json.corrupt-1700000000");
    EXPECT_EQ(read_text(*loaded->set_aside), text);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NE(log.find("[store]"), std::string::npos);
    EXPECT_NE(log.find("auth.json.corrupt-1700000000"), std::string::npos);

    // A second unreadable file in the same second does not replace the first one set aside.
    std::ofstream(path, std::ios::binary) << "{";
    testing::internal::CaptureStderr();
    auto again = load_store_file(path, 1700000000);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again && again->set_aside);
    // The name without a suffix is taken, so a counter is added, starting at 1.
    EXPECT_EQ(again->set_aside->filename(), "auth.json.corrupt-1700000000-1");
    EXPECT_EQ(read_text(*loaded->set_aside), text);
  }
}

TEST(StoreFile, AFolderInPlaceOfTheFileIsAnErrorAndStays) {
  TempDir dir;
  const fs::path path = dir.path() / "auth.json";
  fs::create_directory(path);
  // Unlike a missing or unparsable file, this gives an error and no empty store, and the folder is
  // not renamed.
  EXPECT_FALSE(load_store_file(path, 0));
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(StoreFile, AKillDuringSavesLeavesOneWholeVersion) {
  TempDir dir;
  const fs::path path = dir.path() / "settings.json";
  // A value of one mebibyte makes each write long enough for a kill to land inside it. Each
  // version repeats one letter, so a mixture of the two would be noticed.
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(write_file_atomically(path, store_text({{"v", a}})));
  // The fixed seed gives the same sequence of delays in each run, though where a kill lands still
  // depends on scheduling.
  std::mt19937 random(12345);
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The kill lands in the middle of these saves; one that fails outright ends the child with status 1,
      // which the parent reports as a failed save, not as a kill.
      for (int i = 0; i < 1000; ++i) {
        // Alternating the two values makes each save change the content. The child leaves through
        // _exit so that it neither runs the parent's exit handlers nor returns into gtest.
        if (!write_file_atomically(path, store_text({{"v", i % 2 ? b : a}}))) ::_exit(1);
      }
      ::_exit(0);
    }
    // The wait is between 2000 and 31999 microseconds, so kills are spread over different points
    // of the save loop.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 30000));
    ::kill(child, SIGKILL);
    // Waiting reaps the child and makes sure it has stopped writing before the file is read. A
    // child killed by the signal passes the check below, and so does one that finished all its
    // saves with status 0.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "a save failed before the kill in round " << round;
    auto loaded = load_store_file(path, 0);
    ASSERT_TRUE(loaded) << round;
    // load_store_file renames a file it cannot parse, so a set-aside path is the sign of a
    // half-written one. The next round starts from whichever version this one left.
    ASSERT_FALSE(loaded->set_aside) << "a kill left a broken file in round " << round;
    const std::string v = loaded->values.at("v").get<std::string>();
    EXPECT_TRUE(v == a || v == b) << round;
  }
}

TEST(StoreFile, AProcessKilledBeforeItsSaveIsWrittenLeavesTheOldFile) {
  TempDir dir;
  const fs::path path = dir.path() / "auth.json";
  const nlohmann::json old = {{"name", "Streamer"}, {"userId", 7}};
  ASSERT_TRUE(write_file_atomically(path, store_text(old)));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The hook kills the process before the save can return.
    (void)write_file_atomically(path, store_text({{"name", "Other"}}), [] { ::raise(SIGKILL); });
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Proves that the hook ran: without it the child would leave with status 0 and the comparison
  // below would say nothing about an interrupted save.
  ASSERT_TRUE(WIFSIGNALED(status));
  auto loaded = load_store_file(path, 0);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->set_aside);
  // The old values are still in place, so the hook is called before the new content takes over the
  // file's name.
  EXPECT_EQ(loaded->values, old);
}

// ---- Sealing ----

TEST(Secret, SealedTokenRoundTripsAndNeverShowsInClear) {
  TempDir dir;
  const fs::path key_path = dir.path() / "com.kelvane.app" / "session.key";
  // The first call creates the folder and the key; the second, further down, must read the same
  // key back, or tokens sealed in one run could not be opened in the next.
  auto key = load_or_create_key_file(key_path);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(fs::status(key_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The file holds the 32 raw key bytes with no header or text encoding.
  EXPECT_EQ(fs::file_size(key_path), 32u);
  auto again = load_or_create_key_file(key_path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);

  const std::string token = "secret-session-token-1234567890";
  const std::string sealed = seal_with_key(*key, token);
  EXPECT_TRUE(is_sealed(sealed));
  EXPECT_EQ(sealed.find(token), std::string::npos);
  EXPECT_NE(seal_with_key(*key, token), sealed);  // a fresh nonce each time
  EXPECT_EQ(unseal_with_key(*key, sealed).value(), token);
  // An empty token is sealed like any other and comes back as an empty string, not as an error.
  EXPECT_EQ(unseal_with_key(*key, seal_with_key(*key, "")).value(), "");
}

TEST(Secret, ClearValuesOfEarlierVersionsAndDamagedOnes) {
  SecretKey key{}, other{};
  other[0] = 1;
  EXPECT_FALSE(is_sealed("old-clear-token"));
  // A value without the sealed marker is returned unchanged, so tokens stored in clear by earlier
  // versions can still be read.
  EXPECT_EQ(unseal_with_key(key, "old-clear-token").value(), "old-clear-token");
  const std::string token = "tok-ABCDEF";
  const std::string sealed = seal_with_key(key, token);
  std::string tampered = sealed;
  // Choosing B when the character is already A, and A otherwise, makes sure the text really
  // changes while its length stays the same.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  // Four kinds of damage: one changed character, a marker followed by unreadable text, a marker
  // with nothing after it, and a value with its last eight characters cut off. Each must give an
  // error, and that error must not contain the token.
  for (const std::string& bad : {tampered, std::string(sealed_marker) + "!!!", std::string(sealed_marker),
                                 sealed.substr(0, sealed.size() - 8)}) {
    auto opened = unseal_with_key(key, bad);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().find(token), std::string::npos);
  }
  // A wrong key is detected and reported, so the caller does not receive garbage in place of a
  // token.
  auto with_other = unseal_with_key(other, sealed);
  ASSERT_FALSE(with_other);
  EXPECT_EQ(with_other.error().find(token), std::string::npos);
}

TEST(Secret, TheKeyLivesInAClosedFolderOfItsOwnAndAnEarlierKeyMovesThereOnce) {
  TempDir dir;
  const fs::path data = dir.path() / "data" / "com.kelvane.app";
  const fs::path earlier = data / "session.key";
  const fs::path folder = dir.path() / "config" / "com.kelvane.app" / "keys";
  const fs::path key_path = folder / "session.key";
  fs::create_directories(data);
  const auto closed = fs::perms::owner_all;

  // A fresh key: the folder is made closed to others, and nothing is left in the data folder.
  {
    // The second argument names the place where an earlier key may lie. None is there yet, so a
    // new key is made directly in the keys folder.
    auto key = load_or_create_key_file(key_path, earlier);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, closed);
    EXPECT_FALSE(fs::exists(earlier));
    // The new key has to go, because the next step needs a state in which only the earlier place
    // holds one.
    fs::remove_all(dir.path() / "config");
  }

  // An earlier version's key moves once, and tokens sealed under it still open.
  SecretKey old_key{};
  old_key.fill(7);
  auto write_earlier = [&](const SecretKey& key) {
    // The key is written as raw bytes, the form in which load_or_create_key_file reads it.
    std::ofstream(earlier, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), key.size());
    ::chmod(earlier.c_str(), 0600);
  };
  write_earlier(old_key);
  // Sealed before the move, so opening it afterwards proves that the moved key is the same one.
  const std::string sealed = seal_with_key(old_key, "token");
  testing::internal::CaptureStderr();
  auto moved = load_or_create_key_file(key_path, earlier);
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, old_key);
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_NE(said.find("the session key moved from " + earlier.string() + " to " + key_path.string()), std::string::npos);
  // By now the earlier file is gone, so this call can only find the key in its new folder.
  EXPECT_EQ(unseal_with_key(*load_or_create_key_file(key_path, earlier), sealed).value(), "token");

  // A move cut short leaves the same key in both places: the earlier copy goes. A different one is left be.
  write_earlier(old_key);
  ASSERT_TRUE(load_or_create_key_file(key_path, earlier));
  EXPECT_FALSE(fs::exists(earlier));
  SecretKey other{};
  other.fill(9);
  write_earlier(other);
  // When the two places hold different keys, the one in the keys folder wins. The other is not
  // deleted, since tokens sealed under it could not be opened without it.
  EXPECT_EQ(*load_or_create_key_file(key_path, earlier), old_key);
  EXPECT_TRUE(fs::exists(earlier));
  // Cleared away so that the remaining steps deal with the folder alone.
  fs::remove(earlier);

  // A folder opened to others is closed again; a folder that is a link elsewhere is refused.
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(load_or_create_key_file(key_path, earlier));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, closed);
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path linked = dir.path() / "linked-keys";
  fs::create_directory_symlink(elsewhere, linked);
  // Following the link would put the key in a folder chosen by whoever made the link. The call
  // fails instead, and the link's target must still be empty afterwards.
  auto refused = load_or_create_key_file(linked / "session.key");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the key folder " + linked.string() + " is not a folder of this user");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(Secret, AKeyFileReadableByOthersIsTightened) {
  TempDir dir;
  const fs::path key_path = dir.path() / "session.key";
  ASSERT_TRUE(load_or_create_key_file(key_path));
  ::chmod(key_path.c_str(), 0644);
  testing::internal::CaptureStderr();
  // Loose permissions do not make the key unusable: it is loaded and the file's mode is set back
  // to owner only.
  ASSERT_TRUE(load_or_create_key_file(key_path));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(fs::status(key_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A file of 5 bytes cannot hold a 32-byte key. The load fails and does not quietly make a new
  // key, which would leave tokens sealed under the old one unreadable.
  fs::resize_file(key_path, 5);
  EXPECT_FALSE(load_or_create_key_file(key_path));
}

// ---- Paths and dialog filters ----

TEST(Paths, Join) {
  struct Case {
    std::vector<std::string> parts;
    const char* joined;
  } cases[] = {
      {{"/home/u/Videos", "clips"}, "/home/u/Videos/clips"},
      {{"/home/u/Videos/", "clips"}, "/home/u/Videos/clips"},
      {{"C:\\Videos\\", "clip.mp4"}, "C:\\Videos\\clip.mp4"},
      {{"/a", "", "b", "c.mp4"}, "/a/b/c.mp4"},
      {{"/"}, "/"},
      {{"/", "tmp"}, "/tmp"},
      {{}, ""},
      {{"rel", "x"}, "rel/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_paths(c.parts), c.joined);
}

TEST(Dialog, ExtensionPatternsIgnoreCase) {
  // Each letter becomes a set of its lower and upper case, and a digit stays as it is. A star is
  // put in brackets so that the pattern takes it literally and not as a wildcard.
  EXPECT_EQ(extension_pattern("mp4"), "*.[mM][pP]4");
  EXPECT_EQ(extension_pattern("MKV"), "*.[mM][kK][vV]");
  EXPECT_EQ(extension_pattern("a*b"), "*.[aA][*][bB]");
}

}  // namespace
}  // namespace kelvane::shell

namespace kelvane {
namespace {

TEST(ServiceSettings, TestServicesOnlyWhenAskedFor) {
  // The arguments are the switch, the host override and the test CA file. With no switch the two
  // overrides have no effect and the built-in host stays.
  const ServiceSettings build = resolve_service_settings(nullptr, "127.0.0.1:1", "/ca.pem");
  EXPECT_EQ(build.service_host, settings::service_host);
  EXPECT_FALSE(build.test_ca_file);
  // Only the exact text 1 turns the test services on; 0 and yes both leave the build's host in
  // place.
  EXPECT_EQ(resolve_service_settings("0", "127.0.0.1:1", "/ca.pem").service_host, settings::service_host);
  EXPECT_EQ(resolve_service_settings("yes", "127.0.0.1:1", "/ca.pem").service_host, settings::service_host);
  const ServiceSettings test = resolve_service_settings("1", "127.0.0.1:4443", "/tmp/ca.pem");
  EXPECT_EQ(test.service_host, "127.0.0.1:4443");
  EXPECT_EQ(test.test_ca_file, "/tmp/ca.pem");
  // An empty override counts as none, even with the switch on.
  EXPECT_EQ(resolve_service_settings("1", "", nullptr).service_host, settings::service_host);
  EXPECT_TRUE(test.test_services);
  EXPECT_FALSE(build.test_services);
}

TEST(ServiceSettings, TheServiceHostOverrideMayOnlyNameALoopbackHost) {
  struct Case {
    const char* given;
    bool taken;
  };
  // Any address in the 127 block is taken, with or without a port. Names and numbers that only
  // begin like a loopback host are not.
  const Case cases[] = {
      {"127.0.0.1:4443", true},  {"localhost:4443", true},      {"[::1]:4443", true},       {"127.8.9.10", true},
      {"evil.example:443", false}, {"10.0.0.1:4443", false},     {"127.0.0.1.evil:1", false}, {"localhost.evil", false},
      {"[::2]:443", false},
  };
  for (const Case& c : cases) {
    const ServiceSettings s = resolve_service_settings("1", c.given, nullptr);
    EXPECT_EQ(s.service_host, c.taken ? c.given : settings::service_host) << c.given;
    // A refused override falls back to the built-in host and leaves exactly one message saying so;
    // an accepted one leaves none.
    ASSERT_EQ(s.ignored.size(), c.taken ? 0u : 1u) << c.given;
    if (!c.taken) {
      EXPECT_EQ(s.ignored[0], std::string("KELVANE_SERVICE_HOST ignored: ") + c.given + " is not a loopback host");
    }
  }
}

TEST(ServiceSettings, HostsOfAddresses) {
  struct Case {
    const char* address;
    const char* host;
  };
  // The port is dropped but the brackets of an IPv6 host are kept. An address with a user part
  // gives an empty host, so the text before the @ cannot be mistaken for it.
  const Case cases[] = {
      {"https://127.0.0.1:8443/api/x", "127.0.0.1"}, {"https://[::1]:8443/api", "[::1]"},
      {"https://svc.example/api?x=1", "svc.example"}, {"http://localhost", "localhost"},
      {"https://127.0.0.1@evil.example/", ""},         {"no address", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(host_of_address(c.address), c.host) << c.address;
}

// The media server's built-in addresses are on the service host in use, port 3000, without a path. (A test run
// takes only a loopback service host.)
TEST(ServiceSettings, MediaServerOnTheServiceHost) {
  // When the build sets its own media server address, that one is used and nothing is derived from
  // the service host, so there is nothing to check here.
  if (*settings::sfu_ws_url != '\0') GTEST_SKIP() << "this build names its own media server address";
  struct Case {
    const char* service_host;
    const char* ws;
    const char* http;
    const char* label;
  };
  // The service port is replaced by 3000: localhost:8443 gives localhost:3000. A bare ::1 gains
  // brackets first, because otherwise its colons could not be told from the one before the port.
  for (const Case& c : {
           Case{"localhost:8443", "wss://localhost:3000", "https://localhost:3000", "localhost"},
           Case{"127.0.0.1:4443", "wss://127.0.0.1:3000", "https://127.0.0.1:3000", "127.0.0.1"},
           Case{"[::1]:8443", "wss://[::1]:3000", "https://[::1]:3000", "[::1]"},
           Case{"::1", "wss://[::1]:3000", "https://[::1]:3000", "[::1]"},
       }) {
    const ServiceSettings resolved = resolve_service_settings("1", c.service_host, nullptr);
    EXPECT_EQ(resolved.sfu_ws_url, c.ws) << c.service_host;
    EXPECT_EQ(resolved.sfu_http_url, c.http) << c.service_host;
    EXPECT_EQ(resolved.sfu_host_label, c.label) << c.service_host;
  }
  // Without the switch the same derivation starts from the build's service host, whose own port is
  // removed before 3000 is added.
  const ServiceSettings built = resolve_service_settings(nullptr, nullptr, nullptr);
  EXPECT_EQ(built.sfu_ws_url, "wss://" + host_name_of(settings::service_host) + ":3000");
}

TEST(ServiceSettings, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.0.0.1:8443", "127.255.0.9:1", "localhost", "localhost:80", "[::1]:443", "::1"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  // The whole host has to parse as four numbers of at most 255 starting with 127, or be one of the
  // other loopback forms. Three parts, five parts, a 256 or a trailing letter all fail, and so
  // does an empty string.
  for (const char* host : {"128.0.0.1", "127.0.0", "127.0.0.1.5", "127.0.0.256", "example.org", "localhost.evil",
                           "[::2]:443", "", "10.0.0.1:443", "127.0.0.01x"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

}  // namespace
}  // namespace kelvane
