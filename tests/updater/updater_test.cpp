// The updater: version order, minisign signatures made by the real minisign tool, the manifest, installing by
// swapping folders, and the extension's check and install against an HTTPS server on loopback.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "sharing/https_test_server.hpp"
#include "shell/update_install.hpp"
#include "shell/update_verify.hpp"
#include "shell/updater_extension.hpp"
#include "support/child_process.hpp"

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;
using shell::compare_versions;
using shell::parse_semantic_version;

// A file that cannot be opened gives an empty string and no error, so a missing file shows up in
// the tests as a content or size mismatch.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Missing parent folders are created first, so a whole program tree can be written file by file.
void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  // The unnamed stream closes at the end of this statement. The text is therefore flushed before
  // the permissions change and before anyone reads or runs the file.
  std::ofstream(path, std::ios::binary) << text;
  // This replaces the whole mode with 0744. The owner's execute bit lets the tests run the script
  // directly.
  if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// ASSERT_EQ returns only from this function, so after a failed command the test is marked failed
// but the caller still goes on. The status starts at -1, so a status that was never written also
// counts as a failure.
void run_ok(const std::vector<std::string>& argv) {
  int status = -1;
  const std::string output = run_and_capture(argv, &status);
  ASSERT_EQ(status, 0) << argv[0] << " failed: " << output;
}

std::string base64(const std::string& bytes) {
  // The length macro counts the terminating zero: 3 bytes need 4 characters plus 1, so the buffer
  // holds 5 and the pop_back below leaves 4. Empty input gives a buffer of 1 and ends as an empty
  // string.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating zero
  return out;
}

// A key pair made by minisign, unencrypted, in a folder of its own.
class SigningKey {
 public:
  SigningKey() : dir_("kelvane-update-key") {
    // -W makes a secret key without a password, so minisign never stops to ask for one here or
    // when signing, and -f lets it overwrite existing key files.
    run_ok({"minisign", "-G", "-W", "-f", "-p", dir_.file("key.pub"), "-s", dir_.file("key.sec")});
  }
  // The configured form: the whole public-key file in Base64.
  std::string public_key() const { return base64(read_file(dir_.file("key.pub"))); }
  std::string public_key_file_text() const { return read_file(dir_.file("key.pub")); }

  // Signs `file` and answers the signature file's text.
  std::string sign(const std::string& file, const std::string& trusted_comment, bool legacy = false) const {
    // The signature lands beside the signed file under a fixed name, so signing the same file
    // again overwrites the earlier one. The text is read back at once, which lets a test hold
    // several signatures of one archive.
    const std::string signature = file + ".minisig";
    std::vector<std::string> argv = {"minisign", "-S", "-s", dir_.file("key.sec"), "-m", file, "-x", signature, "-t",
                                     trusted_comment};
    // -l signs the file's bytes directly; without it minisign signs a hash of the file.
    if (legacy) argv.push_back("-l");
    run_ok(argv);
    return read_file(signature);
  }

 private:
  TempDir dir_;
};

// The key is made on first use and then shared by the whole test process, so signatures and public
// keys taken in different places belong together and minisign generates it once.
const SigningKey& release_key() {
  static const SigningKey key;
  return key;
}

// A second, unrelated pair with a key id of its own, for the cases where a correctly made
// signature must still be refused.
const SigningKey& other_key() {
  static const SigningKey key;
  return key;
}

// ---- versions -------------------------------------------------------------------------------------------------

struct VersionOrder {
  const char* a;
  const char* b;
  // The exact result expected from compare_versions(a, b): 1 when a is newer, 0 when they rank the
  // same, -1 when a is older.
  int order;
};

