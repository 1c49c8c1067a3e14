#include "forwarder/journal_stream.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "device/console.hpp"
#include "http/retry_after.hpp"
#include "http/status_line.hpp"
#include "http/tcp_liveness.hpp"
#include "http/transient_failure.hpp"
#include "util/clock.hpp"
#include "util/decimal.hpp"
#include "util/duration.hpp"
#include "util/text.hpp"

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;

// A server that has the record and says nothing for a minute has stalled.
constexpr TransferLimits kJournalLimits{std::chrono::seconds(30), std::chrono::seconds(60),
                                        std::nullopt};
// A post whose packets vanish (a dead cell, a NAT box that forgot the connection) fails
// within 15 s, and an idle connection is probed after 45 s, which also keeps a NAT mapping.
constexpr TcpLiveness kJournalLiveness{std::chrono::seconds(15), std::chrono::seconds(45),
                                       std::chrono::seconds(15)};
// An HTTP/1.1-only server gets at most this many connections; HTTP/2 carries every post on one.
constexpr std::size_t kMostConnections = 4;
// Bounds the rate of error lines while Redis is unavailable.
constexpr auto kFailedPopPause = std::chrono::milliseconds(100);
// The pause before a kept record is tried again: doubled after each round from the first to
// the last, with jitter (see RetrySchedule).
constexpr auto kFirstKeptPause = std::chrono::seconds(1);
constexpr auto kLastKeptPause = std::chrono::seconds(60);
// Why an attempt got no answer: a line for who looks closer (DEBUG 4 or more).
constexpr int kDetailLevel = 4;
// How many 307 and 308 redirects one attempt follows; beyond them the record is kept.
constexpr int kMostRedirects = 3;
// The longest the loop waits in one go (a pause of 10 minutes is many such waits), so that it
// turns, and tells its watchdog, at least this often.
constexpr auto kLongestWait = std::chrono::milliseconds(10'000);

// 307 and 308 ask for the same request elsewhere; 301, 302 and 303 would make it a GET and
// stay final answers.
bool repeatsRequestElsewhere(long status) { return status == 307 || status == 308; }

// "17 records wait behind it", or why that is not known.
std::string waitingBehind(Result<std::int64_t> waiting, std::size_t youngerInFlight) {
  if (!waiting)
    return fmt::format("records waiting behind it unknown: {}", waiting.error().message);
  const std::int64_t behind = waiting.value() + static_cast<std::int64_t>(youngerInFlight);
  return fmt::format("{} record{} behind it", behind, behind == 1 ? " waits" : "s wait");
}

}  // namespace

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
class JournalStream::Post {
 public:
  static Result<std::unique_ptr<Post>> create(const std::string& url) {
    VELTO_TRY_ASSIGN(TransferRequest made, TransferRequest::create());
    auto post = std::unique_ptr<Post>(new Post(std::move(made)));
    TransferRequest& r = post->request;
    VELTO_TRY(r.setUrl(url));
    VELTO_TRY(r.setLimits(kJournalLimits));
    VELTO_TRY(r.setTcpLiveness(kJournalLiveness));
    // Only the content type; "Expect:" stops libcurl from adding its 100-continue handshake.
    VELTO_TRY(r.setRequestHeaders({"Content-Type: application/json", "Expect:"}));
    VELTO_TRY(r.setRedirects(Redirects::kNone));
    VELTO_TRY(r.setHttpVersion(HttpVersion::kOfferHttp2));
    VELTO_TRY(r.setReceiver(post->answer));
    VELTO_TRY(r.setPrivate(post.get()));
    return post;
  }

  TransferRequest request;
  StatusReceiver answer;
  Record* record = nullptr;
  int redirects = 0;  // followed in this attempt; the URL is the journal's when 0

 private:
  explicit Post(TransferRequest made) : request(std::move(made)) {}
};

JournalStream::JournalStream(ReliableQueue& queue, RecordPreparer& preparer, StreamOptions options)
    : queue_(queue),
      preparer_(preparer),
      options_(std::move(options)),
      schedule_(options_.windowCap,
                RetrySchedule(kFirstKeptPause, kLastKeptPause, options_.seed, options_.jitter)),
      digest_(schedule_.oneAtATime()) {}

JournalStream::~JournalStream() {
  // The posts go before the multi handle that may still run them.
  if (multi_) {
    for (auto& post : posts_) multi_->cancel(post->request);
  }
}

Result<JournalStream::Post*> JournalStream::idlePost() {
  if (!multi_) {
    VELTO_TRY_ASSIGN(TransferMulti made,
                     TransferMulti::create(static_cast<long>(kMostConnections)));
    multi_.emplace(std::move(made));
  }
  if (idle_.empty()) {
    VELTO_TRY_ASSIGN(std::unique_ptr<Post> made, Post::create(options_.url));
    posts_.push_back(std::move(made));
    idle_.push_back(posts_.back().get());
  }
  Post* post = idle_.back();
  idle_.pop_back();
  return post;
}

