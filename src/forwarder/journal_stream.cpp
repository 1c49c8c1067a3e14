#include "forwarder/journal_stream.hpp"

#include <algorithm>
#include <thread>

#include "device/console.hpp"
#include "http/retry_after.hpp"
#include "http/status_line.hpp"
#include "http/tcp_liveness.hpp"
#include "util/decimal.hpp"
#include "util/duration.hpp"

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPostAttempts = 3;
// The pause after an attempt without an answer; the next attempt opens a fresh connection.
constexpr auto kAttemptPause = std::chrono::milliseconds(100);
// A server that has the record and says nothing for a minute has stalled.
constexpr TransferLimits kJournalLimits{std::chrono::seconds(30), std::chrono::seconds(60),
                                        std::chrono::milliseconds(0)};
// A post whose packets vanish (a dead cell, a NAT box that forgot the connection) fails
// within 15 s, and an idle connection is probed after 45 s, which also keeps a NAT mapping.
constexpr TcpLiveness kJournalLiveness{std::chrono::seconds(15), std::chrono::seconds(45),
                                       std::chrono::seconds(15)};
// An HTTP/1.1-only server gets at most this many connections; HTTP/2 carries every post on one.
constexpr long kMostConnections = 4;
// Bounds the rate of error lines while Redis is unavailable.
constexpr auto kFailedPopPause = std::chrono::milliseconds(100);
// The pause before a kept record is tried again: doubled after each round from the first to
// the last, with jitter (see RetrySchedule).
constexpr auto kFirstKeptPause = std::chrono::seconds(1);
constexpr auto kLastKeptPause = std::chrono::seconds(60);
// Why an attempt got no answer: a line for who looks closer (DEBUG 4 or more).
constexpr int kDetailLevel = 4;

// "17 records wait behind it", or why that is not known.
std::string waitingBehind(Result<std::int64_t> waiting, std::size_t youngerInFlight) {
  if (!waiting)
    return fmt::format("records waiting behind it unknown: {}", waiting.error().message);
  const std::int64_t behind = waiting.value() + static_cast<std::int64_t>(youngerInFlight);
  return fmt::format("{} record{} behind it", behind, behind == 1 ? " waits" : "s wait");
}

}  // namespace

