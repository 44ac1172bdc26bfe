/*
 * Serves two commands, one that looks for a newer release and one that downloads, verifies and
 * installs it. A successful check stores the manifest under a numeric id, and the install command
 * needs that id, so a check has to come first. Both commands run as detached coroutines; a mutex
 * guards the stored manifests and an atomic flag admits one installation at a time. Both transfers
 * go through the same fetch coroutine, and for the archive a Download object turns curl's
 * callbacks into progress events. The archive stays in memory until its signature has been
 * verified, and only then is it written to disk and unpacked.
 */
#include "shell/updater_extension.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include <curl/curl.h>

#include "bridge/app_handle.hpp"
#include "net/http_exchange.hpp"
#include "runtime/runtime.hpp"
#include "shell/process_extension.hpp"
#include "shell/update_install.hpp"

namespace kelvane::shell {

namespace {

namespace fs = std::filesystem;

constexpr const char* executable_name = "kelvane";
// Progress is reported in steps of this size at least (and once more at the end), so a large download does
// not flood the page with events.
constexpr curl_off_t progress_step_bytes = 256 * 1024;
// The first factor is a curl_off_t so that the product, 2147483648, is computed in 64 bits; it is
// one more than a 32-bit int can hold.
constexpr curl_off_t largest_update_bytes = curl_off_t{2} * 1024 * 1024 * 1024;
constexpr long connect_timeout_seconds = 30;
// A transfer that moves less than one byte a second for this long has stalled.
constexpr long stall_seconds = 60;

bool test_services() {
  const char* flag = std::getenv("KELVANE_TEST_SERVICES");
  return flag != nullptr && std::string_view(flag) == "1";
}

// A variable set to an empty value counts as not set.
std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// Names are compared as text and not resolved, so another name that points to this machine is
// refused. The bracketed form is there because curl returns IPv6 hosts in brackets.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// Uses curl's own URL parser, so the host judged here is read the way the transfer will read it.
// Text that curl cannot parse, such as an address without a scheme, gives nothing.
std::optional<std::string> url_host(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<std::string> host;
  char* part = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    // The host is copied before curl_free, since curl allocated the buffer.
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(handle);
  return host;
}

bool is_https(const std::string& url) { return url.rfind("https://", 0) == 0 && url_host(url).has_value(); }

// Event state of one download. Curl holds a raw pointer to it during the transfer, so it must stay
// in place until fetch has finished. "Started" goes out once and before the first "Progress".
struct Download {
  Shell* shell = nullptr;
  std::string channel;
  CURL* easy = nullptr;
  bool started = false;
  curl_off_t reported = 0;

  void emit(const char* event, nlohmann::ordered_json data) {
    // Without a channel the download runs silently.
    if (shell == nullptr || channel.empty()) return;
    nlohmann::ordered_json payload = {{"event", event}};
    // Null data leaves the "data" field out altogether, as for "Finished".
    if (!data.is_null()) payload["data"] = std::move(data);
    shell->emit(channel, payload);
  }

  void start() {
    if (started) return;
    started = true;
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    // Curl gives -1 for an unknown length, and then the event carries no contentLength.
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      data["contentLength"] = length;
    emit("Started", std::move(data));
  }

  // Each event carries the bytes since the one before, so the chunks add up to the total. With
  // 262144 as the step, 100000 received reports nothing, 300000 reports 300000, and a last call at
  // 400000 reports the remaining 100000.
  void progress(curl_off_t received, bool last) {
    if (received > reported && (last || received - reported >= progress_step_bytes)) {
      emit("Progress", {{"chunkLength", received - reported}});
      reported = received;
    }
  }