TEST(UpdateVersions, CompareBySemanticPrecedence) {
  // Several pairs separate number order from text order: as text "10" sorts before "9" and "11"
  // before "2", yet 0.7.10 and beta.11 are the newer ones. Build metadata after + does not count,
  // a leading v is accepted, and 18446744073709551615 is the largest unsigned 64-bit number, so it
  // must still parse.
  const VersionOrder cases[] = {
      {"0.7.7", "0.7.6", 1},          {"0.7.6", "0.7.6", 0},          {"0.7.5", "0.7.6", -1},
      {"0.7.10", "0.7.9", 1},         {"1.0.0", "0.99.99", 1},        {"0.8.0", "0.7.99", 1},
      {"1.0.0-alpha", "1.0.0", -1},   {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},                      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},                             {"1.0.0+build.5", "1.0.0", 0},
      {"v0.7.7", "0.7.6", 1},         {"18446744073709551615.0.0", "1.0.0", 1},
  };
  for (const VersionOrder& c : cases) {
    auto a = parse_semantic_version(c.a);
    auto b = parse_semantic_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    EXPECT_EQ(compare_versions(*a, *b), c.order) << c.a << " vs " << c.b;
    // The swapped comparison must give the exact opposite, which catches an order that is right in
    // one direction only, for example when just one side has a prerelease part.
    EXPECT_EQ(compare_versions(*b, *a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(UpdateVersions, RefuseTextsThatAreNoVersion) {
  // The refused texts cover a wrong number of parts, leading zeros (also in a numeric prerelease
  // part, as in 1.2.3-01), empty parts after - or +, surrounding spaces, and a number too large
  // for 64 bits.
  for (const char* text : {"", "0.7", "0.7.6.1", "01.2.3", "1.02.3", "a.b.c", "1.2.3-", "1.2.3-01", "1.2.3+",
                           "1.2.3-a..b", "1.2.-3", " 1.2.3", "1.2.3 ", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semantic_version(text).has_value()) << '"' << text << '"';
}

// ---- signatures -----------------------------------------------------------------------------------------------

class UpdateSignature : public ::testing::Test {
 protected:
  UpdateSignature() : dir_("kelvane-update-signature") {
    archive_ = dir_.file("kelvane.tar.gz");
    bytes_.resize(200'000);
    for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<char>((i * 131) ^ (i >> 7));
    write_file(archive_, bytes_);
  }

  // Goes through the Base64 form, the one used in the configuration. The default argument creates
  // the release key if no test has asked for it yet.
  shell::MinisignPublicKey key(const SigningKey& which = release_key()) {
    auto parsed = shell::parse_minisign_public_key(which.public_key());
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    return *parsed;
  }

  // Signs the archive on disk anew at each call, always with the release key; a test that needs
  // another signer calls sign on other_key() itself.
  shell::MinisignSignature signature(bool legacy, const std::string& comment = "version:0.7.7") {
    auto parsed = shell::parse_minisign_signature(release_key().sign(archive_, comment, legacy));
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    return *parsed;
  }

  TempDir dir_;
  std::string archive_;
  std::string bytes_;
};

TEST_F(UpdateSignature, AcceptsPrehashedAndLegacySignaturesOfTheKey) {
  for (bool legacy : {false, true}) {
    const shell::MinisignSignature parsed = signature(legacy);
    // Nothing tells the parser which kind was made, so it must read this from the signature text.
    EXPECT_EQ(parsed.prehashed, !legacy);
    EXPECT_EQ(parsed.trusted_comment, "version:0.7.7");
    const Status verified = shell::verify_minisign(key(), parsed, bytes_);
    EXPECT_TRUE(verified) << (verified ? "" : verified.error());
  }
}

TEST_F(UpdateSignature, ReadsEveryFormOfKeyAndSignature) {
  const std::string text = release_key().sign(archive_, "version:0.7.7");
  const std::string key_file = release_key().public_key_file_text();
  // Drops the comment line and keeps the bare key line. With three forms of the key and two of the
  // signature, the loops below verify six combinations.
  const std::string key_line = key_file.substr(key_file.find('\n') + 1);
  for (const std::string& key_text : {release_key().public_key(), key_file, key_line}) {
    for (const std::string& signature_text : {text, base64(text)}) {
      auto parsed_key = shell::parse_minisign_public_key(key_text);
      auto parsed_signature = shell::parse_minisign_signature(signature_text);
      ASSERT_TRUE(parsed_key && parsed_signature);
      EXPECT_TRUE(shell::verify_minisign(*parsed_key, *parsed_signature, bytes_));
    }
  }
  // minisign names the id in the key file's comment as a hexadecimal number (without leading zeros).
  const std::string named = key_file.substr(key_file.find("public key ") + 11, key_file.find('\n') - key_file.find("public key ") - 11);
  // Both texts are compared as numbers because their widths can differ: 0A1B and A1B are the same
  // id. The next check then holds key_id_text to its full 16 digits, leading zeros included.
  EXPECT_EQ(std::stoull(shell::key_id_text(key().key_id), nullptr, 16), std::stoull(named, nullptr, 16));
  EXPECT_EQ(shell::key_id_text(key().key_id).size(), 16u);
}

TEST_F(UpdateSignature, RefusesChangedFilesOtherKeysAndForgedComments) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const shell::MinisignSignature good = signature(legacy);
    std::string tampered = bytes_;
    // Flips one bit at byte 100,000 and leaves the size alone, so only a check over the content
    // can notice it. The truncated copy covers the other case, with 199,000 intact bytes and the
    // end missing.
    tampered[tampered.size() / 2] ^= 0x01;
    const std::string truncated = bytes_.substr(0, bytes_.size() - 1000);
    // Pointers avoid copying the large strings. The cast gives both entries the same type, without
    // which the braced list has no single element type and does not compile.
    for (const std::string* data : {static_cast<const std::string*>(&tampered), &truncated}) {
      const Status refused = shell::verify_minisign(key(), good, *data);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), "the update's signature does not match the downloaded file");
    }
    const Status other = shell::verify_minisign(key(other_key()), good, bytes_);
    ASSERT_FALSE(other);
    // rfind with position 0 can match only at the very start, so this is a starts-with test. The
    // keys are new in every run, so the text after the bracket is not compared.
    EXPECT_EQ(other.error().rfind("the update is signed with another key (", 0), 0u) << other.error();

    shell::MinisignSignature forged = good;
    // The signature over the file stays valid here and only the comment changes. The refusal must
    // come from minisign's second signature, which covers the comment; the version check relies on
    // that comment being genuine.
    forged.trusted_comment = "version:9.9.9";
    const Status comment = shell::verify_minisign(key(), forged, bytes_);
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error(), "the update's trusted comment is not signed by the update key");

    // Another key's signature relabelled with this key's id still fails on the signature itself.
    auto foreign = shell::parse_minisign_signature(other_key().sign(archive_, "version:0.7.7", legacy));
    ASSERT_TRUE(foreign);
    foreign->key_id = key().key_id;
    EXPECT_FALSE(shell::verify_minisign(key(), *foreign, bytes_));
  }
}

