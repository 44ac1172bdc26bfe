/*
 * Runs one libcurl transfer as an asio coroutine. `perform_http_exchange` builds an Exchange
 * around the caller's easy handle, and `begin` puts that handle into a private multi handle. curl
 * then calls back with sockets to watch and time-outs to set; those waits end in `act`, which
 * gives the event to curl and looks for the result. `finish` is the common exit for success,
 * failure and cancellation, and hands the collected HttpReply to the awaiting coroutine. These
 * steps share state without a lock because they run on one strand; HttpCancellation, which other
 * threads touch, has its own mutex.
 */
#include "net/http_exchange.hpp"

#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "support/service_settings.hpp"

namespace kelvane {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns a view into `text`, so what must outlast curl's buffer has to be copied; blanks alone
// give an empty view.
std::string_view trim_header_space(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

class HttpCancellationAccess {
 public:
  // Installs the hook that ends the running exchange; true when the exchange was already cancelled.
  static bool attach(HttpCancellation& c, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(c.mutex_);
    // Testing the flag and storing the hook under one lock leaves no gap: a `cancel` comes either
    // before, and is reported here, or after, and finds the hook.
    if (c.cancelled_) return true;
    c.on_cancel_ = std::move(hook);
    return false;
  }
  static void detach(HttpCancellation& c) {
    std::lock_guard<std::mutex> lock(c.mutex_);
    c.on_cancel_ = nullptr;
  }
};

void HttpCancellation::cancel() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    hook = std::move(on_cancel_);
    on_cancel_ = nullptr;
  }
  // Runs outside the lock because the hook may dispatch inline: `finish` would then call `detach`,
  // which takes this same non-recursive mutex.
  if (hook) hook();
}

bool HttpCancellation::cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

namespace {

// All of the exchange's work runs on one strand, because a multi handle must never be used by two threads at
// once; the io_context's other workers stay free for other tasks.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  using Done = std::function<void(HttpReply)>;

  Exchange(asio::any_io_executor executor, CURL* easy, std::shared_ptr<HttpCancellation> cancellation,
           std::size_t max_body_bytes, Done done)
      : strand_(asio::make_strand(executor)),
        timer_(strand_),
        easy_(easy),
        cancellation_(std::move(cancellation)),
        max_body_bytes_(max_body_bytes),
        done_(std::move(done)) {}

  // A finished exchange arrives here with no watches and a null `multi_`, so both steps matter
  // only for one destroyed without `finish`.
  ~Exchange() {
    for (auto& [socket, watch] : watches_) release(*watch);
    if (multi_ != nullptr) {
      curl_multi_remove_handle(multi_, easy_);
      curl_multi_cleanup(multi_);
    }
  }

