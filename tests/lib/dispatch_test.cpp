// Dispatch by exact name, the decode-first shape of every body, and the join texts of works that fail.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <future>
#include <system_error>
#include <thread>

#include "commands/command_body.hpp"
#include "support/call_harness.hpp"
#include "support/poison_mutex.hpp"

namespace kelvane {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::call_command;

// A complete set of arguments for start_stream, with the optional micEnabled and windowHandle left
// out. Tests copy it and spoil single members, so a rejection can be traced to the member that was
// changed.
const json valid_start = json::parse(R"({
  "videoHost": "127.0.0.1", "videoRtpPort": 5004, "videoRtcpPort": 5005,
  "audioHost": "127.0.0.1", "audioRtpPort": 5006, "audioRtcpPort": 5007,
  "quality": {"width": 1280, "height": 720, "fps": 30, "bitrateKbps": 3500}})");

TEST(Dispatch, UnknownNamesAreAnsweredByTheShell) {
  // The names are near misses: one letter more or less, another case, a trailing space, a bare
  // prefix and the empty name. A lookup that trimmed, ignored case or matched prefixes would let
  // some of them through.
  for (const char* name : {"start_streams", "Start_stream", "stop", "", "list_windows ", "discord_set_streamingX",
                           "export_clips", "stop_strea"}) {
    EXPECT_EQ(call_command(name, json::object()), (Answer{false, std::string("Command ") + name + " not found"}))
        << name;
  }
}

TEST(Dispatch, EveryCommandNameIsKnown) {
  // A known command never answers "not found", whatever its arguments do.
  for (const char* name : {"start_stream", "stop_stream", "set_stream_quality", "switch_source", "set_mic_muted",
                           "get_preview_frame", "list_windows", "list_monitors", "list_audio_inputs",
                           "start_recording", "stop_recording", "list_recordings", "export_clip", "autopost_submit",
                           "discord_set_streaming", "discord_clear"}) {
    Answer answer = call_command(name, json::object());
    // Only the "not found" answer is ruled out. With an empty object some commands are rejected
    // for a missing argument and others really run, so success is not required.
    EXPECT_NE(answer.value, json(std::string("Command ") + name + " not found")) << name;
  }
}

// One call that must be rejected while its arguments are decoded, with the whole text expected in
// return.
struct DecodeCase {
  const char* name;
  const char* command;
  json args;
  std::string rejection;
};