bool answerKeepsRecord(long status) {
  return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

std::optional<std::size_t> postWindowCap(std::string_view setting) {
  if (setting.empty()) return SendWindow::kLargest;
  const DecimalConversion number = parseDecimal32(setting);
  if (!number.exact() || number.value < 1 ||
      static_cast<std::size_t>(number.value) > SendWindow::kLargest) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(number.value);
}

// One reusable POST to the journal endpoint: the request and what it keeps of the answer.
class JournalStream::Post final : public ResponseReceiver {
 public:
  static Result<std::unique_ptr<Post>> create(const std::string& url) {
    Result<TransferRequest> made = TransferRequest::create();
    if (!made) return made.error();
    auto post = std::unique_ptr<Post>(new Post(std::move(made.value())));
    TransferRequest& r = post->request;
    VELTO_TRY(r.setUrl(url));
    VELTO_TRY(r.setLimits(kJournalLimits));
    VELTO_TRY(r.setTcpLiveness(kJournalLiveness));
    // Only the content type; "Expect:" stops libcurl from adding its 100-continue handshake.
    VELTO_TRY(r.setRequestHeaders({"Content-Type: application/json", "Expect:"}));
    VELTO_TRY(r.setRedirects(Redirects::kNone));
    VELTO_TRY(r.setHttpVersion(HttpVersion::kOfferHttp2));
    VELTO_TRY(r.setReceiver(*post));
    return post;
  }

  void headLine(std::string_view line) override { status.take(line); }
  std::size_t body(std::string_view data) override { return data.size(); }

  TransferRequest request;
  StatusText status;
  Record* record = nullptr;

 private:
  explicit Post(TransferRequest made) : request(std::move(made)) {}
};

JournalStream::JournalStream(ReliableQueue& queue, JournalForwarder& records, StreamOptions options)
    : queue_(queue),
      records_(records),
      options_(std::move(options)),
      window_(options_.windowCap),
      pauses_(kFirstKeptPause, kLastKeptPause, options_.seed, options_.jitter) {}

JournalStream::~JournalStream() {
  // The posts go before the multi handle that may still run them.
  if (multi_) {
    for (auto& post : posts_) multi_->cancel(post->request);
  }
}

Result<JournalStream::Post*> JournalStream::idlePost() {
  if (!multi_) {
    Result<TransferMulti> made = TransferMulti::create(kMostConnections);
    if (!made) return made.error();
    multi_.emplace(std::move(made.value()));
  }
  if (idle_.empty()) {
    Result<std::unique_ptr<Post>> made = Post::create(options_.url);
    if (!made) return made.error();
    posts_.push_back(std::move(made.value()));
    idle_.push_back(posts_.back().get());
  }
  Post* post = idle_.back();
  idle_.pop_back();
  return post;
}

Status JournalStream::fill() {
  while (inFlight_.size() < window_.size()) {
    // Nothing in flight: the server holds the take until a record comes, without a wake-up.
    const auto wait =
        inFlight_.empty() ? ReliableQueue::Wait::kBlock : ReliableQueue::Wait::kNoWait;
    Result<std::optional<std::string_view>> taken = queue_.take(wait);
    if (!taken) return taken.error();
    if (!taken.value()) return {};
    Record& record = inFlight_.emplace_back();
    records_.prepare(*taken.value(), record.prepared);
    switch (record.prepared.kind) {
      case PreparedRecord::Kind::kUndecodable:
        record.stage = Stage::kDelivered;
        record.logged = std::move(record.prepared.log);
        break;
      case PreparedRecord::Kind::kFinished:
        record.stage = Stage::kDelivered;
        record.printed = std::move(record.prepared.line);
        break;
      case PreparedRecord::Kind::kToPost:
        record.stage = Stage::kToSend;
        break;
    }
  }
  return {};
}

void JournalStream::send() {
  const auto now = Clock::now();
  // A round whose last attempt failed ends once the pause after it is over, whatever the
  // window and the stream's pause, so that it never draws a pause of its own later.
  for (Record& record : inFlight_) {
    if (record.stage == Stage::kToSend && record.attempts == kPostAttempts &&
        record.notBefore <= now) {
      endRound(record, "NORESPONSE", "no answer", std::nullopt);
    }
  }
  if (now < pausedUntil_) return;
  std::size_t sent = 0;
  for (const Record& record : inFlight_) sent += record.stage == Stage::kSent ? 1 : 0;
  for (Record& record : inFlight_) {
    if (sent >= window_.size()) return;
    if (record.stage != Stage::kToSend || record.notBefore > now) continue;
    if (record.attempts == 0) {
      record.roundStart = now;
      // One at a time, the head goes out before the post, so that a post that hangs shows
      // which record it holds.
      if (options_.windowCap == 1) printOut(record.prepared.line);
    }
    Result<Post*> post = idlePost();
    Status started = post ? Status{} : Status{post.error()};
    if (post) {
      Post& p = *post.value();
      p.status.clear();
      p.record = &record;
      started = p.request.setPost(record.prepared.body);
      if (started) started = multi_->start(p.request);
      if (started) {
        record.post = &p;
        record.stage = Stage::kSent;
        record.sentAt = now;
        ++sent;
        continue;
      }
      idle_.push_back(&p);
    }
    logPrintf(kDetailLevel, "INFO JOURNAL POST : no answer: {}\n", started.error().message);
    ++record.attempts;
    record.notBefore = now + kAttemptPause;
  }
}

void JournalStream::answered(Post& post, const Status& outcome) {
  Record& record = *post.record;
  post.record = nullptr;
  record.post = nullptr;
  idle_.push_back(&post);
  const long code = post.request.status();
  // An answer counts once its head has arrived, even if its body then failed.
  if (code != 0 && !post.status.text().empty()) {
    std::optional<std::chrono::seconds> retryAfter;
    if (const std::optional<std::string> asked = post.request.header("Retry-After"))
      retryAfter = retryAfterPause(*asked, std::chrono::system_clock::now());
    const std::string text = withReasonPhrase(post.status.text());
    if (answerKeepsRecord(code)) {
      endRound(record, text, text, retryAfter);
    } else {
      window_.answered(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - record.sentAt));
      endRound(record, text, std::nullopt, std::nullopt);
    }
    return;
  }
  logPrintf(kDetailLevel, "INFO JOURNAL POST : no answer: {}\n",
            outcome ? std::string("no response") : outcome.error().message);
  ++record.attempts;
  record.stage = Stage::kToSend;
  record.notBefore = Clock::now() + kAttemptPause;
}