TEST_F(UpdateSignature, MalformedTextsAreRefusedWithTheirReason) {
  const std::string good = release_key().sign(archive_, "version:0.7.7");
  // The genuine first line with its newline, so the cases built on it get past the start of the
  // file and fail on what follows.
  const std::string first_line = good.substr(0, good.find('\n') + 1);
  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {"", "the update's signature is neither a minisign signature nor Base64 of one"},
      {"not base64 at all!", "the update's signature is neither a minisign signature nor Base64 of one"},
      {first_line + "AAAA\ntrusted comment: x\nAAAA\n", "the update's signature line is malformed"},
      {first_line + "only two lines\n", "the update's signature is not a minisign signature file"},
  };
  for (const Case& c : cases) {
    auto parsed = shell::parse_minisign_signature(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.reason);
  }
  // One key text is cut off after three characters; the other is sound Base64 around two lines of
  // which the second is no key, so unwrapping alone must not be enough.
  EXPECT_FALSE(shell::parse_minisign_public_key("RWQ"));
  EXPECT_FALSE(shell::parse_minisign_public_key(base64("untrusted comment: x\nnot a key\n")));
}

TEST(UpdateSignedVersion, TheSignedVersionMustBeTheOfferedOneAndNewer) {
  struct Case {
    const char* comment;
    const char* manifest;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"timestamp:1\tfile:k.tar.gz\tversion:0.7.7", "0.7.7", nullptr},
      {"version:0.7.7", "0.7.7", nullptr},
      {"timestamp:1\tfile:k.tar.gz", "0.7.7", "the update's signature names no version"},
      {"version:0.7.5", "0.7.7", "the update's signature is for version 0.7.5, not for 0.7.7"},
      {"version:0.7.6", "0.7.6", "version 0.7.6 is not newer than the running 0.7.6; a downgrade is never installed"},
      {"version:0.7.1", "0.7.1", "version 0.7.1 is not newer than the running 0.7.6; a downgrade is never installed"},
  };
  for (const Case& c : cases) {
    shell::MinisignSignature signature;
    // Only the comment is filled in, so the outcome rests on it and the two version texts. This
    // check does not prove the comment genuine; verify_minisign does that.
    signature.trusted_comment = c.comment;
    const Status checked = shell::check_signed_version(signature, c.manifest, "0.7.6");
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.comment << ": " << (checked ? "" : checked.error());
    } else {
      ASSERT_FALSE(checked) << c.comment;
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

TEST(UpdateManifest, ReadsThisPlatformsEntryAndSaysWhatIsMissing) {
  // The Windows entry stands first, so a parser that took the first platform would return the
  // wrong address. The signature comes back as written: c2ln is not decoded to sig.
  auto full = shell::parse_release_manifest(R"({"version":"0.7.7","notes":"Fixes","pub_date":"2026-12-16T10:00:00Z",
      "platforms":{"windows-x86_64":{"url":"https://x/w.zip","signature":"w"},
                   "linux-x86_64":{"url":"https://x/l.tar.gz","signature":"c2ln"}}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->version, "0.7.7");
  EXPECT_EQ(full->notes, "Fixes");
  EXPECT_EQ(full->pub_date, "2026-12-16T10:00:00Z");
  EXPECT_EQ(full->url, "https://x/l.tar.gz");
  EXPECT_EQ(full->signature, "c2ln");
  auto bare = shell::parse_release_manifest(R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})");
  ASSERT_TRUE(bare);
  // Fields left out of the manifest stay unset and do not turn into empty strings.
  EXPECT_FALSE(bare->notes.has_value());
  EXPECT_FALSE(bare->pub_date.has_value());

  // Each text lacks one thing more than the parser can do without. The third names neither a
  // version nor a platform and is refused for the version, so that is looked at first. An empty
  // signature counts as none, and an unfinished text gets the same reason as a wrong JSON type.
  const std::pair<const char*, const char*> refused[] = {
      {"[1]", "the release manifest is not a JSON object"},
      {"{", "the release manifest is not a JSON object"},
      {R"({"platforms":{}})", "the release manifest names no version"},
      {R"({"version":"0.7.7","platforms":{"windows-x86_64":{}}})", "the release manifest has no download for linux-x86_64"},
      {R"({"version":"0.7.7","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "the release manifest gives no download address for linux-x86_64"},
      {R"({"version":"0.7.7","platforms":{"linux-x86_64":{"url":"u","signature":""}}})",
       "the release manifest gives no signature for linux-x86_64"},
  };
  for (const auto& [text, reason] : refused) {
    auto parsed = shell::parse_release_manifest(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), reason);
  }
}

