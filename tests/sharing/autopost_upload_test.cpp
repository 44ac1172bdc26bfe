// The clip upload against a real HTTPS server on loopback: what goes over the wire, what comes back, and
// every way it can fail.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "sharing/autopost.hpp"
#include "sharing/https_test_server.hpp"
#include "sharing/multipart_reader.hpp"

namespace kelvane {
namespace {

using nlohmann::json;
using testing::CannedReply;
using testing::FormPart;
using testing::HttpsTestServer;
using testing::RecordedRequest;
using testing::TempDir;

// Never printed: tests compare it without streaming it into a message.
const std::string test_token = "kv-test-7f3a9c2e";

// Runs the coroutine under test on the run time's own workers and turns its answer into a plain
// blocking call. The promise is shared between the task and the caller, so a task that answers
// after the 60 s wait still has a live promise to fill. A late answer comes back as an error,
// which a test expecting success then reports instead of hanging.
Result<AutopostResult> upload(const std::string& host, AutopostArgs args) {
  auto promise = std::make_shared<std::promise<Result<AutopostResult>>>();
  auto future = promise->get_future();
  // The lambda captures nothing on purpose. Its parameters are kept in the coroutine's frame,
  // while captures would live in the temporary lambda, which is gone at the end of this statement
  // although the detached task may still run.
  Runtime::global().spawn_detached(
      [](std::shared_ptr<std::promise<Result<AutopostResult>>> promise, std::string host,
         AutopostArgs args) -> Task<void> {
        promise->set_value(co_await submit_autopost_to_host(std::move(host), std::move(args)));
      }(promise, host, std::move(args)));
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return make_error("test: no answer within the time-out");
  return future.get();
}

std::string write_file(const TempDir& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir.file(name);
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before its path is handed out.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Bytes that a text-minded sender would damage: NULs, CR LF, high bytes.
std::string clip_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The second term keeps the pattern from repeating every 256 bytes: index 10 gives 70, but index
  // 266 gives 1862 + 1 = 1863, which is 71 after the mask. A block that was lost, doubled or moved
  // would therefore show in a comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  // The explicit length 8 is needed because the literal starts with NULs, where a plain C string
  // would end. The literal is split because f is a hex digit and would otherwise be read as part
  // of the \x18 escape. A size below 8 would still give 8 bytes, so callers ask for more.
  bytes.replace(0, 8, std::string("\0\0\0\x18" "ftyp", 8));
  return bytes;
}

// Sets only the token, the path and the title. Optional fields stay unset, so the form that
// results has exactly two parts, the clip and the title.
AutopostArgs minimal_args(const std::string& path) {
  AutopostArgs args;
  args.token = test_token;
  args.file_path = path;
  args.title = "My clip";
  return args;
}

// A malformed body is recorded as a failure but does not stop the test; the caller then gets an
// empty list. Check the size before indexing into the result.
std::vector<FormPart> form_of(const RecordedRequest& request) {
  auto parts = testing::read_form(request.header("Content-Type").value_or(""), request.body);
  EXPECT_TRUE(parts.has_value()) << "the body is not a well-formed form";
  return parts.value_or(std::vector<FormPart>{});
}

// Keeps the order of the wire and repeated names, which a map would lose: three tags are three
// entries named tags[].
std::vector<std::pair<std::string, std::string>> text_fields(const std::vector<FormPart>& parts) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const FormPart& part : parts) {
    if (part.name != "video") out.emplace_back(part.name, part.data);
  }
  return out;
}

class AutopostUpload : public ::testing::Test {
 protected:
  TempDir dir_{"kelvane-autopost"};
  HttpsTestServer server_;
};