TEST(Dispatch, BodiesRejectTheFirstBadArgumentInTableOrder) {
  json no_host = valid_start;
  // Two arguments are bad in this copy, the absent host and the port. Only the host may be named
  // in the answer, which shows that decoding stops at the first failure.
  no_host.erase("videoHost");
  no_host["videoRtpPort"] = 70000;  // a later bad argument is never looked at
  json bad_port = valid_start;
  bad_port["videoRtpPort"] = 70000;
  json float_port = valid_start;
  float_port["videoRtcpPort"] = 5004.5;
  json bad_mic = valid_start;
  // The member is optional and not in valid_start, so this adds it. Being optional does not excuse
  // a value of the wrong type.
  bad_mic["micEnabled"] = 1;
  json bad_quality = valid_start;
  // The array form of a quality is allowed, so this is refused for its length of three and not for
  // its kind.
  bad_quality["quality"] = json::array({1280, 720, 30});
  json string_handle = valid_start;
  string_handle["windowHandle"] = "123";

  const DecodeCase cases[] = {
      {"missing host", "start_stream", no_host,
       "invalid args `videoHost` for command `start_stream`: command start_stream missing required key videoHost"},
      {"port out of range", "start_stream", bad_port,
       "invalid args `videoRtpPort` for command `start_stream`: invalid value: integer `70000`, expected u16"},
      {"port with fraction", "start_stream", float_port,
       "invalid args `videoRtcpPort` for command `start_stream`: invalid type: floating point `5004.5`, expected u16"},
      {"mic flag as number", "start_stream", bad_mic,
       "invalid args `micEnabled` for command `start_stream`: invalid type: integer `1`, expected a boolean"},
      {"window handle as text", "start_stream", string_handle,
       "invalid args `windowHandle` for command `start_stream`: invalid type: string \"123\", expected u64"},
      {"short quality", "start_stream", bad_quality,
       "invalid args `quality` for command `start_stream`: invalid length 3, expected struct StreamQuality with 4 "
       "elements"},
      {"quality missing", "set_stream_quality", json::object(),
       "invalid args `quality` for command `set_stream_quality`: command set_stream_quality missing required key "
       "quality"},
      {"muted missing", "set_mic_muted", json::object(),
       "invalid args `muted` for command `set_mic_muted`: command set_mic_muted missing required key muted"},
      {"watermark missing", "export_clip",
       json::parse(R"({"clipId": "c", "input": "i", "output": "o", "startSecs": 12, "endSecs": 13, "cropOffset": 0})"),
       "invalid args `watermark` for command `export_clip`: command export_clip missing required key watermark"},
      {"recording path as number", "start_recording", json::parse(R"({"path": 1, "watermark": true})"),
       "invalid args `path` for command `start_recording`: invalid type: integer `1`, expected a string"},
      {"producer id missing", "discord_set_streaming", json::object(),
       "invalid args `producerId` for command `discord_set_streaming`: command discord_set_streaming missing required "
       "key producerId"},
      {"tags with a number", "autopost_submit",
       json::parse(R"({"token": "t", "filePath": "/x", "title": "a", "tags": ["a", 2]})"),
       "invalid args `tags` for command `autopost_submit`: invalid type: integer `2`, expected a string"},
      {"dir missing", "list_recordings", json::object(),
       "invalid args `dir` for command `list_recordings`: command list_recordings missing required key dir"},
  };
  // The rejection is compared as a whole answer, so a call that succeeded with the same text would
  // fail here.
  for (const auto& c : cases) EXPECT_EQ(call_command(c.command, c.args), (Answer{false, c.rejection})) << c.name;
}

TEST(Dispatch, CommandsWithoutArgumentsAcceptAnyArguments) {
  // The last two values, a number and null, are not even objects. A command that reads no argument
  // has no reason to look at them.
  for (const json& args : {json::object(), json::parse(R"({"unknown": [1, 2]})"), json(42), json()}) {
    // Not connected to Discord, a clear has nothing to send and answers null.
    EXPECT_EQ(call_command("discord_clear", args), (Answer{true, nullptr})) << args.dump();
  }
  // list_monitors never fails, so any arguments at all give its list.
  Answer bytes = call_command("list_monitors", RawPayload{0x01, 0x02});
  EXPECT_TRUE(bytes.ok) << bytes.value.dump();
}

// The join texts: the work's description when it did not end normally.
Answer run_work(std::string_view join_text, std::function<Status()> work) {
  // Runs one work through answer_blocking and waits for its answer. The wait has no time limit, so
  // a work that is never answered would hang the test here.
  std::promise<Answer> promise;
  auto future = promise.get_future();
  // The lambda captures nothing and takes what it needs as parameters. Those are moved into the
  // coroutine's frame, whereas captures would live in the lambda object, which is gone once this
  // statement ends.
  Runtime::global().spawn_detached([](std::promise<Answer> promise, std::string_view join_text,
                                      std::function<Status()> work) -> Task<void> {
    // The reply refers to the promise in the coroutine's frame, which lasts until the awaited work
    // is done. A second answer would throw, since a promise can be set only once.
    ReplyHandle reply([&promise](bool ok, nlohmann::ordered_json value) { promise.set_value({ok, value}); });
    co_await answer_blocking(reply, join_text, std::move(work));
  }(std::move(promise), join_text, std::move(work)));
  return future.get();
}

// Replaces the changing task number by N: "task 17 panicked" becomes "task N panicked". A text
// without "task " comes back unchanged. In "Failed to join task: task 17" the first "task" is
// followed by a colon, so the search goes on to the second.
std::string without_task_number(std::string text) {
  auto at = text.find("task ");
  if (at == std::string::npos) return text;
  auto end = text.find(' ', at + 5);
  return text.replace(at + 5, end - at - 5, "N");
}