// ---- installing -----------------------------------------------------------------------------------------------

// A program folder "<root>/app" with an executable that says its version, and archives of other folders.
class UpdateInstall : public ::testing::Test {
 protected:
  // The program sits one level below the temporary folder, so whatever an update puts beside it
  // lands in root_, where the tests can look for it.
  UpdateInstall() : root_("kelvane-update-install") {
    installed_ = fs::path(root_.path()) / "app";
    make_program(installed_, "0.7.6");
  }

  // The version goes into both the script and the plugin, so a folder that was only partly
  // replaced shows up as a mix. It is static so that the fill functions can call it without the
  // fixture.
  static void make_program(const fs::path& folder, const std::string& version) {
    write_file(folder / "kelvane", "#!/bin/sh\necho " + version + "\n", true);
    write_file(folder / "gstreamer-1.0" / "libgstx.so", "plugin " + version);
    write_file(folder / "icons" / "32x32.png", "icon");
  }

  // Packs `folder_name` (under a scratch folder, filled by `fill`) into an archive and answers its path.
  std::string pack(const std::string& name, const std::function<void(const fs::path&)>& fill) {
    // Each name gets its own scratch folder, so archives packed in one test do not pick up each
    // other's files.
    const fs::path scratch = fs::path(root_.path()) / ("scratch-" + name);
    fs::create_directories(scratch);
    fill(scratch);
    const std::string archive = root_.file(name + ".tar.gz");
    std::vector<std::string> argv = {"tar", "-czf", archive, "-C", scratch.string()};
    // Entries are named one by one, so the archive's paths begin with the folder name itself and
    // not with "./".
    for (const auto& entry : fs::directory_iterator(scratch)) argv.push_back(entry.path().filename().string());
    // Five arguments are the fixed ones alone, so the scratch folder was empty. tar refuses to
    // create an archive from no names at all, but accepts an empty list file and writes a valid
    // empty archive.
    if (argv.size() == 5) argv.push_back("--files-from=/dev/null");
    run_ok(argv);
    return archive;
  }

  // Checks the program's files and also that no working folder of an attempted update remains
  // beside it, so a refused update must clean up after itself.
  void expect_old_program_intact() {
    EXPECT_EQ(read_file(installed_ / "kelvane"), "#!/bin/sh\necho 0.7.6\n");
    EXPECT_EQ(read_file(installed_ / "gstreamer-1.0" / "libgstx.so"), "plugin 0.7.6");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root_.path()))
      if (entry.path().filename().string().rfind(".app-update-", 0) == 0) left.push_back(entry.path());
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(left.empty()) << left.front();
  }

  TempDir root_;
  fs::path installed_;
};

TEST_F(UpdateInstall, SwapsTheNewFolderInAndKeepsTheOldOneAside) {
  // The archive's folder is called kelvane while the installed one is app: the new program must
  // take over the installed folder's path and not keep its own name.
  const std::string archive = pack("new", [](const fs::path& scratch) { make_program(scratch / "kelvane", "0.7.7"); });
  auto installed = shell::install_update_archive(archive, installed_, "kelvane");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(run_and_capture({(installed_ / "kelvane").string()}), "0.7.7\n");
  EXPECT_EQ(read_file(installed_ / "gstreamer-1.0" / "libgstx.so"), "plugin 0.7.7");
  // The previous program is whole inside the folder left for removal, beside the installed one.
  EXPECT_EQ(installed->previous_folder.parent_path(), installed_.parent_path());
  // The search goes through all levels because the test does not fix how the old program is stored
  // inside that folder. Folders named kelvane are skipped, since only the script's text shows
  // which version it is.
  bool found_old = false;
  for (const auto& entry : fs::recursive_directory_iterator(installed->previous_folder))
    if (entry.path().filename() == "kelvane" && entry.is_regular_file())
      found_old = read_file(entry.path()) == "#!/bin/sh\necho 0.7.6\n";
  EXPECT_TRUE(found_old);
}