TEST_F(AutopostUpload, SendsTheFormInOrderWithTheFileAndHeaders) {
  const std::string bytes = clip_bytes(4096);
  AutopostArgs args = minimal_args(write_file(dir_, "clip one.mp4", bytes));
  // Set but empty, which differs from unset: the expected list below holds a description field
  // with no text.
  args.description = "";
  args.tags = std::vector<std::string>{"speedrun", "any%", "pb"};
  args.privacy = "unlisted";
  args.services = std::vector<std::string>{"youtube", "tiktok"};
  args.publish_at = "2025-06-01T18:00:00Z";
  server_.set_reply({202, "Accepted", {{"Content-Type", "application/json"}}, R"({"postId":"p-42","queued":2})"});

  Result<AutopostResult> result = upload(server_.host(), args);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, 202);
  EXPECT_EQ(result->body, json::parse(R"({"postId":"p-42","queued":2})"));

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/autopost/posts");
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both values, and so the token, when
  // it fails.
  EXPECT_TRUE(request.header("Authorization") == "Bearer " + test_token) << "the bearer header is not the token";
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), std::nullopt);
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // boundary after it is left open.
  EXPECT_EQ(request.header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);

  std::vector<FormPart> parts = form_of(request);
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts[0].name, "video");
  EXPECT_EQ(parts[0].file_name, "clip one.mp4");
  EXPECT_EQ(parts[0].content_type, "video/mp4");
  // As with the token, EXPECT_EQ is avoided, here to keep 4096 binary bytes out of the failure
  // message.
  EXPECT_TRUE(parts[0].data == bytes) << "the clip's bytes changed on the way";
  // The order is that of the form, not the order in which the arguments were filled in above:
  // publish_at was set last but comes before the tags. A list becomes one field per item, each
  // under the same name with brackets.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"title", "My clip"},      {"description", ""},      {"privacy", "unlisted"},
      {"publish_at", "2025-06-01T18:00:00Z"}, {"tags[]", "speedrun"}, {"tags[]", "any%"},
      {"tags[]", "pb"},          {"services[]", "youtube"}, {"services[]", "tiktok"}};
  EXPECT_EQ(text_fields(parts), expected);
  // Starts at 1 because part 0 is the clip, the only part that carries a type and a file name.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].content_type, std::nullopt) << parts[i].name;
    EXPECT_EQ(parts[i].file_name, std::nullopt) << parts[i].name;
  }
}

TEST_F(AutopostUpload, AbsentAndEmptyOptionalsSendNoField) {
  AutopostArgs args = minimal_args(write_file(dir_, "c.mp4", "x"));
  // An empty list must act like an unset one. Not even a single tags[] field without text may go
  // out, so the title is the only text field left.
  args.tags = std::vector<std::string>{};
  args.services = std::vector<std::string>{};
  server_.set_reply({202, "Accepted", {}, "{}"});
  ASSERT_TRUE(upload(server_.host(), args).ok());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::vector<std::pair<std::string, std::string>> expected{{"title", "My clip"}};
  EXPECT_EQ(text_fields(form_of(requests[0])), expected);
}

TEST_F(AutopostUpload, FileNamesThatNeedCare) {
  server_.set_reply({202, "Accepted", {}, "{}"});
  const std::string accented = "Boss fight \xC3\xA9t\xC3\xA9.mp4";
  ASSERT_TRUE(upload(server_.host(), minimal_args(write_file(dir_, accented, "a"))).ok());
  // A quote in the name must not end the header's parameter and smuggle in a field of its own.
  ASSERT_TRUE(upload(server_.host(), minimal_args(write_file(dir_, "a\"; name=\"title.mp4", "b"))).ok());

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto parts = form_of(requests[0]);
  ASSERT_EQ(parts.size(), 2u);
  // The UTF-8 bytes of the name must arrive as they are, neither escaped nor replaced.
  EXPECT_EQ(parts[0].file_name, accented);
  parts = form_of(requests[1]);
  // Had the quote ended the file name, the rest of it could have renamed the clip's part to title.
  // The count of two, the names and the data together rule that out.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "video");
  EXPECT_EQ(parts[0].data, "b");
  EXPECT_EQ(parts[1].name, "title");
  EXPECT_EQ(parts[1].data, "My clip");
}

