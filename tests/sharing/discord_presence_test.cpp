// The Discord presence against a stand-in Discord socket in a runtime folder of the test's own: what is sent,
// and how a missing, refusing or quitting Discord is lived with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "build_settings.hpp"
#include "sharing/discord_presence.hpp"
#include "sharing/fake_discord.hpp"
#include "support/child_process.hpp"
#include "support/panic.hpp"

namespace kelvane {
namespace {

using nlohmann::ordered_json;
using testing::FakeDiscord;

// Whole seconds since the Unix epoch, the unit of the activity's start. A set often begins and
// ends within one second, so bounds taken from this must allow equality.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The two ways a call reports: its status, and what it wrote to standard output. A Discord that is
// absent or gone shows only in the text, while the status stays ok.
struct Outcome {
  Status status;
  std::string printed;
};

class DiscordPresence : public ::testing::Test {
 protected:
  // The variable belongs to the whole process. Setting it afresh before each test is what lets a
  // test unset or replace it without disturbing the next one.
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }

  std::filesystem::path socket_path() const { return std::filesystem::path(runtime_.path()) / "discord-ipc-0"; }

  // Captures standard output around the one call, so printed holds only what that call wrote. No
  // assertion may return between the start and the end of the capture.
  Outcome set(const std::string& producer_id) {
    ::testing::internal::CaptureStdout();
    Status status = set_stream_presence(*state_, producer_id);
    return {status, ::testing::internal::GetCapturedStdout()};
  }
  Outcome clear() {
    ::testing::internal::CaptureStdout();
    Status status = clear_stream_presence(*state_);
    return {status, ::testing::internal::GetCapturedStdout()};
  }
  // The lock result is a temporary and ends with this statement, so the presence is free again
  // when the next set or clear needs it.
  bool connected() { return state_->lock().guard->connected; }
  // Separate from connected: after a failed connect there is a client but no connection.
  bool has_client() { return state_->lock().guard->client.has_value(); }
  // A presence as at process start.
  void reset_state() { state_ = std::make_unique<PoisonMutex<DiscordPresenceState>>(); }

  testing::TempDir runtime_{"kelvane-discord"};
  std::unique_ptr<PoisonMutex<DiscordPresenceState>> state_ = std::make_unique<PoisonMutex<DiscordPresenceState>>();
};

// Builds the activity as exact text, so the order of the keys counts as well as their values. The
// start is passed in because it depends on the clock. The id is inserted without escaping, so an
// id with a quote or backslash would not match.
std::string expected_activity(const std::string& producer_id, std::int64_t start) {
  return R"({"details":"Streaming via Kelvane","state":"Live now","timestamps":{"start":)" + std::to_string(start) +
         R"(},"assets":{"large_image":"tarnwick_monogram","large_text":"Kelvane"},"buttons":[{"label":"Watch Stream","url":"https://)" +
         settings::service_host + "?streamId=" + producer_id + R"("}]})";
}

// Checks one SET_ACTIVITY frame and gives its activity (null when it has none) and nonce.
std::pair<ordered_json, std::string> read_set_activity(const testing::DiscordFrame& frame) {
  EXPECT_EQ(frame.opcode, 1u);
  ordered_json payload = frame.json();
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they were sent, which makes this a check of their order too.
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cmd", "args", "nonce"}));
  EXPECT_EQ(payload["cmd"], "SET_ACTIVITY");
  EXPECT_EQ(payload["args"]["pid"], ::getpid());
  EXPECT_TRUE(payload["nonce"].is_string() && !payload["nonce"].get<std::string>().empty());
  // Looked up with contains first, because indexing a missing key would insert it. A missing
  // activity and an explicit null both come out as null.
  ordered_json activity = payload["args"].contains("activity") ? payload["args"]["activity"] : ordered_json();
  // A nonce that is not a string gives an empty one here instead of an exception; the failure was
  // already recorded above.
  return {activity, payload["nonce"].is_string() ? payload["nonce"].get<std::string>() : ""};
}