TEST_F(UpdateInstall, ABadArchiveChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> fill;
    // Only the start of the message is compared.
    const char* error_start;
  } cases[] = {
      {"two-folders",
       [](const fs::path& s) {
         make_program(s / "a", "0.7.7");
         make_program(s / "b", "0.7.7");
       },
       "the update archive does not hold one program folder"},
      {"loose-files", [](const fs::path& s) { write_file(s / "kelvane", "x", true); },
       "the update archive does not hold one program folder"},
      {"no-executable", [](const fs::path& s) { write_file(s / "kelvane" / "readme", "x"); },
       "the update archive's program folder holds no executable kelvane"},
      {"empty", [](const fs::path&) {}, "the update archive does not hold one program folder"},
  };
  // All cases share one installed folder, so each relies on the one before having left it
  // unchanged; the trace names the case that did not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto installed = shell::install_update_archive(pack(c.name, c.fill), installed_, "kelvane");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().rfind(c.error_start, 0), 0u) << installed.error();
    expect_old_program_intact();
  }
  // Not an archive at all, and one cut short.
  const std::string whole = pack("whole", [](const fs::path& s) { make_program(s / "kelvane", "0.7.7"); });
  const std::string bytes = read_file(whole);
  write_file(root_.file("garbage.tar.gz"), "this is not gzip");
  // Half of a real archive starts as valid gzip, so the failure comes during unpacking, while the
  // garbage file already fails at its first bytes. Both must leave the old program whole.
  write_file(root_.file("cut.tar.gz"), bytes.substr(0, bytes.size() / 2));
  for (const char* name : {"garbage.tar.gz", "cut.tar.gz"}) {
    SCOPED_TRACE(name);
    auto installed = shell::install_update_archive(root_.file(name), installed_, "kelvane");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().rfind("cannot unpack the update: ", 0), 0u) << installed.error();
    expect_old_program_intact();
  }
}

TEST_F(UpdateInstall, NeverReplacesABuildFolder) {
  // The archive below is a good one, so this marker file alone must cause the refusal.
  write_file(installed_ / "CMakeCache.txt", "# build");
  const std::string archive = pack("new", [](const fs::path& s) { make_program(s / "kelvane", "0.7.7"); });
  auto installed = shell::install_update_archive(archive, installed_, "kelvane");
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("runs from a build folder"), std::string::npos) << installed.error();
  expect_old_program_intact();
}

// ---- the extension against an HTTPS server on loopback ---------------------------------------------------------

class RecordingShell : public shell::Shell {
 public:
  // The running version matches the program the fixture installs. The configured key is
  // deliberately no key at all, so verification can succeed only with the key from the
  // environment, which is accepted because the configured endpoint is itself on loopback.
  explicit RecordingShell(std::string endpoint) {
    context_.config.version = "0.7.6";
    context_.config.updater.endpoints = {std::move(endpoint)};
    context_.config.updater.public_key = "not used: the test key comes from the environment";
  }
  const shell::AppContext& context() const override { return context_; }
  // Runs the work at once on the calling thread. The tests have no main loop, so queued work would
  // never run and a reply waiting on it would never come.
  void run_on_main(std::function<void()> work) override { work(); }
  void exit() override {}
  _GtkWindow* window(const std::string&) override { return nullptr; }
  Result<std::filesystem::path> resource_dir() const override { return fs::path("/nonexistent"); }
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    // Events can arrive from another thread while the test reads them, so both sides take the
    // lock.
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
  }
  // Answers a copy made under the lock, so a test can walk through it while further events are
  // recorded.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  shell::AppContext context_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

struct Answer {
  bool ok = false;
  // The command's result when ok is true, otherwise the error text as a JSON string.
  nlohmann::ordered_json value;
};

class UpdaterExtensionTest : public UpdateInstall {
 protected:
  // Members are built in declaration order, so server_ is already up when its host is put into the
  // endpoint, and the base class has already installed version 0.7.6.
  UpdaterExtensionTest() : shell_("https://" + server_.host() + "/releases/latest/latest.json") {
    ::setenv("KELVANE_TEST_SERVICES", "1", 1);
    ::setenv("KELVANE_TEST_CA_FILE", trusted_certificates().ca_file().c_str(), 1);
    ::setenv("KELVANE_UPDATER_PUBKEY", release_key().public_key().c_str(), 1);
    ::unsetenv("KELVANE_UPDATER_ENDPOINT");
    // The environment is set before the extension exists, so the test key and certificate are in
    // place whenever it reads them. The shell is attached before the first command.
    extension_ = shell::make_updater_extension(installed_);
    extension_->attach(shell_);
    archive_ = pack("release", [](const fs::path& s) { make_program(s / "kelvane", "0.7.7"); });
  }