  // Static because curl takes a plain function pointer; `self` is the pointer set as
  // CURLOPT_XFERINFODATA. Returning 0 lets the transfer go on, and another value could abort it.
  static int on_transfer(void* self, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    auto* download = static_cast<Download*>(self);
    long status = 0;
    curl_easy_getinfo(download->easy, CURLINFO_RESPONSE_CODE, &status);
    // The first body bytes come after the whole head, so the announced length is known by then.
    if (status < 200 || status >= 300 || now <= 0) return 0;
    download->start();
    download->progress(now, false);
    return 0;
  }
};

// One GET over HTTPS on the asynchronous workers. `download` (optional) receives the progress.
Task<Result<std::string>> fetch(std::string url, Download* download, const char* what) {
  // The address is a by-value parameter, so it lives in the coroutine's frame across the
  // suspension.
  if (!is_https(url)) co_return make_error(std::string(what) + " is not an https address: " + url);
  ensure_curl_initialised();
  CURL* easy = curl_easy_init();
  if (easy == nullptr) co_return make_error(std::string("cannot fetch ") + what + ": no HTTP client");
  // Frees the handle on every way out, including the early co_returns and destruction of a
  // suspended coroutine.
  struct Cleanup {
    CURL* easy;
    ~Cleanup() { curl_easy_cleanup(easy); }
  } cleanup{easy};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, so they need their own limit to https; the check above saw just the
  // first address.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // Statuses from 400 up become an error code, so an error page is not taken for the manifest or
  // the archive.
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, largest_update_bytes);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "Kelvane-updater");
  // A test certificate file takes the place of the ordinary roots for this transfer, so the
  // variables below are then not consulted.
  const std::optional<std::string> ca_file = test_ca_file_for(url);
  if (ca_file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file->c_str());
  } else {
    // The system's roots, unless the standard variables name others.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
      curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
      curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
  }
  if (download != nullptr) {
    // The handle is set before the transfer starts because on_transfer queries it. Curl calls the
    // function only with NOPROGRESS turned off.
    download->easy = easy;
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Download::on_transfer);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, download);
  }

  HttpReply reply = co_await perform_http_exchange(easy);
  // The connection ended before the announced length had arrived, so the message can give both
  // numbers.
  if (reply.code == CURLE_PARTIAL_FILE) {
    curl_off_t expected = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    co_return make_error(std::string(what) + " was cut off: " + std::to_string(reply.body.size()) + " of " +
                         std::to_string(expected) + " bytes arrived");
  }
  if (reply.code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    co_return make_error(std::string("cannot fetch ") + what + ": the server answered HTTP " + std::to_string(status));
  }
  if (reply.code != CURLE_OK)
    co_return make_error(std::string("cannot fetch ") + what + ": " +
                         (reply.error.empty() ? curl_easy_strerror(reply.code) : reply.error));
  if (download != nullptr) {
    // Covers a transfer during which the callback reported nothing, for example an empty body;
    // otherwise start() does nothing here. The final progress call then sends what was held back
    // by the step size.
    download->start();
    download->progress(static_cast<curl_off_t>(reply.body.size()), true);
    // The handle dies with this coroutine while the Download lives on in its caller.
    download->easy = nullptr;
  }
  // A member is not moved implicitly on return, so without std::move the whole body would be
  // copied.
  co_return std::move(reply.body);
}

// Writes the verified archive beside the installed folder and installs it from there.
Result<InstalledUpdate> install_bytes(const std::string& bytes, const fs::path& installed) {
  std::string pattern = (installed.parent_path() / ".kelvane-update-XXXXXX.tar.gz").string();
  // 7 is the length of ".tar.gz", which stays after the random part. The call rewrites `pattern`
  // in place, so from here on it holds the real file name.
  const int fd = ::mkstemps(pattern.data(), 7);
  if (fd < 0) return make_error("cannot store the update beside the installed program: " + std::string(strerror(errno)));
  std::size_t written = 0;
  // A write may take fewer bytes than asked, so the loop continues from where it stopped. An
  // interrupted call is repeated.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      const int code = errno;
      ::close(fd);
      ::unlink(pattern.c_str());
      return make_error("cannot store the update beside the installed program: " + std::string(strerror(code)));
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The file is needed just for this call and is removed afterwards whether the installation
  // succeeded or failed.
  Result<InstalledUpdate> installed_update = install_update_archive(pattern, installed, executable_name);
  ::unlink(pattern.c_str());
  return installed_update;
}

// The detached coroutines keep using `this` after handle has returned, so the object must outlive
// them.
class UpdaterExtension : public Extension {
 public:
  explicit UpdaterExtension(std::optional<fs::path> installed_folder) : installed_folder_(std::move(installed_folder)) {}

  std::string_view name() const override { return "updater"; }

  // Must run before the first command, which reads shell_ and settings_. The settings are resolved
  // here once, so later changes to the environment have no effect on them.
  void attach(Shell& shell) override {
    shell_ = &shell;
    settings_ = resolve_updater_settings(shell.context().config);
    std::printf("[updater] Kelvane %s, releases from %s\n", settings_.current_version.c_str(),
                settings_.endpoint.c_str());
    std::fflush(stdout);
  }