TEST_F(DiscordPresence, SetHandsShakesThenSetsTheWholeActivity) {
  FakeDiscord discord(socket_path());
  const std::int64_t before = now_seconds();
  Outcome outcome = set("prod-1");
  const std::int64_t after = now_seconds();
  ASSERT_TRUE(outcome.status.ok());
  EXPECT_EQ(outcome.printed, "");
  EXPECT_TRUE(connected());

  auto frames = discord.frames();
  // One handshake with opcode 0, then one activity with opcode 1. The order matters as much as the
  // number.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opcode, 0u);
  EXPECT_EQ(frames[0].payload, std::string(R"({"v":1,"client_id":")") + settings::discord_application_id + "\"}");
  auto [activity, nonce] = read_set_activity(frames[1]);
  // The start is taken from the frame, held between the two clock readings, and then put into the
  // expected text. So the whole activity can be compared although its time is not known
  // beforehand.
  const std::int64_t start = activity["timestamps"]["start"].get<std::int64_t>();
  EXPECT_GE(start, before);
  EXPECT_LE(start, after);
  EXPECT_EQ(activity.dump(), expected_activity("prod-1", start));
}

TEST_F(DiscordPresence, EverySetReplacesTheActivityOnTheSameChannel) {
  FakeDiscord discord(socket_path());
  ASSERT_TRUE(set("first").status.ok());
  // Put into the address exactly as the page sent it.
  const std::string odd_id = "a b&c=d/\xC3\xA9";
  ASSERT_TRUE(set(odd_id).status.ok());

  auto frames = discord.frames();
  // One handshake and two activities. A set that opened a new channel would add a second handshake
  // and a second connection.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(discord.connections(), 1);
  auto [first, first_nonce] = read_set_activity(frames[1]);
  auto [second, second_nonce] = read_set_activity(frames[2]);
  // The spaces, the ampersand and the accented letter arrive without percent-encoding.
  EXPECT_EQ(second["buttons"][0]["url"], std::string("https://") + settings::service_host + "?streamId=" + odd_id);
  EXPECT_NE(first_nonce, second_nonce);
}

TEST_F(DiscordPresence, ClearSendsSetActivityWithoutAnActivity) {
  FakeDiscord discord(socket_path());
  ASSERT_TRUE(set("prod-1").status.ok());
  Outcome cleared = clear();
  ASSERT_TRUE(cleared.status.ok());
  EXPECT_EQ(cleared.printed, "");
  // Waits for the handshake, the set and the clear to be read, so that the exact count below does
  // not depend on timing.
  ASSERT_TRUE(discord.wait_for_frames(3));
  auto frames = discord.frames();
  ASSERT_EQ(frames.size(), 3u);
  auto [activity, nonce] = read_set_activity(frames[2]);
  EXPECT_TRUE(activity.is_null()) << frames[2].payload;
  // Clearing takes the activity away but keeps the channel open for the next set.
  EXPECT_TRUE(connected());
}

TEST_F(DiscordPresence, ClearBeforeAnySetSendsNothing) {
  FakeDiscord discord(socket_path());
  Outcome cleared = clear();
  ASSERT_TRUE(cleared.status.ok());
  EXPECT_EQ(cleared.printed, "");
  EXPECT_EQ(discord.connections(), 0);
  // A clear does not even create a client, whereas a set that fails to connect leaves one behind.
  EXPECT_FALSE(has_client());
}

TEST_F(DiscordPresence, DiscordClosedThenStarted) {
  // No listener exists yet, so the connect must fail. The status is ok all the same, and the
  // reason appears in the printed line together with the socket's path.
  Outcome absent = set("prod-1");
  ASSERT_TRUE(absent.status.ok());
  const std::string line = "[discord] connect failed (is Discord running?): ";
  EXPECT_EQ(absent.printed.rfind(line, 0), 0u) << absent.printed;
  EXPECT_NE(absent.printed.find(socket_path().string()), std::string::npos) << absent.printed;
  EXPECT_EQ(absent.printed.back(), '\n');
  EXPECT_FALSE(connected());
  EXPECT_TRUE(has_client());

  // A client exists here but is not connected, which is a different path from a clear before any
  // set. It must be just as silent.
  Outcome cleared = clear();
  ASSERT_TRUE(cleared.status.ok());
  EXPECT_EQ(cleared.printed, "");

  // Discord starts only now. The same state must try to connect again and not remember the earlier
  // failure.
  FakeDiscord discord(socket_path());
  Outcome later = set("prod-2");
  ASSERT_TRUE(later.status.ok());
  EXPECT_EQ(later.printed, "");
  EXPECT_TRUE(connected());
  auto frames = discord.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opcode, 0u);
  EXPECT_EQ(read_set_activity(frames[1]).first["buttons"][0]["url"],
            std::string("https://") + settings::service_host + "?streamId=prod-2");
}

