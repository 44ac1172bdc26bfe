/*
 * Reads one JSON request per line, hands it to dispatch_command and writes answers and events as
 * JSON lines to one descriptor. Answers may come in another order than the calls, so the request's
 * id travels inside its reply handler. LineWriter keeps lines from different threads apart,
 * DriverAppHandle sends emitted events through that same writer, and Outstanding holds back the
 * return until the started calls have answered. The GStreamer environment is set before the first
 * request is read.
 */
#include "app/invoke_driver.hpp"

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/setup_gstreamer_env.hpp"
#include "bridge/app_handle.hpp"
#include "bridge/page_call.hpp"
#include "commands/dispatch.hpp"

namespace kelvane {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Whole lines to one descriptor, from any thread.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  void write(const ordered_json& line) {
    // Bytes that are not valid UTF-8 become replacement characters; the default handler would
    // throw instead.
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
    text.push_back('\n');
    // Held across the whole loop, since one line may take several partial writes and another
    // thread's line must not land between them.
    std::lock_guard<std::mutex> lock(mutex_);
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, data, left);
      if (n < 0) {
        // Interrupted by a signal before anything was written: the same bytes are tried again.
        // Other errors drop the rest of the line.
        if (errno == EINTR) continue;
        return;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

class DriverAppHandle : public AppHandle {
 public:
  explicit DriverAppHandle(std::shared_ptr<LineWriter> out) : out_(std::move(out)) {}

  Result<std::filesystem::path> resource_dir() const override { return executable_dir(); }

  void emit(const std::string& event, const ordered_json& payload) override {
    ordered_json line;
    line["event"] = event;
    line["payload"] = payload;
    out_->write(line);
  }

 private:
  std::shared_ptr<LineWriter> out_;
};

// Counts the calls that have not answered yet.
class Outstanding {
 public:
  void add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ == 0) all_done_.notify_all();
  }
  void wait_for_all() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so this returns at once when no call was made or
    // the last has already answered.
    all_done_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_done_;
  long count_ = 0;
};

ordered_json answer_line(const json& id, bool ok, ordered_json value) {
  ordered_json line;
  line["id"] = id;
  line[ok ? "ok" : "err"] = std::move(value);
  return line;
}

}  // namespace

void run_invoke_driver(std::istream& input, int output_fd) {
  auto out = std::make_shared<LineWriter>(output_fd);
  auto app = std::make_shared<DriverAppHandle>(out);
  auto outstanding = std::make_shared<Outstanding>();

  setup_gstreamer_env(*app);

  std::string text;
  while (std::getline(input, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // gets the error answer below.
    json request = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      out->write(answer_line(request.is_object() && request.contains("id") ? request["id"] : json(), false,
                             "invalid request line: expected {\"id\", \"cmd\", \"args\"}"));
      continue;
    }
    json id = request.contains("id") ? request["id"] : json();

    PageCall call;
    call.name = request["cmd"].get<std::string>();
    if (request.contains("rawArgs") && request["rawArgs"].is_array()) {
      RawPayload bytes;
      for (const json& b : request["rawArgs"]) bytes.push_back(static_cast<std::uint8_t>(b.get<int>()));
      call.arguments = std::move(bytes);
    } else {
      call.arguments = request.contains("args") ? request["args"] : json::object();
    }
    call.app = app;
    // Counted before dispatch, because the answer may arrive before dispatch_command returns;
    // counting later could let done() run first.
    outstanding->add();
    // Captures by value: the handler can run on another thread after this iteration's variables
    // are gone.
    call.reply = ReplyHandle([out, outstanding, id](bool ok, ordered_json value) {
      out->write(answer_line(id, ok, std::move(value)));
      outstanding->done();
    });

    // Copied first because dispatch_command takes the call by mutable reference. An unknown
    // command is still answered through the reply, which also balances the count.
    std::string name = call.name;
    if (!dispatch_command(call)) call.reply.reject(unknown_command_text(name));
  }
  outstanding->wait_for_all();
}

}  // namespace kelvane