Status JournalStream::fill() {
  while (schedule_.roomToTake()) {
    // Nothing in flight: the server holds the take until a record comes, or 10 s.
    const auto wait =
        schedule_.empty() ? ReliableQueue::Wait::kBlock : ReliableQueue::Wait::kNoWait;
    VELTO_TRY_ASSIGN(std::optional<std::string_view> taken, queue_.take(wait));
    if (!taken) return {};
    Record& record = inFlight_.emplace_back();
    record.number = taken_++;
    preparer_.prepare(*taken, record.prepared);
    switch (record.prepared.kind) {
      case PreparedRecord::Kind::kUndecodable:
        record.logged = std::move(record.prepared.log);
        break;
      case PreparedRecord::Kind::kFinished:
        record.printed = std::move(record.prepared.line);
        break;
      case PreparedRecord::Kind::kToPost:
        break;
    }
    schedule_.take(record.prepared.kind == PreparedRecord::Kind::kToPost);
  }
  return {};
}

void JournalStream::send() {
  const auto now = Clock::now();
  while (const std::optional<PostSchedule::RoundEnd> end = schedule_.endOverdueRound(now))
    report(*end, "NORESPONSE", "no answer");
  while (const std::optional<PostSchedule::Post> next = schedule_.nextPost(now)) {
    Record& record = at(next->place);
    if (next->roundStarts) {
      if (const std::string_view head = digest_.atRoundStart(record.prepared.line); !head.empty())
        printOut(head);
    }
    Result<Post*> post = idlePost();
    Status started = post ? Status{} : Status{post.error()};
    if (post) {
      Post& p = *post.value();
      p.answer.status.clear();
      p.record = &record;
      if (p.redirects > 0) {
        p.redirects = 0;
        started = p.request.setUrl(options_.url);
      }
      if (started) started = p.request.setPost(record.prepared.body);
      if (started) started = multi_->start(p.request);
      if (started) {
        record.post = &p;
        continue;
      }
      p.record = nullptr;
      idle_.push_back(&p);
    }
    logPrintf(kDetailLevel, "INFO JOURNAL POST : no answer: {}\n", started.error().message);
    schedule_.postFailed(next->place, now);
  }
}

std::optional<std::string> JournalStream::redirect(Post& post) {
  const std::string text = withReasonPhrase(post.answer.status.text());
  const std::optional<std::string> target = post.request.redirectUrl();
  if (!target) return fmt::format("{} without a Location", text);
  if (!startsWithIgnoringAsciiCase(*target, "https://"))
    return fmt::format("{} to {} not followed: not HTTPS", text, *target);
  if (post.redirects == kMostRedirects)
    return fmt::format("{} to {} not followed: {} redirects already", text, *target,
                       kMostRedirects);
  ++post.redirects;
  post.answer.status.clear();
  // The same POST of the same body, its certificate checked as the first host's.
  Status started = post.request.setUrl(*target);
  if (started) started = post.request.setPost(post.record->prepared.body);
  if (started) started = multi_->start(post.request);
  if (!started)
    return fmt::format("{} to {} not followed: {}", text, *target, started.error().message);
  return std::nullopt;
}

void JournalStream::answered(Post& post, const Status& outcome) {
  const long code = post.request.status();
  // An answer counts once its final head has arrived, even if its body then failed; an
  // interim head (1xx) alone is no answer.
  const bool final = isFinalStatus(code) && !post.answer.status.text().empty();
  std::optional<std::string> notFollowed;
  if (final && repeatsRequestElsewhere(code)) {
    notFollowed = redirect(post);
    if (!notFollowed) return;
  }
  Record& record = *post.record;
  post.record = nullptr;
  record.post = nullptr;
  idle_.push_back(&post);
  const auto now = Clock::now();
  if (!final) {
    logPrintf(kDetailLevel, "INFO JOURNAL POST : no answer: {}\n",
              outcome ? std::string("no response") : outcome.error().message);
    (void)schedule_.answered(placeOf(record), PostSchedule::Answer::kNone, std::nullopt, now);
    return;
  }
  // Over HTTP/1.1 a post beyond the connections would wait inside libcurl for one, which
  // then looks for a connection at every turn; it waits here instead.
  schedule_.limitPosts(post.request.answeredOverHttp2()
                           ? std::nullopt
                           : std::optional<std::size_t>(kMostConnections));
  std::optional<std::chrono::seconds> retryAfter;
  if (const std::optional<std::string> asked = post.request.header("Retry-After"))
    retryAfter = retryAfterPause(*asked, wallClockNow());
  const std::string text = withReasonPhrase(post.answer.status.text());
  const bool kept = notFollowed || isRetryableStatus(code);
  const std::optional<PostSchedule::RoundEnd> end = schedule_.answered(
      placeOf(record), kept ? PostSchedule::Answer::kKept : PostSchedule::Answer::kDelivered,
      retryAfter, now);
  if (end) report(*end, text, notFollowed ? *notFollowed : text);
}