TEST(JoinTexts, PanicsAndFailuresOfWorks) {
  // A work that succeeds without a value is answered with null.
  Answer value = run_work(join_task_text, [] { return Status(); });
  EXPECT_EQ(value, (Answer{true, nullptr}));

  // A failure the work returns itself is passed on word for word; the join text is used only when
  // the work ends by an exception.
  Answer failed = run_work(join_task_text, []() -> Status { return make_error("No active pipeline"); });
  EXPECT_EQ(failed, (Answer{false, "No active pipeline"}));

  // The panic's message is written as a quoted literal, so its own quotes come out escaped.
  Answer panicked = run_work(join_task_text, []() -> Status { throw Panic("state \"lock\" broken"); });
  ASSERT_FALSE(panicked.ok);
  EXPECT_EQ(without_task_number(panicked.value.get<std::string>()),
            "Failed to join task: task N panicked with message \"state \\\"lock\\\" broken\"");

  // Without a message the text ends after "panicked", with no empty quotes behind it.
  Answer silent = run_work(task_join_error_text, []() -> Status { throw Panic(); });
  EXPECT_EQ(without_task_number(silent.value.get<std::string>()), "Task join error: task N panicked");

  // Other standard exceptions are reported as panics too, with their what() text as the message.
  Answer other = run_work(join_export_task_text, []() -> Status { throw std::runtime_error("out of range"); });
  EXPECT_EQ(without_task_number(other.value.get<std::string>()),
            "Failed to join export task: task N panicked with message \"out of range\"");
}

TEST(JoinTexts, PoisonedLockFailsLaterHoldersWithThePanicText) {
  // Static storage lets both lambdas use the mutex without capturing it, and the second work must
  // meet the very lock the first one left behind.
  static PoisonMutex<int> state;
  Answer first = run_work(join_task_text, []() -> Status {
    auto guard = state.lock_or_panic();
    *guard = 1;
    // The exception leaves while the guard still holds the lock, and that is what poisons the
    // mutex. Returning a failure instead would release it normally.
    throw Panic("holder failed");
  });
  ASSERT_FALSE(first.ok);
  EXPECT_TRUE(state.is_poisoned());
  Answer second = run_work(join_task_text, []() -> Status {
    // The lock itself throws here, so the return below is not reached. The later holder gets the
    // poison text, not the first work's "holder failed".
    auto guard = state.lock_or_panic();
    return Status();
  });
  EXPECT_EQ(without_task_number(second.value.get<std::string>()),
            "Failed to join task: task N panicked with message \"called `Result::unwrap()` on an `Err` value: "
            "PoisonError { .. }\"");
}

TEST(JoinTexts, TaskNumbersDiffer) {
  Answer a = run_work(join_task_text, []() -> Status { throw Panic(); });
  Answer b = run_work(join_task_text, []() -> Status { throw Panic(); });
  // The join text and the panic are the same, so the task number is the only part that can make
  // the answers differ.
  EXPECT_NE(a.value, b.value);
}

// The size of this process's address space, in bytes.
rlim_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
  // The line gives the size in kilobytes, so 2048 becomes 2097152 bytes. Zero means that no such
  // line was found.
  return 0;
}

