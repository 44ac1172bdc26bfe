/*
 * Keeps a table of HTTP requests keyed by number, and four commands move a request through it.
 * "fetch" checks the page's settings and stores a configured curl handle, "fetch_send" runs it and
 * answers with status and headers, "fetch_read_body" hands over the body and drops the entry, and
 * "fetch_cancel" drops the entry and signals the exchange. The state's mutex guards the table but
 * is not held while an exchange runs; shared pointers keep a request alive after its entry has
 * gone.
 */
#include "shell/http_extension.hpp"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>

#include "net/http_exchange.hpp"
#include "runtime/runtime.hpp"
#include "shell/command_table.hpp"

namespace kelvane::shell {

namespace {

constexpr const char* cancelled_text = "Request cancelled";
// Answered requests whose body the page has not read yet. Beyond this many the oldest are let go, so that
// replies a page never reads cannot fill the table for the life of the process.
constexpr std::size_t kHeldRepliesLimit = 64;
// The page reads a reply whole, as one text through the bridge; anything larger is refused, not buffered.
constexpr std::size_t max_reply_body_bytes = 64 * 1024 * 1024;
constexpr const char* reply_too_large_text = "the reply body is larger than 64 MiB";

// Header names a browser keeps for itself: the message's framing, its connection and its routing are the
// client's to write, never the page's.
bool is_forbidden_header(std::string_view name) {
  static constexpr std::string_view forbidden[] = {"host", "content-length", "transfer-encoding", "connection",
                                                   "keep-alive", "upgrade", "te", "trailer", "expect"};
  // Header names are compared without regard to case, so "Proxy-Authorization" is lowered first
  // and then caught by the "proxy-" prefix.
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.rfind("proxy-", 0) == 0) return true;
  for (std::string_view f : forbidden)
    if (lower == f) return true;
  return false;
}

// Accepts the characters HTTP allows in a method or header name. A space, a colon or a control
// character fails, so a name such as "X: y" cannot bring a value of its own into the line built
// from it.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A carriage return or line feed would end the line and let a value begin another header, and a
// NUL would cut the C string given to curl. An empty value passes and is handled where the line is
// built.
bool is_header_value(std::string_view text) {
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Owns its curl handle and header list, which the destructor frees, hence no copying. curl keeps
// plain pointers to the list and to the body, so both have to stay in place for as long as the
// handle may run.
struct Request {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  std::shared_ptr<HttpCancellation> cancellation = std::make_shared<HttpCancellation>();
  bool sent = false;
  // Empty until the answer has come. Its presence, not its length, marks a reply as held, so a
  // reply with a zero-length body can still be read.
  std::optional<std::string> reply_body;

  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() {
    // The handle goes first, because it still refers to the header list.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

using Requests = std::map<std::uint64_t, std::shared_ptr<Request>>;

// With the state's mutex held. Request ids grow, so the map's order is the order the requests were made.
void release_oldest_replies(Requests& requests) {
  // Entries without a body are unsent or still running and are passed over. With 66 held replies,
  // the two with the lowest ids are erased and 64 stay. Age goes by id, not by when the reply
  // came.
  std::size_t held = 0;
  for (const auto& entry : requests)
    if (entry.second->reply_body) ++held;
  for (auto at = requests.begin(); held > kHeldRepliesLimit && at != requests.end();) {
    if (at->second->reply_body) {
      at = requests.erase(at);
      --held;
    } else {
      ++at;
    }
  }
}

struct State {
  std::mutex mutex;
  Requests requests;
  std::uint64_t next_rid = 1;

  std::shared_ptr<Request> find(std::uint64_t rid) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = requests.find(rid);
    return found != requests.end() ? found->second : nullptr;
  }
  // Removes the entry under the lock and hands it over, or gives null when it is already gone. The
  // caller can then work on the request with the mutex released.
  std::shared_ptr<Request> take(std::uint64_t rid) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = requests.find(rid);
    if (found == requests.end()) return nullptr;
    auto request = std::move(found->second);
    requests.erase(found);
    return request;
  }
};

// Turns the page's settings into a curl handle ready to run, without sending anything. Once the
// request exists, an early error return frees the handle and the headers gathered so far through
// its destructor.
Result<std::shared_ptr<Request>> make_request(const nlohmann::json& config) {
  if (!config.is_object()) return make_error(missing_argument_text("http", "fetch", "clientConfig"));
  auto url_text = text_argument(config, "url");
  if (!url_text) return make_error(missing_argument_text("http", "fetch", "url"));
  auto url = parse_http_url(*url_text);
  if (!url) return make_error("invalid address " + *url_text);
  std::string method = text_argument(config, "method").value_or("GET");
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (!is_token(method)) return make_error("invalid method " + method);

  auto request = std::make_shared<Request>();
  ensure_curl_initialised();
  request->easy = curl_easy_init();
  if (request->easy == nullptr) return make_error("cannot make an HTTP client");
  CURL* easy = request->easy;
  // curl copies this string, so the parsed address may go out of scope when the function returns.
  curl_easy_setopt(easy, CURLOPT_URL, url->normalised.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx answer therefore reaches the page as an ordinary reply, with its own status and headers.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Local addresses are reached directly even when the environment names a proxy.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // A declared length over the limit is refused before the body comes; an undeclared one is cut as it grows.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_reply_body_bytes));
  apply_tls_trust(easy, url->normalised);

  // Missing or null headers mean none; otherwise an array of pairs of strings is required, and a
  // single malformed pair refuses the whole request.
  if (auto headers = config.find("headers"); headers != config.end() && !headers->is_null()) {
    if (!headers->is_array()) return make_error(missing_argument_text("http", "fetch", "headers"));
    for (const auto& pair : *headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return make_error(missing_argument_text("http", "fetch", "headers"));
      const std::string name = pair[0].get<std::string>(), value = pair[1].get<std::string>();
      if (!is_token(name) || !is_header_value(value)) return make_error("invalid header " + name);
      if (is_forbidden_header(name)) return make_error("forbidden header " + name);
      // curl takes "Name:" with nothing after it as an order to leave that header out, and "Name;"
      // as a header with an empty value. So "X-Flag" with an empty value becomes "X-Flag;".
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      request->headers = curl_slist_append(request->headers, line.c_str());
    }
  }
  // No "Expect: 100-continue" round trip before a body.
  request->headers = curl_slist_append(request->headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request->headers);

  auto body = config.find("body");
  // A body that is not a string counts as no body.
  const bool has_body = body != config.end() && body->is_string();
  if (has_body) request->body = body->get<std::string>();
  // HEAD needs NOBODY, or curl would wait for a body that does not come; a body given with HEAD is
  // not sent. The last branch takes the other methods, and also a GET with a body: POSTFIELDS
  // turns the transfer into a POST, then CUSTOMREQUEST puts the page's method name back.
  if (method == "GET" && !has_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (has_body) {
      // curl does not copy this buffer, so it points at the request's own string rather than a
      // local one. The explicit size lets a body with NUL bytes go out whole.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request->body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->body.size()));
    }
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return request;
}

// The state, request and reply are taken by value, so they live in the coroutine's frame across
// the wait even if the table entry is erased meanwhile.
Task<void> send_request(std::shared_ptr<State> state, std::uint64_t rid, std::shared_ptr<Request> request,
                        ReplyHandle reply) {
  HttpReply answer = co_await perform_http_exchange(request->easy, request->cancellation, max_reply_body_bytes);
  // Looked at before the result code, so a cancelled request gets the cancel text whatever curl
  // reported. "fetch_cancel" has already removed the entry, so nothing is taken out here.
  if (request->cancellation->cancelled()) {
    reply.reject(cancelled_text);
    co_return;
  }
  if (answer.code != CURLE_OK) {
    // A failed exchange has no body to read, so its entry goes at once.
    state->take(rid);
    // A declared length over the limit shows as curl's own code, an undeclared one as the flag set
    // while the body grew; the page gets the same text for both.
    const bool too_large = answer.body_too_large || answer.code == CURLE_FILESIZE_EXCEEDED;
    reply.reject(too_large ? reply_too_large_text : answer.error);
    co_return;
  }
  char* effective = nullptr;
  curl_easy_getinfo(request->easy, CURLINFO_EFFECTIVE_URL, &effective);
  nlohmann::ordered_json out;
  out["status"] = answer.status;
  out["statusText"] = answer.status_text;
  out["url"] = effective != nullptr ? std::string(effective) : std::string();
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  for (auto& [name, value] : answer.headers) headers.push_back(nlohmann::ordered_json::array({name, value}));
  out["headers"] = std::move(headers);
  out["rid"] = rid;
  {
    // The body is stored before the reply is resolved, so a "fetch_read_body" sent as soon as the
    // page has its answer finds it. If the entry was cancelled just before, the body simply dies
    // with the request.
    std::lock_guard<std::mutex> lock(state->mutex);
    request->reply_body = std::move(answer.body);
    release_oldest_replies(state->requests);
  }
  reply.resolve(std::move(out));
}

class HttpExtension : public TableExtension {
 public:
  HttpExtension() : TableExtension("http"), state_(std::make_shared<State>()) {
    command("fetch", [this](ExtensionCall& call) {
      auto config = call.arguments.is_object() ? call.arguments.find("clientConfig") : call.arguments.end();
      if (!call.arguments.is_object() || config == call.arguments.end())
        return call.reply.reject(missing_argument_text("http", "fetch", "clientConfig"));
      // Built before the lock is taken, so the mutex covers just the numbering and the insert.
      Result<std::shared_ptr<Request>> request = make_request(*config);
      if (!request) return call.reply.reject(request.error());
      std::lock_guard<std::mutex> lock(state_->mutex);
      const std::uint64_t rid = state_->next_rid++;
      state_->requests[rid] = std::move(*request);
      call.reply.resolve(rid);
    });
    command("fetch_send", [this](ExtensionCall& call) {
      auto rid = id_argument(call.arguments, "rid");
      if (!rid) return call.reply.reject(missing_argument_text("http", "fetch_send", "rid"));
      std::shared_ptr<Request> request;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto found = state_->requests.find(*rid);
        // The test and the mark happen under one lock, so two sends of the same id cannot both
        // start; the second is refused like an unknown id.
        if (found == state_->requests.end() || found->second->sent) return call.reply.reject("no request " + std::to_string(*rid) + " to send");
        found->second->sent = true;
        request = found->second;
      }
      // The coroutine gets its own share of the state, so the table stays valid for it even if
      // this extension is destroyed first.
      Runtime::global().spawn_detached(send_request(state_, *rid, std::move(request), std::move(call.reply)));
    });
    command("fetch_read_body", [this](ExtensionCall& call) {
      auto rid = id_argument(call.arguments, "rid");
      if (!rid) return call.reply.reject(missing_argument_text("http", "fetch_read_body", "rid"));
      std::lock_guard<std::mutex> lock(state_->mutex);
      auto found = state_->requests.find(*rid);
      // A request not yet answered, already read, cancelled or let go to make room gets this same
      // refusal.
      if (found == state_->requests.end() || !found->second->reply_body)
        return call.reply.reject("no reply body for request " + std::to_string(*rid));
      std::string body = std::move(*found->second->reply_body);
      state_->requests.erase(found);  // a body is read once
      call.reply.resolve(std::move(body));
    });
    command("fetch_cancel", [this](ExtensionCall& call) {
      auto rid = id_argument(call.arguments, "rid");
      if (!rid) return call.reply.reject(missing_argument_text("http", "fetch_cancel", "rid"));
      // An unsent request is just dropped, while a running one is told to stop and its
      // "fetch_send" call then rejects. An unknown id is no error, so a cancel that arrives late
      // still resolves.
      if (auto request = state_->take(*rid)) request->cancellation->cancel();
      call.reply.resolve(nullptr);
    });
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<Extension> make_http_extension() { return std::make_unique<HttpExtension>(); }

}  // namespace kelvane::shell