void JournalStream::report(const PostSchedule::RoundEnd& end, std::string_view answer,
                           std::string_view why) {
  Record& record = at(end.place);
  digest_.appendRoundEnd(record.printed, record.prepared.line, answer, end.elapsed);
  if (!end.kept) return;
  record.logged =
      fmt::format("WARN JOURNAL KEPT : {}, next try in {}, {}\n", why, formatDuration(end.nextTry),
                  waitingBehind(queue_.waiting(), end.younger));
}

void JournalStream::flush() {
  const std::size_t printable = schedule_.printable();
  for (std::size_t place = 0; place < printable; ++place) {
    Record& record = at(place);
    if (!record.printed.empty()) {
      printOut(record.printed);
      record.printed.clear();
    }
    if (!record.logged.empty()) {
      logLine(1, record.logged);
      record.logged.clear();
    }
  }
  for (std::size_t released = schedule_.release(); released > 0; --released) {
    queue_.acknowledge();
    inFlight_.pop_front();
    ++released_;
  }
}

void JournalStream::await() {
  const auto now = Clock::now();
  const std::optional<Clock::time_point> next = schedule_.nextDue();
  if (multi_ && multi_->running() > 0) {
    // Without a try due, the wait ends with the first answer (the transfers' own limits bound
    // it); in any case after kLongestWait, so that the loop turns.
    const auto wait = next ? std::chrono::duration_cast<std::chrono::milliseconds>(*next - now) +
                                 std::chrono::milliseconds(1)
                           : kLongestWait;
    const Status ran =
        multi_->run(std::clamp(wait, std::chrono::milliseconds(0), kLongestWait),
                    [this](TransferRequest& request, const Status& outcome) {
                      answered(*static_cast<Post*>(request.privatePointer()), outcome);
                    });
    if (!ran) logPrintf(kDetailLevel, "INFO JOURNAL POST : {}\n", ran.error().message);
    return;
  }
  if (next && *next > now) std::this_thread::sleep_until(std::min(*next, now + kLongestWait));
}

void JournalStream::abandon() {
  for (Record& record : inFlight_) {
    if (record.post == nullptr) continue;
    multi_->cancel(record.post->request);
    record.post->record = nullptr;
    idle_.push_back(record.post);
  }
  inFlight_.clear();
  schedule_.queueFailed(Clock::now());
  taken_ = released_ = 0;
}

void JournalStream::reportTurn() {
  if (!options_.onTurn) return;
  StreamTurn turn;
  turn.inFlight = schedule_.size();
  turn.pausedUntil = schedule_.pausedUntil();
  turn.failure = takeFailure_;
  if (!takeFailure_.empty()) {
    turn.activity = StreamTurn::Activity::kRedisFailed;
  } else if (schedule_.empty()) {
    turn.activity = StreamTurn::Activity::kWaiting;
  } else if (Clock::now() < turn.pausedUntil) {
    turn.activity = StreamTurn::Activity::kPaused;
  } else {
    turn.activity = StreamTurn::Activity::kPosting;
  }
  options_.onTurn(turn);
}

int JournalStream::run(const std::string& mqnet) {
  for (;;) {
    reportTurn();  // before the take, which waits up to 10 s when nothing is in flight
    if (Status filled = fill(); !filled) {
      if (queue_.serverLacksMoves()) {
        logPrintf(
            1, "ERR! redis server {} cannot move records (BLMOVE needs Redis 6.2 or later): {}\n",
            mqnet, filled.error().message);
        return 1;
      }
      // What was taken goes back to the queue and is taken again, one at a time at first (the
      // schedule sets the window back): a link to Redis that breaks again and again then still
      // carries a record to its post between two breaks, where a whole window of them might
      // never get through.
      abandon();
      // The line keeps the words of the forwarders that took with BLPOP, which log readers
      // match, though takes now move.
      logPrintf(1, "ERR! redis BLPOP Failed: {}\n", filled.error().message);
      takeFailure_ = filled.error().message;
      reportTurn();
      std::this_thread::sleep_for(kFailedPopPause);
      continue;
    }
    takeFailure_.clear();
    flush();
    send();
    flush();
    if (schedule_.empty()) continue;
    reportTurn();  // before the wait for answers or the next try
    await();
    flush();
  }
}

}  // namespace velto