// A reply with an error status is still a successful result: the caller gets the status and a
// body. Text that parses as JSON is handed on as JSON, and other text is wrapped as an object with
// the single key raw.
TEST_F(AutopostUpload, AnyReplyIsAnAnswer) {
  std::string utf16_body = "\xFF\xFE";
  // Follows the little-endian mark with each character as its low byte and a zero high byte. This
  // works because the characters here are all below U+0100; E9 becomes E9 00, which is the
  // accented e.
  for (char c : std::string("{\"message\":\"Caf\xE9\"}")) utf16_body += std::string{c, '\0'};
  // The brackets balance, so this is valid JSON. It ends up under raw because of its depth of 129
  // and not because of its syntax.
  const std::string deep = std::string(129, '[') + std::string(129, ']');

  struct Case {
    const char* name;
    CannedReply reply;
    int status;
    json body;
  };
  const Case cases[] = {
      {"accepted with a post id", {202, "Accepted", {{"Content-Type", "application/json"}}, R"({"id":"p1"})"},
       202, json{{"id", "p1"}}},
      {"conflict with the missing providers",
       {409, "Conflict", {{"Content-Type", "application/json"}}, R"({"missing":["tiktok","youtube"]})"}, 409,
       json{{"missing", {"tiktok", "youtube"}}}},
      {"server error page", {500, "Internal Server Error", {{"Content-Type", "text/html"}}, "<h1>Oops</h1>"}, 500,
       json{{"raw", "<h1>Oops</h1>"}}},
      {"empty body", {502, "Bad Gateway", {}, ""}, 502, json{{"raw", ""}}},
      {"ISO-8859-1 body", {400, "Bad Request", {{"Content-Type", "application/json; charset=ISO-8859-1"}},
                           "{\"message\":\"Caf\xE9\"}"},
       400, json{{"message", "Caf\xC3\xA9"}}},
      {"UTF-16 body with its mark", {422, "Unprocessable", {{"Content-Type", "application/json"}}, utf16_body}, 422,
       json{{"message", "Caf\xC3\xA9"}}},
      {"nesting past the limit", {200, "OK", {{"Content-Type", "application/json"}}, deep}, 200, json{{"raw", deep}}},
  };
  const std::string path = write_file(dir_, "c.mp4", "clip");
  for (const auto& c : cases) {
    server_.set_reply(c.reply);
    Result<AutopostResult> result = upload(server_.host(), minimal_args(path));
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(result->status, c.status) << c.name;
    EXPECT_EQ(result->body, c.body) << c.name;
  }
}

// The clip must be opened and checked before the network is touched. The messages are compared
// whole, with the path and the system's error number, so they hold for Linux numbering.
TEST_F(AutopostUpload, UnreadableClipFailsBeforeAnyConnection) {
  const std::string missing = dir_.file("missing.mp4");
  const std::string folder_up = dir_.path() + "/..";
  // The slash asks the system to treat a regular file as a folder, which it refuses with error 20.
  const std::string file_as_folder = write_file(dir_, "plain.mp4", "x") + "/";
  // A FIFO without a writer would hold a pool thread for good; /dev/zero never ends.
  const std::string fifo = dir_.file("fifo.mp4");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {missing, "Failed to read clip " + missing + ": No such file or directory (os error 2)"},
      {folder_up, "Failed to read clip " + folder_up + ": Is a directory (os error 21)"},
      {file_as_folder, "Failed to read clip " + file_as_folder + ": Not a directory (os error 20)"},
      {"", "Failed to read clip : No such file or directory (os error 2)"},
      {"/dev/zero", "Failed to read clip /dev/zero: not a regular file"},
      {fifo, "Failed to read clip " + fifo + ": not a regular file"},
  };
  for (const auto& c : cases) {
    Result<AutopostResult> result = upload(server_.host(), minimal_args(c.path));
    ASSERT_FALSE(result.ok()) << c.path;
    EXPECT_EQ(result.error(), c.error);
  }
  // Counted over the whole loop, so a single connection in one of the cases fails the test.
  EXPECT_EQ(server_.connections(), 0);
}

TEST_F(AutopostUpload, TokenThatCannotBeAHeaderIsNeverSent) {
  const std::string path = write_file(dir_, "c.mp4", "clip");
  // The cases are a CR LF pair, a bare LF, a NUL and a DEL. The NUL case needs its length of 4,
  // since the string would otherwise stop after kv.
  for (const std::string& token : {test_token + "\r\nX-Injected: 1", test_token + "\nX-Injected: 1",
                                   std::string("kv\0x", 4), test_token + "\x7f"}) {
    AutopostArgs args = minimal_args(path);
    args.token = token;
    Result<AutopostResult> result = upload(server_.host(), args);
    ASSERT_FALSE(result.ok());
    // The prefix is the same one a failed connection gets, although nothing was sent. The two
    // checks after it make sure the message does not quote the header's value.
    EXPECT_EQ(result.error().rfind("Upload request failed: ", 0), 0u) << result.error();
    EXPECT_EQ(result.error().find(test_token), std::string::npos) << "the error text shows the token";
    EXPECT_EQ(result.error().find("X-Injected"), std::string::npos);
  }
  EXPECT_EQ(server_.connections(), 0);
}