TEST(Dispatch, ACallWhoseWorkCannotGetAThreadIsAnsweredAndTheNextRuns) {
  // The run time's workers exist, and no blocking thread yet: the next blocking work needs a new one.
  ASSERT_TRUE(call_command("get_preview_frame", json::object()).ok);
  // The old limits are kept to be put back later. Only the soft limit is lowered, because a
  // process may raise that again up to its hard limit without special rights.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  // Room for small allocations, none for a thread's stack.
  rlimit tight = saved;
  // A new thread's stack is mapped into the address space and usually takes several megabytes. Two
  // more than are in use now leave room for the call itself but make the thread's creation fail.
  tight.rlim_cur = address_space_bytes() + 2 * 1024 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  Answer refused = call_command("stop_stream", json::object(), std::make_shared<testing::RecordingAppHandle>(),
                                std::chrono::seconds(20));
  // The limit is restored before the answer is examined, since a failed assertion leaves the test
  // at once and later tests would run under the tight limit.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  // The C library reuses the stacks of threads that have ended; in a process where earlier tests ended
  // threads (and the pool's idle threads), a thread can still start and there is nothing to show.
  if (refused.ok && Runtime::global().blocking_pool().thread_count() > 0)
    GTEST_SKIP() << "a thread could still start on a reused stack; run this test in a process of its own";
  ASSERT_FALSE(refused.ok) << refused.value.dump();
  // The system's own text for EAGAIN is looked up, so the check does not depend on how the C
  // library words it.
  EXPECT_EQ(without_task_number(refused.value.get<std::string>()),
            "Failed to join task: task N panicked with message \"" + std::generic_category().message(EAGAIN) + "\"");

  // Nothing of the refused call runs later, and the pool takes the next call as usual.
  EXPECT_EQ(call_command("stop_stream", json::object()), (Answer{true, nullptr}));
}

// A body and what it does with its call: answers, throws, or both.
Task<void> throws_before_answering(PageCall) {
  throw std::runtime_error("cannot start a thread");
  // This line is not reached, but it makes the function a coroutine. The exception then arises
  // inside the task and not in the plain call that creates it.
  co_return;
}
Task<void> answers_then_throws(PageCall call) {
  call.reply.resolve("first");
  // The call is already answered at this point, so the exception must not lead to a second reply.
  throw std::runtime_error("late");
  co_return;
}
Task<void> answers(PageCall call) {
  call.reply.reject("its own failure");
  co_return;
}
Task<void> panics_without_text(PageCall) {
  throw Panic();
  co_return;
}

// Each body is started on its own with a reply that counts its calls. This covers both ways to go
// wrong: no answer, which would leave the caller waiting, and an answer followed by another from
// the exception.
TEST(Dispatch, EveryBodyAnswersExactlyOnceEvenWhenItThrows) {
  struct Case {
    const char* name;
    CommandBody body;
    std::string_view join_text;
    Answer expected;  // the task number is written N
  };
  const Case cases[] = {
      {"throws before answering", &throws_before_answering, join_task_text,
       {false, "Failed to join task: task N panicked with message \"cannot start a thread\""}},
      {"panics without a text", &panics_without_text, task_join_error_text, {false, "Task join error: task N panicked"}},
      {"answers, then throws", &answers_then_throws, join_task_text, {true, "first"}},
      {"answers", &answers, join_task_text, {false, "its own failure"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The promise and the counter are shared with the reply handler, so a late second answer still
    // finds them alive after this round of the loop has ended.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = std::make_shared<std::atomic<int>>(0);
    PageCall call;
    call.name = "stop_stream";
    call.arguments = json::object();
    call.reply = ReplyHandle([promise, answered](bool ok, nlohmann::ordered_json value) {
      // Only the first answer reaches the promise, because setting it twice would throw. Further
      // ones are merely counted and show up in the check at the end.
      if (answered->fetch_add(1) == 0) promise->set_value(Answer{ok, std::move(value)});
    });
    auto future = promise->get_future();
    start_command_body(c.body, std::move(call), c.join_text);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Answer got = future.get();
    // Only texts can hold a task number. A text without one, such as "first", passes through
    // unchanged.
    if (got.value.is_string()) got.value = without_task_number(got.value.get<std::string>());
    EXPECT_EQ(got, c.expected);
    // Nothing answers a second time later.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(answered->load(), 1);
  }
}

TEST(Dispatch, CallsRunConcurrentlyWithoutAQueue) {
  // Twenty calls at once each get their own answer.
  std::vector<std::future<Answer>> futures;
  // start_call hands back a future, so the calls are started one after another without waiting for
  // an earlier answer.
  for (int i = 0; i < 20; ++i) futures.push_back(testing::start_call("get_preview_frame", json::object()));
  // Only the arrival of an answer is checked, not what it says.
  for (auto& f : futures) ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace kelvane