void JournalStream::endRound(Record& record, std::string_view answer,
                             std::optional<std::string_view> why,
                             std::optional<std::chrono::seconds> retryAfter) {
  const auto now = Clock::now();
  if (options_.windowCap != 1) record.printed.append(record.prepared.line);
  appendDigestEnd(record.printed, answer,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(now - record.roundStart));
  record.attempts = 0;
  if (!why) {
    record.stage = Stage::kDelivered;
    pauses_.reset();
    return;
  }
  // The whole stream pauses: backing off one record while others go on would not slow a
  // sender. A record kept during a pause already drawn only lengthens it to its Retry-After.
  if (now >= pausedUntil_) {
    std::chrono::milliseconds pause = pauses_.next();
    if (retryAfter && *retryAfter > pause) pause = *retryAfter;
    pausedUntil_ = now + pause;
  } else if (retryAfter) {
    pausedUntil_ = std::max(pausedUntil_, now + *retryAfter);
  }
  window_.setBack();
  record.stage = Stage::kToSend;
  record.notBefore = pausedUntil_;
  std::size_t younger = 0;
  for (auto it = inFlight_.rbegin(); it != inFlight_.rend() && &*it != &record; ++it) ++younger;
  record.logged = fmt::format(
      "WARN JOURNAL KEPT : {}, next try in {}, {}\n", *why,
      formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(pausedUntil_ - now)),
      waitingBehind(queue_.waiting(), younger));
}

void JournalStream::flush() {
  for (Record& record : inFlight_) {
    if (!record.printed.empty()) {
      printOut(record.printed);
      record.printed.clear();
    }
    if (!record.logged.empty()) {
      logLine(1, record.logged);
      record.logged.clear();
    }
    // A younger record's lines wait until this one's round has its answer.
    if (record.stage == Stage::kSent || (record.stage == Stage::kToSend && record.attempts > 0))
      break;
  }
  while (!inFlight_.empty() && inFlight_.front().stage == Stage::kDelivered &&
         inFlight_.front().printed.empty() && inFlight_.front().logged.empty()) {
    queue_.acknowledge();
    inFlight_.pop_front();
  }
}

void JournalStream::await() {
  const auto now = Clock::now();
  std::size_t sent = 0;
  for (const Record& record : inFlight_) sent += record.stage == Stage::kSent ? 1 : 0;
  // A try waiting for room in a full window is due at an answer, not at a time: counted, it
  // would spin the loop until then.
  const bool room = sent < window_.size();
  std::optional<Clock::time_point> next;
  for (const Record& record : inFlight_) {
    if (record.stage != Stage::kToSend) continue;
    // A round's end after its last failed attempt is due whatever the stream's pause.
    std::optional<Clock::time_point> at;
    if (record.attempts == kPostAttempts) {
      at = record.notBefore;
    } else if (room) {
      at = std::max(record.notBefore, pausedUntil_);
    }
    if (at && (!next || *at < *next)) next = at;
  }
  if (multi_ && multi_->running() > 0) {
    // Without a try due, the wait ends with the first answer (the transfers' own limits bound
    // it); the bound here only keeps the loop's arithmetic finite.
    const auto wait = next ? std::chrono::duration_cast<std::chrono::milliseconds>(*next - now) +
                                 std::chrono::milliseconds(1)
                           : std::chrono::milliseconds(60'000);
    const Status ran = multi_->run(std::max(wait, std::chrono::milliseconds(0)),
                                   [this](TransferRequest& request, const Status& outcome) {
                                     for (auto& post : posts_) {
                                       if (&post->request == &request && post->record != nullptr)
                                         answered(*post, outcome);
                                     }
                                   });
    if (!ran) logPrintf(kDetailLevel, "INFO JOURNAL POST : {}\n", ran.error().message);
    return;
  }
  if (next && *next > now) std::this_thread::sleep_until(*next);
}

void JournalStream::abandon() {
  for (Record& record : inFlight_) {
    if (record.post == nullptr) continue;
    multi_->cancel(record.post->request);
    record.post->record = nullptr;
    idle_.push_back(record.post);
  }
  inFlight_.clear();
}

int JournalStream::run(const std::string& mqnet) {
  for (;;) {
    if (Status filled = fill(); !filled) {
      if (queue_.serverLacksMoves()) {
        logPrintf(
            1, "ERR! redis server {} cannot move records (BLMOVE needs Redis 6.2 or later): {}\n",
            mqnet, filled.error().message);
        return 1;
      }
      // What was taken goes back to the queue and is taken again, one at a time at first: a
      // link to Redis that breaks again and again then still carries a record to its post
      // between two breaks, where a whole window of them might never get through.
      abandon();
      window_.setBack();
      // The wording predates the moves: log readers on the device match this text, so it stays.
      logPrintf(1, "ERR! redis BLPOP Failed: {}\n", filled.error().message);
      std::this_thread::sleep_for(kFailedPopPause);
      continue;
    }
    flush();
    send();
    flush();
    if (inFlight_.empty()) continue;
    await();
    flush();
  }
}

}  // namespace velto
