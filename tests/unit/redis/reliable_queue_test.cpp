#include "redis/reliable_queue.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/unique_fd.hpp"

namespace velto {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(5);
const std::string kQueue = "velto0";
const std::string kInFlight = "velto0:inflight";
const std::string kSetAside = "velto0:rejected";
// The longest element taken in these tests.
constexpr std::size_t kLongest = 16;

// A free loopback port, as the kernel hands one out.
int freePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if (::bind(fd.get(), generic, length) != 0 || ::getsockname(fd.get(), generic, &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

struct ContextDeleter {
  void operator()(redisContext* context) const { redisFree(context); }
};
using Context = std::unique_ptr<redisContext, ContextDeleter>;

// A real redis-server of this test alone, without persistence, ended with the test; and a
// connection of the test's own that shapes and reads the lists.
class RedisServer {
 public:
  RedisServer() : port_(freePort()) {
    const std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
               "--save", "", "--appendonly", "no", "--loglevel", "warning",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Polled until it answers, for at most five seconds.
    for (int tries = 0; tries < 100 && pid_ > 0; ++tries) {
      admin_.reset(redisConnect("127.0.0.1", port_));
      if (admin_ && admin_->err == 0) return;
      admin_.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~RedisServer() {
    if (pid_ <= 0) return;
    admin_.reset();
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  [[nodiscard]] bool up() const { return admin_ != nullptr; }
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Runs a command of the test's own; an array reply gives its elements.
  std::vector<std::string> run(std::initializer_list<std::string> args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& arg : args) {
      argv.push_back(arg.c_str());
      lengths.push_back(arg.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(admin_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data()));
    std::vector<std::string> elements;
    if (reply != nullptr && reply->type == REDIS_REPLY_ARRAY) {
      for (std::size_t i = 0; i < reply->elements; ++i)
        elements.emplace_back(reply->element[i]->str, reply->element[i]->len);
    }
    freeReplyObject(reply);
    return elements;
  }
  std::vector<std::string> list(const std::string& name) {
    return run({"LRANGE", name, "0", "-1"});
  }
  void fill(const std::string& name, std::initializer_list<std::string> elements) {
    run({"DEL", name});
    for (const std::string& element : elements) run({"RPUSH", name, element});
  }
  // Ends every connection but the test's own, as a broken network would.
  void cutClients() { run({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}); }

 private:
  int port_;
  pid_t pid_ = -1;
  Context admin_;
};

class ReliableQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.up()) GTEST_SKIP() << "no redis-server to start";
  }
  ReliableQueue open() {
    Result<RedisConnection> connection = RedisConnection::dial(server_.address(), kConnectLimit);
    EXPECT_TRUE(connection.ok());
    return ReliableQueue(std::move(connection.value()), server_.address(), kQueue, kConnectLimit,
                         kLongest, [this](const ReliableQueue::SetAside& aside) {
                           setAside_.push_back(fmt::format("{} {}", aside.length, aside.list));
                         });
  }
  static std::string take(ReliableQueue& queue, ReliableQueue::Wait wait) {
    Result<std::optional<std::string_view>> taken = queue.take(wait);
    if (!taken) return "error: " + taken.error().message;
    return taken.value() ? std::string(*taken.value()) : "nothing";
  }

  RedisServer server_;
  std::vector<std::string> setAside_;  // what the queue reported set aside
};

using Wait = ReliableQueue::Wait;
using List = std::vector<std::string>;

// A window of records moves into the in-flight list in list order and leaves it eldest first,
// each removal going out with the next take.
TEST_F(ReliableQueueTest, AWindowLeavesInListOrderOnlyOnceAcknowledged) {
  server_.fill(kQueue, {"a", "b", "c", "d"});
  ReliableQueue queue = open();
  EXPECT_EQ(take(queue, Wait::kBlock), "a");
  EXPECT_EQ(take(queue, Wait::kNoWait), "b");
  EXPECT_EQ(take(queue, Wait::kNoWait), "c");
  EXPECT_EQ(server_.list(kInFlight), (List{"a", "b", "c"}));
  queue.acknowledge();
  queue.acknowledge();
  EXPECT_EQ(queue.inFlight(), 1U);
  EXPECT_EQ(server_.list(kInFlight), (List{"a", "b", "c"}));  // removed with the next take
  EXPECT_EQ(take(queue, Wait::kNoWait), "d");
  EXPECT_EQ(server_.list(kInFlight), (List{"c", "d"}));
  EXPECT_EQ(take(queue, Wait::kNoWait), "nothing");
  EXPECT_EQ(server_.list(kQueue), List{});
}

// A consumer killed with a window in flight: the next one puts it back at the head, in order,
// and takes it again before the records behind it.
TEST_F(ReliableQueueTest, WhatAKilledConsumerLeftInFlightIsTakenFirstInOrder) {
  server_.fill(kInFlight, {"a", "b", "c"});
  server_.fill(kQueue, {"d"});
  ReliableQueue queue = open();
  EXPECT_EQ(take(queue, Wait::kBlock), "a");
  EXPECT_EQ(server_.list(kQueue), (List{"b", "c", "d"}));
  EXPECT_EQ(server_.list(kInFlight), (List{"a"}));
}

// The connection breaks after a and b were acknowledged, while their removals and the next
// move were under way. Whichever part the server carried out, the next take removes exactly
// the acknowledged records still there and puts every other one back in order: no record is
// lost and none acknowledged comes again.
TEST_F(ReliableQueueTest, RecoversFromEachStateABrokenConnectionLeaves) {
  const struct {
    const char* name;
    List inFlight;  // as the break left it
    List queue;
  } cases[] = {
      {"nothing carried out", {"a", "b", "c"}, {"d", "e"}},
      {"first removal carried out", {"b", "c"}, {"d", "e"}},
      {"both removals carried out", {"c"}, {"d", "e"}},
      {"removals and the move carried out", {"c", "d"}, {"e"}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    server_.fill(kQueue, {"a", "b", "c", "d", "e"});
    server_.fill(kInFlight, {});
    ReliableQueue queue = open();
    ASSERT_EQ(take(queue, Wait::kBlock), "a");
    ASSERT_EQ(take(queue, Wait::kNoWait), "b");
    ASSERT_EQ(take(queue, Wait::kNoWait), "c");
    queue.acknowledge();
    queue.acknowledge();
    server_.cutClients();
    EXPECT_NE(take(queue, Wait::kNoWait).rfind("error: ", 0), std::string::npos);
    server_.run({"DEL", kInFlight});
    for (const std::string& element : each.inFlight) server_.run({"RPUSH", kInFlight, element});
    server_.run({"DEL", kQueue});
    for (const std::string& element : each.queue) server_.run({"RPUSH", kQueue, element});

    EXPECT_EQ(take(queue, Wait::kBlock), "c");
    EXPECT_EQ(server_.list(kInFlight), (List{"c"}));
    EXPECT_EQ(server_.list(kQueue), (List{"d", "e"}));
  }
}

// An in-flight list that fits none of the states a break can leave (another consumer changed
// it) is put back whole: records may come again, none is lost.
TEST_F(ReliableQueueTest, AnInFlightListThatFitsNoStateIsPutBackWhole) {
  server_.fill(kQueue, {"a", "b"});
  server_.fill(kInFlight, {});
  ReliableQueue queue = open();
  ASSERT_EQ(take(queue, Wait::kBlock), "a");
  queue.acknowledge();
  server_.cutClients();
  EXPECT_NE(take(queue, Wait::kNoWait).rfind("error: ", 0), std::string::npos);
  server_.fill(kInFlight, {"x", "y"});
  EXPECT_EQ(take(queue, Wait::kBlock), "x");
  EXPECT_EQ(server_.list(kQueue), (List{"y", "b"}));
}

// The length is measured on the server, in the step that takes: an element up to the bound is
// taken, a longer one moves whole to the list beside the queue (reported once, by its length)
// and the next one is taken in the same take.
TEST_F(ReliableQueueTest, AnElementLongerThanTheBoundIsSetAsideWholeAndTheNextTaken) {
  const std::string at(kLongest, 'a');
  const std::string below(kLongest - 1, 'b');
  const std::string above(kLongest + 1, 'c');
  const struct {
    const char* name;
    List queue;
    std::string taken;
    List setAside;
  } cases[] = {
      {"at the bound", {at, "x"}, at, {}},
      {"below the bound", {below, "x"}, below, {}},
      {"above the bound", {above, "x"}, "x", {above}},
      {"several above in a row", {above, above + "d", "x"}, "x", {above, above + "d"}},
      {"an empty list", {}, "nothing", {}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    for (const std::string& list : {kQueue, kInFlight, kSetAside}) server_.run({"DEL", list});
    for (const std::string& element : each.queue) server_.run({"RPUSH", kQueue, element});
    setAside_.clear();
    ReliableQueue queue = open();
    EXPECT_EQ(take(queue, Wait::kNoWait), each.taken);
    EXPECT_EQ(server_.list(kSetAside), each.setAside);
    List reported;
    for (const std::string& element : each.setAside)
      reported.push_back(fmt::format("{} {}", element.size(), kSetAside));
    EXPECT_EQ(setAside_, reported);
    EXPECT_EQ(server_.list(kInFlight), each.taken == "nothing" ? List{} : List{each.taken});
  }
}

// A take that waits on an empty list: the wait moves nothing, so what arrives meanwhile is
// measured like the rest, in list order; a long element arriving first costs the wait no more
// than its header.
TEST_F(ReliableQueueTest, AListThatGrowsWhileATakeWaitsIsTakenInOrder) {
  ReliableQueue queue = open();
  const std::string above(kLongest * 1000, 'c');
  std::thread producer([this, &above] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server_.run({"RPUSH", kQueue, above});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server_.run({"RPUSH", kQueue, "x", "y"});
  });
  const std::string taken = take(queue, Wait::kBlock);
  producer.join();
  EXPECT_EQ(taken, "x");
  EXPECT_EQ(server_.list(kSetAside), List{above});
  EXPECT_EQ(server_.list(kQueue), List{"y"});
  EXPECT_EQ(take(queue, Wait::kNoWait), "y");
  EXPECT_EQ(server_.list(kInFlight), (List{"x", "y"}));
}

// A blocking take on an empty list gives nothing once its 10 s are over, so that its caller's
// loop turns; a record set aside that woke its wait 3 s in does not start the 10 s again.
TEST_F(ReliableQueueTest, ABlockingTakeOnAnEmptyListEndsWithNothingWithinItsWait) {
  ReliableQueue queue = open();
  std::thread producer([this] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    server_.run({"RPUSH", kQueue, std::string(kLongest + 1, 'c')});
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string taken = take(queue, Wait::kBlock);
  const auto took = std::chrono::steady_clock::now() - start;
  producer.join();
  EXPECT_EQ(taken, "nothing");
  EXPECT_GE(took, RedisConnection::kLongestBlock - std::chrono::milliseconds(100));
  EXPECT_LT(took, RedisConnection::kLongestBlock + std::chrono::seconds(2));
  EXPECT_EQ(setAside_, List{fmt::format("{} {}", kLongest + 1, kSetAside)});
  EXPECT_EQ(server_.list(kInFlight), List{});
}

// A consumer killed with a long element in flight (taken under a larger bound): it goes back
// to the head without being read, and is set aside there, the others keeping their order.
TEST_F(ReliableQueueTest, ALongElementLeftInFlightIsSetAsideWithoutBeingRead) {
  const std::string above(kLongest + 1, 'c');
  server_.fill(kInFlight, {"a", above, "b"});
  server_.fill(kQueue, {"d"});
  server_.fill(kSetAside, {});
  ReliableQueue queue = open();
  EXPECT_EQ(take(queue, Wait::kBlock), "a");
  EXPECT_EQ(take(queue, Wait::kNoWait), "b");
  EXPECT_EQ(server_.list(kSetAside), List{above});
  EXPECT_EQ(server_.list(kQueue), List{"d"});
}

}  // namespace
}  // namespace velto
