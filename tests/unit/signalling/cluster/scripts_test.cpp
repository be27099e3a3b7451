#include "signalling/cluster/scripts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace switchboard {
namespace {

// The scripts run by a throw-away redis-server on a Unix socket of its own.
class LobbyScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("sb-scripts-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    const std::string socket = (dir_ / "redis.sock").string();
    std::vector<std::string> args{"redis-server", "--port", "0",          "--unixsocket",
                                  socket,         "--save", "",           "--appendonly",
                                  "no",           "--dir",  dir_.string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned =
        posix_spawnp(&server_, "redis-server", &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) GTEST_SKIP() << "redis-server cannot be run";
    for (int i = 0; i < 500 && !redis_; ++i) {
      redisContext* c = redisConnectUnix(socket.c_str());
      if (c != nullptr && c->err == 0) {
        redis_.reset(c);
      } else {
        redisFree(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_TRUE(redis_) << "redis-server did not start";
  }
  void TearDown() override {
    redis_.reset();
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // The reply, as text: a status, a string or a number; an array's items
  // joined with spaces; "nil"; an error prefixed with "error: ".
  std::string Call(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(redis_.get(), static_cast<int>(args.size()), argv.data(), lengths.data()));
    if (reply == nullptr) return "error: no reply";
    std::string text = Text(reply);
    freeReplyObject(reply);
    return text;
  }
  std::string Run(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), {"EVAL", script, "0"});
    return Call(args);
  }

 private:
  static std::string Text(const redisReply* r) {
    switch (r->type) {
      case REDIS_REPLY_INTEGER:
        return std::to_string(r->integer);
      case REDIS_REPLY_NIL:
        return "nil";
      case REDIS_REPLY_ERROR:
        return "error: " + std::string(r->str, r->len);
      case REDIS_REPLY_ARRAY: {
        std::string out;
        for (std::size_t i = 0; i < r->elements; ++i) out += (i ? " " : "") + Text(r->element[i]);
        return out;
      }
      default:
        return std::string(r->str, r->len);
    }
  }

  struct Free {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  std::filesystem::path dir_;
  pid_t server_ = 0;
  std::unique_ptr<redisContext, Free> redis_;
};

const std::string kTtl = "5000";

// A node counted out (its heartbeat gone, reaped by another) whose release
// arrives late: its count must not come back into sb:conns, where nothing
// would ever remove it again.
TEST_F(LobbyScriptsTest, ALateReleaseOfANodeCountedOutLeavesNoCount) {
  Run(LobbyScripts::Hello(), {"a", kTtl, "e", "1", ""});
  Run(LobbyScripts::Hello(), {"b", kTtl, "e", "2", ""});
  EXPECT_EQ(Run(LobbyScripts::Join(), {"b", "tb", "2", "e"}).substr(0, 2), "1 ");
  Call({"DEL", "sb:alive:b"});  // b's heartbeat ran out
  EXPECT_EQ(Run(LobbyScripts::Beat(), {"a", kTtl, "e", "1", "0"}), "ok");
  EXPECT_EQ(Call({"HEXISTS", "sb:conns", "b"}), "0");
  EXPECT_EQ(Run(LobbyScripts::Release(), {"b", "3", "tb"}), "0");
  EXPECT_EQ(Call({"HKEYS", "sb:conns"}), "a");
}

// Id 1 is taken over when at most one connection is open in the lobby; a
// count left by a node that is not live is not counted (and is dropped),
// while a live node's count is.
TEST_F(LobbyScriptsTest, TheTakeoverOfId1CountsLiveNodesOnly) {
  Run(LobbyScripts::Hello(), {"a", kTtl, "e", "1", ""});
  EXPECT_EQ(Run(LobbyScripts::Join(), {"a", "t1", "1", "e"}).substr(0, 2), "1 ");
  Call({"HSET", "sb:conns", "gone", "4"});  // a node that is no longer live
  // t1 has closed, not yet released: the joiner is the only open connection.
  EXPECT_EQ(Run(LobbyScripts::Join(), {"a", "t2", "1", "e"}).substr(0, 2), "1 ");
  EXPECT_EQ(Call({"HGET", "sb:ids", "1"}), "a|t2");
  EXPECT_EQ(Call({"HEXISTS", "sb:conns", "gone"}), "0");
  Run(LobbyScripts::Hello(), {"b", kTtl, "e", "1", ""});
  EXPECT_EQ(Run(LobbyScripts::Join(), {"a", "t3", "1", "e"}).substr(0, 2), "2 ");
}

// A node back from a lost connection: a pair the table has is kept, one
// whose id is free is held again, one whose id another connection took
// meanwhile takes the lowest free id instead; the node's entries that no
// live connection claims are released; each change is an event.
TEST_F(LobbyScriptsTest, AResumeKeepsTakesAgainMovesAndReleasesWhatItsConnectionsHold) {
  Run(LobbyScripts::Hello(), {"a", kTtl, "e", "2", ""});
  Run(LobbyScripts::Hello(), {"b", kTtl, "e", "1", ""});
  const std::string room = "sb:{r}:";
  for (const char* token : {"t1", "t2", "t3"})
    Run(LobbyScripts::Join(), {"a", token, "3", "e", room, "0"});
  Run(LobbyScripts::Join(), {"b", "u4", "1", "e", room, "0"});
  // As a replica that missed a's last join and gave its id to b: id 3 is b's.
  Call({"HSET", room + "ids", "3", "b|u3"});
  Call({"SREM", room + "node:a:ids", "3"});
  Call({"HDEL", room + "ids", "2"});  // and missed a's hold of id 2
  // a's live connections hold 1 (t1), 2 (t2), 3 (t3); t4 closed meanwhile holds 5.
  Call({"HSET", room + "ids", "5", "a|t4"});
  Call({"SADD", room + "node:a:ids", "5"});
  const std::string before = Call({"GET", room + "seq"});
  EXPECT_EQ(Run(LobbyScripts::Resume(), {"a", kTtl, "e",  "2", "sb:", "1", "0",  "0", room, "3",
                                         "3", "1",  "t1", "2", "t2",  "3", "t3", "1", "5",  "b"})
                .substr(0, 4),
            "e 0 ");
  EXPECT_EQ(Call({"HGET", room + "ids", "1"}), "a|t1");
  EXPECT_EQ(Call({"HGET", room + "ids", "2"}), "a|t2");
  EXPECT_EQ(Call({"HGET", room + "ids", "3"}), "b|u3");
  // Not 5, freed by t4's release: another's as far as a's clients know (say).
  EXPECT_EQ(Call({"HGET", room + "ids", "6"}), "a|t3");
  EXPECT_EQ(Call({"HEXISTS", room + "ids", "5"}), "0");
  EXPECT_EQ(Call({"SMEMBERS", room + "conn:a|t4"}), "");
  EXPECT_EQ(Call({"HGET", room + "conns", "a"}), "3");
  // Three events: t4's release, t2's hold again, t3's new id.
  EXPECT_EQ(std::stoll(Call({"GET", room + "seq"})) - std::stoll(before), 3);
}

// After Redis lost its data, the first node back puts its epoch back and the
// lobby settles; the next one back, whose heartbeat went with the data,
// comes back too. In the same epoch without its heartbeat, a node was counted
// out, unless it is still listed (Redis came back with older data).
TEST_F(LobbyScriptsTest, AResumeAfterRedisLostItsDataSettlesTheLobbyAndTellsACountedOutNode) {
  const std::vector<std::string> nothing{"1", "sb:", "0", "0", "0"};
  auto resume = [&](const std::string& node) {
    std::vector<std::string> args{node, kTtl, "e"};
    args.insert(args.end(), nothing.begin(), nothing.end());
    return Run(LobbyScripts::Resume(), args);
  };
  EXPECT_EQ(resume("a").substr(0, 4), "e 1 ");
  EXPECT_NE(Call({"PTTL", "sb:settling"}), "-2");
  EXPECT_EQ(resume("b").substr(0, 4), "e 0 ");
  Call({"DEL", "sb:settling", "sb:alive:b"});
  Call({"SREM", "sb:nodes", "b"});  // as when the others counted it out
  EXPECT_EQ(resume("b"), "lost");
  // Still listed, so not counted out: Redis came back with older data.
  Call({"DEL", "sb:settling"});
  Call({"SADD", "sb:nodes", "b"});
  EXPECT_EQ(resume("b").substr(0, 4), "e 2 ");
  EXPECT_NE(Call({"PTTL", "sb:settling"}), "-2");
  EXPECT_EQ(Run(LobbyScripts::Beat(), {"a", kTtl, "e", "1", "0"}), "ok");
  Call({"DEL", "sb:epoch"});
  EXPECT_EQ(Run(LobbyScripts::Beat(), {"a", kTtl, "e", "1", "0"}), "emptied");
}

// A node back from an earlier epoch settles the lobby while the epoch is
// younger than a key's life (a node of the earlier one may still serve), not after.
TEST_F(LobbyScriptsTest, ANodeFromAnEarlierEpochSettlesTheLobbyOnlyWhileTheEpochIsYoung) {
  Run(LobbyScripts::Hello(), {"a", kTtl, "e2", "0", ""});
  Run(LobbyScripts::Hello(), {"b", kTtl, "unused", "0", "e1"});
  EXPECT_NE(Call({"PTTL", "sb:settling"}), "-2");
  Call({"DEL", "sb:settling"});
  Call({"SET", "sb:epoch:since", "0"});
  Run(LobbyScripts::Hello(), {"c", kTtl, "unused", "0", "e1"});
  EXPECT_EQ(Call({"PTTL", "sb:settling"}), "-2");
}

}  // namespace
}  // namespace switchboard