  // True means the command was taken and its reply is answered here or by the coroutine; false
  // leaves the call untouched.
  bool handle(ExtensionCall& call) override {
    if (call.command == "check") {
      Runtime::global().spawn_detached(check(std::move(call.reply)));
      return true;
    }
    if (call.command == "download_and_install") {
      const nlohmann::json& args = call.arguments;
      // The order matters: the key is looked up only after contains has confirmed it, because
      // operator[] on a const object requires the key to exist.
      if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer()) {
        call.reply.reject("invalid args `rid` for command `download_and_install`: expected an update id");
        return true;
      }
      std::string channel;
      if (args.contains("channel") && args["channel"].is_string()) channel = args["channel"].get<std::string>();
      Runtime::global().spawn_detached(download_and_install(args["rid"].get<long long>(), std::move(channel),
                                                            std::move(call.reply)));
      return true;
    }
    return false;
  }

 private:
  Task<void> check(ReplyHandle reply) {
    // The awaited tasks are named: this compiler mishandles class temporaries that live across a suspension.
    Task<Result<std::string>> fetching = fetch(settings_.endpoint, nullptr, "the release manifest");
    Result<std::string> text = co_await std::move(fetching);
    if (!text) {
      reply.reject(text.error());
      co_return;
    }
    Result<ReleaseManifest> manifest = parse_release_manifest(*text);
    if (!manifest) {
      reply.reject(manifest.error());
      co_return;
    }
    const auto offered = parse_semantic_version(manifest->version);
    const auto current = parse_semantic_version(settings_.current_version);
    if (!offered) {
      reply.reject("the release manifest's version \"" + manifest->version + "\" is not a version number");
      co_return;
    }
    // Equal and older versions answer null, meaning no update. So does a running version that
    // cannot be parsed, as nothing can be shown to be newer than it.
    if (!current || compare_versions(*offered, *current) <= 0) {
      reply.resolve(nullptr);
      co_return;
    }
    nlohmann::ordered_json answer;
    {
      // Covers the id counter and the map together, and is released before the reply is sent.
      std::lock_guard lock(mutex_);
      const long long rid = next_rid_++;
      answer["rid"] = rid;
      answer["version"] = manifest->version;
      answer["currentVersion"] = settings_.current_version;
      if (manifest->pub_date) answer["date"] = *manifest->pub_date;
      if (manifest->notes) answer["body"] = *manifest->notes;
      // Comes last because it moves the manifest away, and the answer above still reads from it.
      // The entry is not erased after an attempt, so a failed installation can be retried with the
      // same id.
      updates_.emplace(rid, std::move(*manifest));
    }
    reply.resolve(std::move(answer));
  }

  Task<void> download_and_install(long long rid, std::string channel, ReplyHandle reply) {
    std::optional<ReleaseManifest> manifest;
    {
      std::lock_guard lock(mutex_);
      // Copied out, so the lock is not held across a suspension and the entry stays available.
      if (auto found = updates_.find(rid); found != updates_.end()) manifest = found->second;
    }
    if (!manifest) {
      reply.reject("no update with id " + std::to_string(rid) + "; check for updates first");
      co_return;
    }
    // Exchange tests and sets in one step: of two simultaneous calls, one sees false and goes on.
    // The refused call leaves the flag alone, since it belongs to the other.
    if (installing_.exchange(true)) {
      reply.reject("an update is already being installed");
      co_return;
    }
    Task<Status> installing = install(std::move(*manifest), std::move(channel));
    Status done = co_await std::move(installing);
    // Cleared before the reply, so that a page which retries as soon as it is answered is not
    // refused.
    installing_ = false;
    if (done)
      reply.resolve(nullptr);
    else
      reply.reject(done.error());
  }

  Task<Status> install(ReleaseManifest manifest, std::string channel) {
    Result<MinisignPublicKey> key = parse_minisign_public_key(settings_.public_key);
    if (!key) co_return make_error("the configured update key is unusable: " + key.error());
    Result<MinisignSignature> signature = parse_minisign_signature(manifest.signature);
    if (!signature) co_return make_error(std::move(signature).take_error());
    // Refuses a wrong version before spending a download on it. The comment it reads is not yet
    // proven at this point; verify_minisign does that before anything is installed.
    if (Status named = check_signed_version(*signature, manifest.version, settings_.current_version); !named)
      co_return named;
    // A folder given at construction wins over the one found from the running executable.
    Result<fs::path> folder = installed_folder_ ? Result<fs::path>(*installed_folder_) : executable_dir();
    if (!folder) co_return make_error("cannot find the installed program: " + folder.error());
    if (Status installable = check_installed_folder(*folder, executable_name); !installable) co_return installable;

    Download download{shell_, channel};
    Task<Result<std::string>> fetching = fetch(manifest.url, &download, "the update's download");
    Result<std::string> archive = co_await std::move(fetching);
    if (!archive) co_return make_error(std::move(archive).take_error());
    // Marks the end of the transfer only. Verification and installation follow, and their outcome
    // arrives through the reply.
    download.emit("Finished", nullptr);

    // The references point into this coroutine's frame, which stays alive because it awaits the
    // job below.
    auto verify_and_install = [&key, &signature, &archive, folder = *folder]() -> Result<InstalledUpdate> {
      if (Status verified = verify_minisign(*key, *signature, *archive); !verified) return make_error(std::move(verified).take_error());
      return install_bytes(*archive, folder);
    };
    // Hashing, writing and unpacking block, so they run away from the asynchronous workers.
    auto joined = co_await Runtime::global().spawn_blocking(std::move(verify_and_install));
    // There are two layers of result: the outer one tells whether the job itself completed, the
    // inner one whether the update was verified and installed.
    if (!joined) co_return make_error(joined.error());
    if (!*joined) co_return make_error(joined->error());
    // The running program still lives in the previous folder, so its removal is handed over and
    // not done here.
    remove_before_restart((*joined)->previous_folder);
    std::printf("[updater] installed Kelvane %s into %s\n", manifest.version.c_str(), folder->c_str());
    std::fflush(stdout);
    co_return Status::success();
  }

  std::optional<fs::path> installed_folder_;
  Shell* shell_ = nullptr;
  UpdaterSettings settings_;
  // Guards next_rid_ and updates_.
  std::mutex mutex_;
  long long next_rid_ = 1;
  std::map<long long, ReleaseManifest> updates_;
  // Separate from the mutex, because it stays set while the installation is suspended.
  std::atomic<bool> installing_{false};
};

}  // namespace