  void start() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->begin(); });
  }

 private:
  // One socket curl asked us to watch. The descriptor never owns the socket: curl closes it (through
  // `on_close_socket`), and the descriptor lets go of it first.
  struct Watch {
    explicit Watch(asio::strand<asio::any_io_executor>& strand) : descriptor(strand) {}
    asio::posix::stream_descriptor descriptor;
    // curl's latest wish as CURL_POLL bits: IN is 1, OUT is 2 and INOUT is 3, so either direction
    // can be tested with &.
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    // Outlives the map entry: handlers still queued hold the Watch and learn here that its socket
    // is gone.
    bool released = false;
  };

  void begin() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
      finish(CURLE_OUT_OF_MEMORY);
      return;
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Exchange::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Exchange::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);

    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &Exchange::on_close_socket);
    curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);

    // curl holds `this` in its callbacks from here until `finish` has taken the handles apart.
    keep_alive_ = shared_from_this();
    if (cancellation_) {
      // The weak pointer keeps a cancellation object from prolonging the exchange's life; the
      // hook's own copy of the strand lets it dispatch even after the exchange is gone.
      std::weak_ptr<Exchange> weak = weak_from_this();
      const bool already = HttpCancellationAccess::attach(*cancellation_, [weak, strand = strand_] {
        asio::dispatch(strand, [weak] {
          if (auto self = weak.lock()) self->finish(CURLE_ABORTED_BY_CALLBACK);
        });
      });
      if (already) {
        finish(CURLE_ABORTED_BY_CALLBACK);
        return;
      }
    }
    const CURLMcode added = curl_multi_add_handle(multi_, easy_);
    if (added != CURLM_OK) {
      multi_error_ = curl_multi_strerror(added);
      finish(CURLE_FAILED_INIT);
    }
    // Adding the handle asked for a time-out of zero through `on_timer`, which starts the transfer.
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    return static_cast<Exchange*>(user)->watch_socket(socket, what);
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<Exchange*>(user)->set_timer(timeout_ms);
    return 0;
  }

  static int on_close_socket(void* user, curl_socket_t socket) {
    // The descriptor must leave asio's reactor before the close, since the system may give the
    // same number to the next socket.
    static_cast<Exchange*>(user)->forget(socket);
    return ::close(socket);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    HttpReply& reply = self->reply_;
    // Compares with the room left instead of adding to the body's size, which could overflow at
    // the SIZE_MAX default. With a limit of 10 and 8 bytes held, a chunk of 3 exceeds the 2 left
    // and none of it is kept; a chunk of 2 still fits.
    if (size * count > self->max_body_bytes_ - reply.body.size()) {
      reply.body_too_large = true;
      return 0;  // curl ends the exchange with a write error
    }
    reply.body.append(data, size * count);
    return size * count;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Exchange*>(user)->header_line(std::string_view(data, size * count));
    return size * count;
  }

  // Takes the header block one line at a time. For "HTTP/1.1 404 Not Found" the first space leads
  // to the status 404 and the second to the reason "Not Found". Each status line clears the fields
  // of the response before it, so those of the last response remain.
  void header_line(std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") {
      // A new response begins: an interim one (100 Continue) or the final one.
      current_status_ = 0;
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          current_status_ = current_status_ * 10 + (line[i] - '0');
      }
      reply_.content_type.reset();
      reply_.head_received = false;
      reply_.headers.clear();
      reply_.status_text.clear();
      if (space != std::string_view::npos) {
        const std::size_t reason = line.find(' ', space + 1);
        if (reason != std::string_view::npos) reply_.status_text = std::string(trim_header_space(line.substr(reason + 1)));
      }
      return;
    }
    if (reply_.head_received) return;  // trailers after the body
    if (trim_header_space(line).empty()) {
      // The blank line ends a header block. A status below 200 is interim, so the head stays open
      // for the next status line.
      if (current_status_ >= 200) {
        reply_.head_received = true;
        reply_.status = current_status_;
      }
      return;
    }
    // Splits at the first colon, so later ones stay in the value: "Host: a:80" gives "Host" and
    // "a:80".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    reply_.headers.emplace_back(std::string(trim_header_space(line.substr(0, colon))),
                                std::string(trim_header_space(line.substr(colon + 1))));
    if (equals_ignoring_case(trim_header_space(line.substr(0, colon)), "content-type") && !reply_.content_type)
      reply_.content_type = std::string(trim_header_space(line.substr(colon + 1)));
  }

  int watch_socket(curl_socket_t socket, int what) {
    if (what == CURL_POLL_REMOVE) {
      forget(socket);
      return 0;
    }
    std::shared_ptr<Watch>& slot = watches_[socket];
    if (!slot) {
      auto watch = std::make_shared<Watch>(strand_);
      asio::error_code error;
      // Registers the socket with asio. On failure the empty slot that operator[] has just made is
      // erased again, and -1 tells curl that the callback failed.
      watch->descriptor.assign(socket, error);
      if (error) {
        watches_.erase(socket);
        return -1;
      }
      slot = std::move(watch);
    }
    slot->wanted = what;
    arm(socket, slot);
    return 0;
  }

  // Each wait is one-shot and reports readiness only; curl does the reading and writing. The flags
  // prevent a second wait in the same direction, and the handler holds both the exchange and the
  // Watch until it has run.
  void arm(curl_socket_t socket, const std::shared_ptr<Watch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(
          asio::posix::stream_descriptor::wait_read,
          asio::bind_executor(strand_, [self = shared_from_this(), socket, watch](const asio::error_code& error) {
            watch->reading = false;
            self->on_ready(socket, watch, error, CURL_POLL_IN, CURL_CSELECT_IN);
          }));
    }
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(
          asio::posix::stream_descriptor::wait_write,
          asio::bind_executor(strand_, [self = shared_from_this(), socket, watch](const asio::error_code& error) {
            watch->writing = false;
            self->on_ready(socket, watch, error, CURL_POLL_OUT, CURL_CSELECT_OUT);
          }));
    }
  }

  void on_ready(curl_socket_t socket, const std::shared_ptr<Watch>& watch, const asio::error_code& error,
                int direction, int selected) {
    // Releasing the descriptor ends pending waits with operation_aborted, but a handler already
    // queued may still carry success, hence the `released` test.
    if (finished_ || watch->released || error == asio::error::operation_aborted) return;
    if ((watch->wanted & direction) == 0) return;  // curl changed its mind meanwhile
    act(socket, error ? CURL_CSELECT_ERR : selected);
    // curl may have closed the socket inside `act`. The test is on this Watch, not on the socket
    // number, which may already belong to a new one.
    if (finished_ || watch->released) return;
    arm(socket, watch);
  }

  void set_timer(long timeout_ms) {
    if (finished_) return;
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    // Even a time-out of 0 goes through the timer: curl calls this from inside its own functions
    // and must not be entered again from a callback. A new expiry cancels the earlier wait, whose
    // handler then sees an error and returns.
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& error) {
      if (error || self->finished_) return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    }));
  }

  void act(curl_socket_t socket, int events) {
    int running = 0;
    const CURLMcode acted = curl_multi_socket_action(multi_, socket, events, &running);
    if (acted != CURLM_OK) {
      multi_error_ = curl_multi_strerror(acted);
      finish(CURLE_FAILED_INIT);
      return;
    }
    CURLMsg* message = nullptr;
    int left = 0;
    while ((message = curl_multi_info_read(multi_, &left)) != nullptr) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
        // `finish` frees the multi handle and the message with it, so the loop must not go round
        // again.
        finish(message->data.result);
        return;
      }
    }
  }

  void forget(curl_socket_t socket) {
    auto found = watches_.find(socket);
    if (found == watches_.end()) return;
    release(*found->second);
    watches_.erase(found);
  }

  static void release(Watch& watch) {
    if (watch.released) return;
    watch.released = true;
    // Cancels the waits and gives the socket back without closing it.
    watch.descriptor.release();
  }

  // Runs once: the first caller's code decides the outcome. It must not be called from within a
  // curl callback, because it frees the multi handle; the callbacks report failure by their return
  // value instead.
  void finish(CURLcode code) {
    if (finished_) return;
    finished_ = true;
    if (cancellation_) HttpCancellationAccess::detach(*cancellation_);
    reply_.code = code;
    if (code != CURLE_OK) {
      // The most specific text wins: the multi interface's failure, then the details curl wrote
      // for this transfer, then the general text for the code.
      if (!multi_error_.empty()) reply_.error = multi_error_;
      else if (error_buffer_[0] != '\0') reply_.error = error_buffer_;
      else reply_.error = curl_easy_strerror(code);
    }
    if (!reply_.head_received) {
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      reply_.status = status;
    }
    if (multi_ != nullptr) {
      // Cleaning up can close connections and so call `on_close_socket`, which needs this object
      // alive; `keep_alive_` is therefore given up later.
      curl_multi_remove_handle(multi_, easy_);
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    // The easy handle outlives the exchange; leave it nothing that points here.
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
    timer_.cancel();
    for (auto& [socket, watch] : watches_) release(*watch);
    watches_.clear();

    Done done = std::move(done_);
    // Moving the member out breaks the cycle by which the exchange owns itself, while `last` keeps
    // the object alive until `done` has returned.
    std::shared_ptr<Exchange> last = std::move(keep_alive_);
    done(std::move(reply_));
  }

  // Declared before `timer_`, whose constructor takes it: members are initialised in declaration
  // order.
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  CURL* easy_;
  std::shared_ptr<HttpCancellation> cancellation_;
  const std::size_t max_body_bytes_;
  CURLM* multi_ = nullptr;
  Done done_;
  std::shared_ptr<Exchange> keep_alive_;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  HttpReply reply_;
  long current_status_ = 0;
  bool finished_ = false;
  std::string multi_error_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void apply_tls_trust(CURL* easy, const std::string& address) {
  const auto& ca = service_settings().test_ca_file;
  if (ca && is_loopback_host(host_of_address(address))) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca->c_str());
    // Clears curl's built-in directory too, which could otherwise add further roots to those of
    // the one file.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    return;
  }
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
}

Task<HttpReply> perform_http_exchange(CURL* easy, std::shared_ptr<HttpCancellation> cancellation,
                                      std::size_t max_body_bytes) {
  ensure_curl_initialised();
  auto executor = co_await asio::this_coro::executor;
  auto initiation = [executor, easy, cancellation = std::move(cancellation), max_body_bytes](auto handler) {
    using Handler = decltype(handler);
    // std::function needs a copyable callable and asio's handler can only be moved, so the handler
    // is shared by pointer.
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto exchange = std::make_shared<Exchange>(executor, easy, cancellation, max_body_bytes, [shared](HttpReply reply) {
      auto handler_executor = asio::get_associated_executor(*shared);
      // Posting resumes the coroutine on its own executor instead of deep inside `finish` on the
      // exchange's strand.
      asio::post(handler_executor, [shared, reply = std::move(reply)]() mutable {
        Handler resume = std::move(*shared);
        resume(std::move(reply));
      });
    });
    exchange->start();
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpReply)>(std::move(initiation),
                                                                                           asio::use_awaitable);
}

}  // namespace kelvane