TEST_F(AutopostUpload, TransportFailures) {
  const std::string path = write_file(dir_, "c.mp4", "clip");

  Result<AutopostResult> refused =
      upload("127.0.0.1:" + std::to_string(testing::unused_loopback_port()), minimal_args(path));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Upload request failed: ", 0), 0u) << refused.error();

  // A server whose certificate no trusted authority signed is never sent the clip.
  testing::TestCertificates stranger("untrusted");
  HttpsTestServer impostor(stranger);
  Result<AutopostResult> untrusted = upload(impostor.host(), minimal_args(path));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().rfind("Upload request failed: ", 0), 0u) << untrusted.error();
  // The TCP connection is made before the certificate can be judged, so a connection is expected,
  // but no request may follow it. The count is a lower bound, which leaves room for a retry.
  EXPECT_GE(impostor.connections(), 1);
  EXPECT_TRUE(impostor.requests().empty());

  // The head arrived but the body was cut short.
  server_.set_reply({200, "OK", {{"Content-Type", "application/json"}}, R"({"id":)", 100});
  Result<AutopostResult> cut = upload(server_.host(), minimal_args(path));
  ASSERT_FALSE(cut.ok());
  // This prefix differs from the one above: the request went out and was answered, and only
  // reading the answer failed.
  EXPECT_EQ(cut.error().rfind("Failed to read upload response: ", 0), 0u) << cut.error();
}

TEST_F(AutopostUpload, TokenAppearsInNoOutputOrText) {
  const std::string path = write_file(dir_, "c.mp4", "clip");
  server_.set_reply({401, "Unauthorized", {{"Content-Type", "application/json"}}, R"({"error":"bad token"})"});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Result<AutopostResult> answered = upload(server_.host(), minimal_args(path));
  Result<AutopostResult> refused =
      upload("127.0.0.1:" + std::to_string(testing::unused_loopback_port()), minimal_args(path));
  // Both captures are collected before the first ASSERT. An early return with a capture still
  // running would leave the output of later tests swallowed.
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answered.ok());
  // The exact text shows that the result holds the body and the status and nothing else.
  EXPECT_EQ(write_json(*answered).dump(), R"({"body":{"error":"bad token"},"status":401})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().find(test_token), std::string::npos) << "the error text shows the token";
  EXPECT_EQ(out.find(test_token), std::string::npos) << "standard output shows the token";
  EXPECT_EQ(err.find(test_token), std::string::npos) << "standard error shows the token";
}

TEST_F(AutopostUpload, LargeClipArrivesWhole) {
  // Past a megabyte the client first asks the server whether it wants the body.
  const std::string bytes = clip_bytes(3 * 1024 * 1024 + 17);
  server_.set_reply({202, "Accepted", {}, "{}"});
  ASSERT_TRUE(upload(server_.host(), minimal_args(write_file(dir_, "big.mp4", bytes))).ok());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto parts = form_of(requests[0]);
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts[0].data.size(), bytes.size());
  EXPECT_TRUE(parts[0].data == bytes) << "the clip's bytes changed on the way";
}

TEST_F(AutopostUpload, UploadsRunSideBySideWithoutHoldingWorkers) {
  // More uploads than the run time has workers: if an exchange held its worker, the server would never see
  // them all waiting at once.
  const std::size_t count = std::max(2u, std::thread::hardware_concurrency()) + 2;
  const std::string path = write_file(dir_, "c.mp4", "clip");
  // The 20 s limit stays well under the 60 s that upload waits, so the wrong behaviour shows up as
  // a low count and not as a time-out.
  server_.hold_replies_until(count, std::chrono::seconds(20));
  server_.set_reply({202, "Accepted", {}, R"({"ok":true})"});

  std::vector<std::future<Result<AutopostResult>>> uploads;
  for (std::size_t i = 0; i < count; ++i) {
    // The async policy is required. Deferred calls would run one after another inside get below,
    // and the server would never see them together. Capturing by reference is fine because these
    // futures wait for their threads when destroyed, and the vector goes before path and the
    // fixture do.
    uploads.push_back(std::async(std::launch::async, [&] { return upload(server_.host(), minimal_args(path)); }));
  }
  for (auto& pending : uploads) {
    Result<AutopostResult> result = pending.get();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->status, 202);
  }
  EXPECT_EQ(server_.most_waiting(), static_cast<int>(count));
}

}  // namespace
}  // namespace kelvane