UpdaterSettings resolve_updater_settings(const ShellConfig& config) {
  UpdaterSettings settings;
  // Only the first configured endpoint is used.
  settings.endpoint = config.updater.endpoints.empty() ? std::string() : config.updater.endpoints.front();
  settings.public_key = config.updater.public_key;
  settings.current_version = config.version;
  if (test_services()) {
    // A test run's endpoint may only be a loopback one, and its signing key is only taken while the endpoint
    // in use is one: a test hook never lets an ordinary build install from elsewhere or under another key.
    auto on_loopback = [](const std::string& address) {
      const std::optional<std::string> host = address.empty() ? std::nullopt : url_host(address);
      return host && is_loopback_host(*host);
    };
    const std::string endpoint = env_or("KELVANE_UPDATER_ENDPOINT", "");
    const std::string key = env_or("KELVANE_UPDATER_PUBKEY", "");
    if (on_loopback(endpoint)) {
      settings.endpoint = endpoint;
    } else if (!endpoint.empty()) {
      std::fprintf(stderr, "[updater] KELVANE_UPDATER_ENDPOINT ignored: %s is not a loopback address\n", endpoint.c_str());
    }
    // Judged by the endpoint now in force, so this must follow the override above. A test key set
    // alone, with a public endpoint configured, is ignored.
    if (!key.empty() && on_loopback(settings.endpoint)) {
      settings.public_key = key;
    } else if (!key.empty()) {
      std::fprintf(stderr, "[updater] KELVANE_UPDATER_PUBKEY ignored: the update endpoint is not a loopback address\n");
    }
  }
  return settings;
}

std::optional<std::string> test_ca_file_for(const std::string& url) {
  if (!test_services()) return std::nullopt;
  const char* file = std::getenv("KELVANE_TEST_CA_FILE");
  if (file == nullptr || *file == '\0') return std::nullopt;
  const std::optional<std::string> host = url_host(url);
  if (!host || !is_loopback_host(*host)) return std::nullopt;
  return std::string(file);
}

Status check_signed_version(const MinisignSignature& signature, const std::string& manifest_version,
                            const std::string& current_version) {
  std::optional<std::string> named;
  std::istringstream words(signature.trusted_comment);
  // Words are separated by white space and the prefix is 8 characters long, so "timestamp:1
  // version:1.4.0" yields "1.4.0". If several words name a version, the last one counts.
  for (std::string word; words >> word;)
    if (word.rfind("version:", 0) == 0) named = word.substr(8);
  if (!named) return make_error("the update's signature names no version");
  const auto signed_version = parse_semantic_version(*named);
  const auto offered = parse_semantic_version(manifest_version);
  const auto current = parse_semantic_version(current_version);
  // Compared by precedence, not as text, so "v1.4.0" matches "1.4.0+build.7". An archive signed as
  // 1.2.0 but offered as 1.5.0 is refused here.
  if (!signed_version || !offered || compare_versions(*signed_version, *offered) != 0)
    return make_error("the update's signature is for version " + *named + ", not for " + manifest_version);
  // An unreadable running version is an error here, whereas check answers it with no update.
  if (!current || compare_versions(*signed_version, *current) <= 0)
    return make_error("version " + *named + " is not newer than the running " + current_version +
                      "; a downgrade is never installed");
  return Status::success();
}

std::unique_ptr<Extension> make_updater_extension(std::optional<fs::path> installed_folder) {
  return std::make_unique<UpdaterExtension>(std::move(installed_folder));
}

}  // namespace kelvane::shell
