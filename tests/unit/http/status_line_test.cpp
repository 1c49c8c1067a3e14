#include "http/status_line.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(StatusLine, StatusOfEachHeadLine) {
  const struct {
    const char* line;
    std::optional<std::string_view> status;
  } cases[] = {
      {"HTTP/1.1 503 Service Unavailable\r\n", "503 Service Unavailable"},
      {"HTTP/2 503 \r\n", "503"},
      {"HTTP/1.1 200\r\n", "200"},
      {"HTTP/2\r\n", ""},  // no blank: a status line without a status
      {"Retry-After: 3\r\n", std::nullopt},
      {"\r\n", std::nullopt},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(statusOfStatusLine(each.line), each.status) << each.line;
  }
}

// HTTP/2 gives the code alone; the digest line and the kept line read as over HTTP/1.1.
TEST(StatusLine, ReasonPhraseAddedOnlyWhereNoneCame) {
  EXPECT_EQ(withReasonPhrase("503"), "503 Service Unavailable");
  EXPECT_EQ(withReasonPhrase("429"), "429 Too Many Requests");
  EXPECT_EQ(withReasonPhrase("200"), "200 OK");
  EXPECT_EQ(withReasonPhrase("503 Backend Restarting"), "503 Backend Restarting");
  EXPECT_EQ(withReasonPhrase("599"), "599");
  EXPECT_EQ(withReasonPhrase(""), "");
}

// After a redirect or a 100 Continue the text names the last answer; clear() forgets it.
TEST(StatusLine, TextNamesTheLastAnswer) {
  StatusText text;
  EXPECT_EQ(text.describe(0), "0");
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 502 Bad Gateway\r\n",
                           "Content-Length: 0\r\n", "\r\n"}) {
    text.take(line);
  }
  EXPECT_EQ(text.text(), "502 Bad Gateway");
  text.clear();
  EXPECT_EQ(text.describe(404), "404");
}

// An interim head (1xx) cut off before the final one is no answer; nor is "no status" (0).
TEST(StatusLine, OnlyFinalStatusesAnswer) {
  for (const long interim : {0L, 100L, 101L, 103L, 199L, 600L})
    EXPECT_FALSE(isFinalStatus(interim)) << interim;
  for (const long final : {200L, 204L, 307L, 404L, 503L, 599L})
    EXPECT_TRUE(isFinalStatus(final)) << final;
}

}  // namespace
}  // namespace velto