  Answer call(const std::string& command, nlohmann::json arguments = nlohmann::json::object()) {
    // A promise cannot be copied, so the reply function holds it through a shared pointer, which
    // also keeps it alive until the answer is in. A second reply to the same call would throw,
    // because a promise takes one value.
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> future = promise->get_future();
    shell::ExtensionCall call{command, std::move(arguments),
                              ReplyHandle([promise](bool ok, nlohmann::ordered_json value) {
                                promise->set_value({ok, std::move(value)});
                              }),
                              "main"};
    EXPECT_TRUE(extension_->handle(call));
    // The reply may come from another thread. An answer that takes more than a minute is recorded
    // as a failure.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }

  // Publishes a manifest as the server's reply. The same server also hands out the archive, one
  // reply at a time, so the order is offer, check, serve_archive, download.
  void offer(const std::string& version, const std::string& signature_text) {
    nlohmann::json manifest = {{"version", version},
                               {"notes", "Notes of " + version},
                               {"pub_date", "2026-12-16T10:00:00Z"},
                               {"platforms",
                                {{"linux-x86_64",
                                  {{"url", "https://" + server_.host() + "/releases/download/kelvane.tar.gz"},
                                   {"signature", base64(signature_text)}}}}}};
    server_.set_reply({200, "OK", {{"Content-Type", "application/json"}}, manifest.dump()});
  }

  // The announced length can differ from what is sent: the cut-download case announces the full
  // size and delivers half the bytes.
  void serve_archive(const std::string& bytes, std::optional<std::size_t> announced = std::nullopt) {
    server_.set_reply({200, "OK", {{"Content-Type", "application/gzip"}}, bytes, announced});
  }

  // Checks, then installs the offered update with the archive served as given.
  Answer check_and_install(const std::string& archive_bytes, std::optional<std::size_t> announced = std::nullopt) {
    const Answer checked = call("check");
    EXPECT_TRUE(checked.ok) << checked.value.dump();
    // Without an update the value is null and has no rid to read, so the check's own answer is
    // returned and no download is tried.
    if (!checked.ok || checked.value.is_null()) return checked;
    serve_archive(archive_bytes, announced);
    return call("download_and_install", {{"rid", checked.value["rid"]}, {"channel", "updater-progress-1"}});
  }

  HttpsTestServer server_;
  RecordingShell shell_;
  std::unique_ptr<shell::Extension> extension_;
  std::string archive_;
};

TEST_F(UpdaterExtensionTest, ChecksDownloadsWithProgressVerifiesAndInstalls) {
  offer("0.7.7", release_key().sign(archive_, "timestamp:1\tfile:kelvane.tar.gz\tversion:0.7.7"));
  const Answer checked = call("check");
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  // The whole text is compared, so the names and order of the fields count too. The rid is 1
  // because this is the first update found by a new extension.
  EXPECT_EQ(checked.value.dump(),
            R"({"rid":1,"version":"0.7.7","currentVersion":"0.7.6","date":"2026-12-16T10:00:00Z","body":"Notes of 0.7.7"})");
  const std::string bytes = read_file(archive_);
  serve_archive(bytes);
  const Answer installed = call("download_and_install", {{"rid", 1}, {"channel", "updater-progress-1"}});
  ASSERT_TRUE(installed.ok) << installed.value.dump();
  EXPECT_TRUE(installed.value.is_null());
  EXPECT_EQ(run_and_capture({(installed_ / "kelvane").string()}), "0.7.7\n");

  const auto events = shell_.events();
  // At least Started, one Progress and Finished. The number of Progress events depends on how the
  // data arrives, so it is not fixed.
  ASSERT_GE(events.size(), 3u);
  for (const auto& [channel, payload] : events) EXPECT_EQ(channel, "updater-progress-1");
  EXPECT_EQ(events.front().second.dump(),
            nlohmann::ordered_json({{"event", "Started"}, {"data", {{"contentLength", bytes.size()}}}}).dump());
  EXPECT_EQ(events.back().second.dump(), R"({"event":"Finished"})");
  std::size_t received = 0;
  // Leaves out the first and last event: with five events it visits 1, 2 and 3. Each chunkLength
  // is the size of one piece and not a running total, so the sum must equal the archive's size.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].second["event"], "Progress");
    received += events[i].second["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, bytes.size());
  const auto requests = server_.requests();
  // Two requests are enough because the signature travels inside the manifest and needs no
  // download of its own.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/releases/latest/latest.json");
  EXPECT_EQ(requests[1].target, "/releases/download/kelvane.tar.gz");
}

TEST_F(UpdaterExtensionTest, AnEqualOrOlderReleaseIsNoUpdate) {
  // Every offer carries a valid signature for its own version, so the version alone decides.
  // 0.7.6-rc.1 ranks below 0.7.6 because a prerelease comes before its release.
  for (const char* version : {"0.7.6", "0.7.5", "0.6.99", "0.7.6-rc.1"}) {
    offer(version, release_key().sign(archive_, std::string("version:") + version));
    const Answer checked = call("check");
    ASSERT_TRUE(checked.ok) << version << ": " << checked.value.dump();
    EXPECT_TRUE(checked.value.is_null()) << version;
  }
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(UpdaterExtensionTest, RefusesWhatMustNotBeInstalledAndKeepsTheOldProgram) {
  const std::string bytes = read_file(archive_);
  std::string tampered = bytes;
  // Flips one bit a third of the way in and keeps the length, so the download completes and only
  // the signature can reveal the change.
  tampered[tampered.size() / 3] ^= 0x20;
  struct Case {
    const char* name;
    std::string signature;
    std::string served;
    std::optional<std::size_t> announced;
    const char* error_start;
  } cases[] = {
      {"tampered archive", release_key().sign(archive_, "version:0.7.7"), tampered, std::nullopt,
       "the update's signature does not match the downloaded file"},
      {"another key", other_key().sign(archive_, "version:0.7.7"), bytes, std::nullopt,
       "the update is signed with another key ("},
      {"an old build offered as new", release_key().sign(archive_, "version:0.7.5"), bytes, std::nullopt,
       "the update's signature is for version 0.7.5, not for 0.7.7"},
      {"a cut download", release_key().sign(archive_, "version:0.7.7"), bytes.substr(0, bytes.size() / 2),
       bytes.size(), "the update's download was cut off: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer("0.7.7", c.signature);
    const Answer answer = check_and_install(c.served, c.announced);
    ASSERT_FALSE(answer.ok);
    const std::string text = answer.value.get<std::string>();
    EXPECT_EQ(text.rfind(c.error_start, 0), 0u) << text;
    expect_old_program_intact();
    // Running the program also proves that its execute permission survived, which comparing the
    // text does not show.
    EXPECT_EQ(run_and_capture({(installed_ / "kelvane").string()}), "0.7.6\n");
  }
}

TEST_F(UpdaterExtensionTest, UnknownIdsAndFailedFetchesAreRejected) {
  // No check has run yet, so no id has been handed out and the command is refused without any
  // server reply being set.
  const Answer unknown = call("download_and_install", {{"rid", 42}, {"channel", "c"}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "no update with id 42; check for updates first");
  server_.set_reply({404, "Not Found", {{"Content-Type", "application/json"}}, "{}"});
  const Answer missing = call("check");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "cannot fetch the release manifest: the server answered HTTP 404");
  server_.set_reply({200, "OK", {{"Content-Type", "application/json"}}, R"({"version":"0.7.7"})"});
  const Answer no_entry = call("check");
  ASSERT_FALSE(no_entry.ok);
  EXPECT_EQ(no_entry.value, "the release manifest has no download for linux-x86_64");

  // An archive offered over plain HTTP is never fetched.
  nlohmann::json manifest = {{"version", "0.7.7"},
                             {"platforms", {{"linux-x86_64", {{"url", "http://" + server_.host() + "/a.tar.gz"},
                                                              {"signature", release_key().sign(archive_, "version:0.7.7")}}}}}};
  server_.set_reply({200, "OK", {{"Content-Type", "application/json"}}, manifest.dump()});
  const Answer checked = call("check");
  // The check itself succeeds; the address is refused only when the download is asked for.
  ASSERT_TRUE(checked.ok);
  const std::size_t before = server_.requests().size();
  const Answer plain = call("download_and_install", {{"rid", checked.value["rid"]}, {"channel", "c"}});
  ASSERT_FALSE(plain.ok);
  EXPECT_EQ(plain.value, "the update's download is not an https address: http://" + server_.host() + "/a.tar.gz");
  // An unchanged request count proves that nothing was fetched before the refusal, which the error
  // text alone would not show.
  EXPECT_EQ(server_.requests().size(), before);
  expect_old_program_intact();
}

TEST(UpdaterTrust, TheTestCaIsTrustedOnlyForLoopbackInATestRun) {
  ::setenv("KELVANE_TEST_CA_FILE", "/tmp/ca.pem", 1);
  ::setenv("KELVANE_TEST_SERVICES", "1", 1);
  EXPECT_EQ(shell::test_ca_file_for("https://127.0.0.1:4443/x"), "/tmp/ca.pem");
  EXPECT_EQ(shell::test_ca_file_for("https://localhost/x"), "/tmp/ca.pem");
  EXPECT_FALSE(shell::test_ca_file_for("https://releases.kelvane.app/latest.json"));
  // This name merely begins with the loopback address, so the whole host must match and not just
  // its start.
  EXPECT_FALSE(shell::test_ca_file_for("https://127.0.0.1.example.net/x"));
  ::setenv("KELVANE_TEST_SERVICES", "0", 1);
  // The value 0 switches the test services off, so it is not enough that the variable is set.
  EXPECT_FALSE(shell::test_ca_file_for("https://127.0.0.1:4443/x"));
  ::setenv("KELVANE_UPDATER_ENDPOINT", "https://127.0.0.1:1/latest.json", 1);
  shell::ShellConfig config;
  config.version = "0.7.6";
  config.updater.endpoints = {"https://releases.example/latest.json"};
  // The loopback endpoint in the environment is ignored while the test services are off. The same
  // call a few lines on, with the value 1, takes it.
  EXPECT_EQ(shell::resolve_updater_settings(config).endpoint, "https://releases.example/latest.json");
  ::setenv("KELVANE_TEST_SERVICES", "1", 1);
  EXPECT_EQ(shell::resolve_updater_settings(config).endpoint, "https://127.0.0.1:1/latest.json");
  ::unsetenv("KELVANE_UPDATER_ENDPOINT");
  ::unsetenv("KELVANE_TEST_SERVICES");
}

TEST(UpdaterTrust, ATestRunsEndpointAndKeyAreTakenOnlyForALoopbackEndpoint) {
  shell::ShellConfig config;
  config.version = "0.7.6";
  config.updater.endpoints = {"https://releases.example/latest.json"};
  // The fallback values are a remote endpoint and a key that differ from every test value, so the
  // result shows where each setting came from.
  config.updater.public_key = "built-in key";
  struct Case {
    const char* name;
    const char* endpoint;  // nullptr: not set
    const char* key;
    std::string expected_endpoint;
    std::string expected_key;
  };
  // The test key counts only when the endpoint in use is loopback. A remote or look-alike endpoint
  // is dropped together with its key, and a key set alone is ignored because the configured
  // endpoint is remote. A loopback endpoint without a key keeps the built-in key.
  const Case cases[] = {
      {"loopback endpoint and key", "https://127.0.0.1:4443/latest.json", "test key", "https://127.0.0.1:4443/latest.json", "test key"},
      {"localhost endpoint", "https://localhost:4443/latest.json", "test key", "https://localhost:4443/latest.json", "test key"},
      {"IPv6 loopback endpoint", "https://[::1]:4443/latest.json", "test key", "https://[::1]:4443/latest.json", "test key"},
      {"remote endpoint: both ignored", "https://updates.evil.example/latest.json", "test key",
       "https://releases.example/latest.json", "built-in key"},
      {"a loopback look-alike", "https://127.0.0.1.evil.example/latest.json", "test key",
       "https://releases.example/latest.json", "built-in key"},
      {"a key without an endpoint", nullptr, "test key", "https://releases.example/latest.json", "built-in key"},
      {"an endpoint without a key", "https://127.0.0.1:4443/latest.json", nullptr, "https://127.0.0.1:4443/latest.json",
       "built-in key"},
  };
  ::setenv("KELVANE_TEST_SERVICES", "1", 1);
  for (const Case& c : cases) {
    // A missing value is actively removed, otherwise the one set by the previous case would still
    // be there.
    if (c.endpoint) ::setenv("KELVANE_UPDATER_ENDPOINT", c.endpoint, 1);
    else ::unsetenv("KELVANE_UPDATER_ENDPOINT");
    if (c.key) ::setenv("KELVANE_UPDATER_PUBKEY", c.key, 1);
    else ::unsetenv("KELVANE_UPDATER_PUBKEY");
    // The settings must follow the environment at each call, since the variables change between
    // cases while the configuration stays the same.
    const shell::UpdaterSettings settings = shell::resolve_updater_settings(config);
    EXPECT_EQ(settings.endpoint, c.expected_endpoint) << c.name;
    EXPECT_EQ(settings.public_key, c.expected_key) << c.name;
  }
  ::unsetenv("KELVANE_UPDATER_ENDPOINT");
  ::unsetenv("KELVANE_UPDATER_PUBKEY");
  ::unsetenv("KELVANE_TEST_SERVICES");
}

}  // namespace
}  // namespace kelvane::testing

namespace kelvane::testing {
namespace {

// Reads four bytes with the highest first: 00 00 01 00 gives 256. Each goes through unsigned char
// because a signed char of 0x80 or more would fill the higher bits with ones. The caller must make
// sure that at + 3 lies inside the string.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// The bundle's icons: the configured list in its order, each file there and of the size its name says.
TEST(BundleIcons, TheConfiguredIconsExistWithTheirSizes) {
  const fs::path source = KELVANE_SOURCE_DIR;
  const auto config = nlohmann::json::parse(read_file(source / "config" / "kelvane.conf.json"));
  const std::vector<std::string> expected = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                             "icons/icon.icns", "icons/orlith.ico"};
  ASSERT_EQ(config["bundle"]["icon"].get<std::vector<std::string>>(), expected);
  // @2x means twice the pixels of the named size, so 128x128@2x is 256 wide and high.
  const std::pair<const char*, std::uint32_t> pngs[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& [name, size] : pngs) {
    const std::string png = read_file(source / "icons" / name);
    // The PNG signature takes 8 bytes and the first chunk's length and type 8 more, so the width
    // is at 16 and the height at 20. Both end within the first 24 bytes, which this check
    // guarantees before they are read.
    ASSERT_GT(png.size(), 24u) << name;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
    EXPECT_EQ(big_endian(png, 16), size) << name;
    EXPECT_EQ(big_endian(png, 20), size) << name;
  }
  const std::string icns = read_file(source / "icons" / "icon.icns");
  EXPECT_EQ(icns.substr(0, 4), "icns");
  // An icns file stores its total length, header included, right after its four-letter mark, so a
  // cut or padded file fails here.
  EXPECT_EQ(big_endian(icns, 4), icns.size());
  const std::string ico = read_file(source / "icons" / "orlith.ico");
  ASSERT_GE(ico.size(), 6u);
  // The length is given because the text begins with a zero byte; without it the string would end
  // there and be empty.
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
  // The image count follows the four header bytes with its low byte first, so this byte holds 3
  // for a file with three images.
  EXPECT_EQ(static_cast<unsigned char>(ico[4]), 3);
}

}  // namespace
}  // namespace kelvane::testing