TEST_F(DiscordPresence, DiscordQuitAfterConnecting) {
  struct Case {
    const char* name;
    bool by_clear;
    std::string line;
  };
  const Case cases[] = {
      {"a set finds it gone", false, "[discord] set_activity failed: "},
      {"a clear finds it gone", true, "[discord] clear_activity failed: "},
  };
  for (const auto& c : cases) {
    // The round before ended connected to a listener that no longer exists, so each case needs a
    // presence of its own.
    reset_state();
    {
      // Lives only in this block. Its end closes the peer while the presence still believes it is
      // connected, which is the situation under test.
      FakeDiscord discord(socket_path());
      ASSERT_TRUE(set("prod-1").status.ok()) << c.name;
      ASSERT_TRUE(connected()) << c.name;
    }
    // The call that finds the peer gone reports it and drops the connection. It does not reconnect
    // by itself: the set of prod-2 is lost, and only a later set shows an activity again.
    Outcome failed = c.by_clear ? clear() : set("prod-2");
    ASSERT_TRUE(failed.status.ok()) << c.name;
    EXPECT_EQ(failed.printed.rfind(c.line, 0), 0u) << c.name << ": " << failed.printed;
    EXPECT_FALSE(connected()) << c.name;

    // Not connected: a clear sends nothing and says nothing; the next set connects again.
    EXPECT_EQ(clear().printed, "") << c.name;
    FakeDiscord restarted(socket_path());
    Outcome again = set("prod-3");
    EXPECT_EQ(again.printed, "") << c.name;
    EXPECT_TRUE(connected()) << c.name;
    auto frames = restarted.frames();
    ASSERT_EQ(frames.size(), 2u) << c.name;
    EXPECT_EQ(frames[0].opcode, 0u) << c.name;
    EXPECT_EQ(read_set_activity(frames[1]).first["buttons"][0]["url"],
              std::string("https://") + settings::service_host + "?streamId=prod-3");
  }
}

TEST_F(DiscordPresence, RefusedHandshakeIsTheConnectLine) {
  FakeDiscord discord(socket_path(), FakeDiscord::Handshake::refuse);
  Outcome refused = set("prod-1");
  ASSERT_TRUE(refused.status.ok());
  // Compared whole: the refusal's message and its code, 4000, must both reach the printed line,
  // behind the same opening as for an absent Discord.
  EXPECT_EQ(refused.printed,
            "[discord] connect failed (is Discord running?): Discord refused the handshake: Invalid Client ID (4000)\n");
  EXPECT_FALSE(connected());
}

TEST_F(DiscordPresence, PingDuringTheHandshakeIsAnswered) {
  FakeDiscord discord(socket_path(), FakeDiscord::Handshake::accept, /*ping_before_ready=*/true);
  ASSERT_TRUE(set("prod-1").status.ok());
  EXPECT_TRUE(connected());
  auto frames = discord.frames();
  // The answer to the ping sits between the handshake and the activity, so it was sent while the
  // handshake was still open. It has opcode 4 and repeats the ping's payload.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].opcode, 4u);
  EXPECT_EQ(frames[1].json(), ordered_json::parse(R"({"nonce":"ping-1"})"));
  EXPECT_EQ(read_set_activity(frames[2]).first["details"], "Streaming via Kelvane");
}

// A set that does not end within `limit` fails the test and ends this process (its thread cannot be taken back).
Outcome set_within(std::chrono::seconds limit, PoisonMutex<DiscordPresenceState>& state, const std::string& id) {
  // Shared with the thread, which may outlive this function's wait. The state is passed by
  // reference instead, which holds because a thread that is still running leads to the end of the
  // process below.
  auto promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> result = promise->get_future();
  ::testing::internal::CaptureStdout();
  std::thread([promise, &state, id] {
    Status status = set_stream_presence(state, id);
    // The text is left empty because the capture covers the whole process; the waiting side fills
    // it in once the thread has answered.
    promise->set_value({status, ""});
  }).detach();
  if (result.wait_for(limit) != std::future_status::ready) {
    ::testing::internal::GetCapturedStdout();
    // The capture has to end first, or this message would be swallowed with the rest. _Exit does
    // not flush stdio, hence the explicit flush, and it runs no destructors, so the state is not
    // destroyed under the stuck thread.
    ADD_FAILURE() << "the presence was still connecting after " << limit.count() << " s";
    std::fflush(stdout);
    std::_Exit(1);
  }
  Outcome outcome = result.get();
  outcome.printed = ::testing::internal::GetCapturedStdout();
  return outcome;
}

// What a peer sends is bounded in its depth, and a peer that never finishes the handshake cannot hold it past
// its deadline; either way the connect fails with its line and nothing else happens.
TEST_F(DiscordPresence, AHostilePeerCannotCrashOrHoldTheHandshake) {
  const struct {
    const char* name;
    FakeDiscord::Handshake handshake;
    std::string reason;
  } cases[] = {
      {"pings without end and never READY", FakeDiscord::Handshake::ping_flood,
       "Discord did not answer the handshake within 5 s"},
      {"a ping nested 400000 levels deep", FakeDiscord::Handshake::deep_ping,
       "Discord sent a frame nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    FakeDiscord discord(socket_path(), c.handshake);
    const auto from = std::chrono::steady_clock::now();
    Outcome outcome = set_within(std::chrono::seconds(30), *state_, "prod-1");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    ASSERT_TRUE(outcome.status.ok());
    EXPECT_EQ(outcome.printed, "[discord] connect failed (is Discord running?): " + c.reason + "\n");
    EXPECT_FALSE(connected());
    // Allows 3 s over the deadline for a slow machine. The 30 s above serve another purpose: they
    // end a run that would never return.
    EXPECT_LT(took, 8.0) << "the handshake's deadline is 5 s";
    // No SET_ACTIVITY ever went out.
    for (const auto& frame : discord.frames()) EXPECT_NE(frame.opcode, 1u);
  }
}

// Without XDG_RUNTIME_DIR the socket is looked for in a folder every user may write to: a socket there whose
// listener is another user is passed over, never spoken to.
TEST_F(DiscordPresence, ASocketOfAnotherUserIsPassedOver) {
  // An assertion and not a skip, so a run without root fails here and cannot pass with nothing
  // checked.
  ASSERT_EQ(::geteuid(), 0u) << "making another user's socket needs root";
  testing::TempDir shared("kelvane-shared-tmp");
  // Writable by everyone with the sticky bit set, like the usual shared temporary folder.
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", shared.path().c_str(), 1);
  const std::filesystem::path folder = shared.path();
  constexpr uid_t nobody = 65534;

  {
    FakeDiscord planted(folder / "discord-ipc-0", FakeDiscord::Handshake::accept, false, nobody);
    struct stat info {};
    // Makes sure the socket really belongs to the other user. Otherwise the refusal below would
    // prove nothing.
    ASSERT_EQ(::stat((folder / "discord-ipc-0").c_str(), &info), 0);
    ASSERT_EQ(info.st_uid, nobody);
    Outcome outcome = set("prod-1");
    ASSERT_TRUE(outcome.status.ok());
    // All ten names, from 0 to 9, are tried before giving up, and the line says that a socket was
    // found but belonged to someone else.
    EXPECT_EQ(outcome.printed, "[discord] connect failed (is Discord running?): no Discord client answered on " +
                                   (folder / "discord-ipc-0").string() +
                                   " to -9: only sockets of another user were found\n");
    EXPECT_FALSE(connected());
    EXPECT_TRUE(planted.frames().empty()) << "the planted socket was spoken to";

    // The user's own Discord behind the next name is found.
    FakeDiscord own(folder / "discord-ipc-1");
    Outcome found = set("prod-2");
    EXPECT_EQ(found.printed, "");
    EXPECT_TRUE(connected());
    EXPECT_TRUE(planted.frames().empty());
    ASSERT_EQ(own.frames().size(), 2u);
    EXPECT_EQ(own.frames()[0].opcode, 0u);
  }
  ::unsetenv("TMPDIR");
}

TEST_F(DiscordPresence, PoisonedLockIsTheOnlyFailure) {
  FakeDiscord discord(socket_path());
  try {
    // The exception destroys this lock while unwinding, and that is what poisons the mutex. The
    // catch only keeps the exception from ending the test.
    auto held = state_->lock();
    throw Panic("failed while holding the presence");
  } catch (const Panic&) {
  }
  const std::string text = "discord state lock poisoned: poisoned lock: another task failed inside";
  Status set_status = set_stream_presence(*state_, "prod-1");
  ASSERT_FALSE(set_status.ok());
  EXPECT_EQ(set_status.error(), text);
  Status clear_status = clear_stream_presence(*state_);
  ASSERT_FALSE(clear_status.ok());
  EXPECT_EQ(clear_status.error(), text);
  // The lock is taken before anything else, so a poisoned one stops both calls before they reach
  // the listening socket.
  EXPECT_EQ(discord.connections(), 0);
}

}  // namespace
}  // namespace kelvane
