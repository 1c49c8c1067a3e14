/*
 * Checks that paths are cleaned and joined as plain text, without any of the named files being
 * created.
 */
#include "util/path_clean.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velto {
namespace {

TEST(CleanPath, ResolvesTheTextAlone) {
  struct Case {
    std::string path;
    std::string clean;
  };
  // In "a/b/../../.." the first two ".." cancel b and a, and the third has nothing left to cancel,
  // so ".." remains.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b", "a/b"},
      {"a/b/", "a/b"},
      {"./a", "a"},
      {"a/./b/.", "a/b"},
      {"/a/b/../c/./d/", "/a/c/d"},
      {"a/b/c/../../d", "a/d"},
      {"abc/..", "."},
      // Nothing lies above the root; a relative path keeps the ".." it cannot resolve.
      {"/..", "/"},
      {"/../x", "/x"},
      {"../../a", "../../a"},
      {"a/b/../../..", ".."},
      {"../a/../..", "../.."},
      {"a/../b/../../c", "../c"},
      // Only "." and ".." themselves are special, not names that start with dots.
      {"...", "..."},
      {".a/..b/a..", ".a/..b/a.."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanPath(c.path), c.clean) << '"' << c.path << '"';
    // A clean path must come back unchanged, so cleaning twice is harmless.
    EXPECT_EQ(cleanPath(c.clean), c.clean) << "cleaning \"" << c.clean << "\" again";
  }
}

TEST(JoinPath, PutsOneSlashBetweenAndCleans) {
  struct Case {
    std::string a;
    std::string b;
    std::string joined;
  };
  // Two empty parts give "", whereas cleanPath turns "" into ".". With one part empty no slash is
  // added, so "touch.json" stays relative. A second part that starts with a slash does not replace
  // the first: "a" and "/" give "a".
  const Case cases[] = {
      {"/fsapp/update/", "touch.json", "/fsapp/update/touch.json"},
      {"/fsapp/update", "/touch.json", "/fsapp/update/touch.json"},
      {"/fsapp/update/../ctrl", "./touch.json", "/fsapp/ctrl/touch.json"},
      {"", "touch.json", "touch.json"},
      {"", "", ""},
      {"a", "", "a"},
      {"", "/x/", "/x"},
      {".", "", "."},
      {"a", "/", "a"},
      {"/", "..", "/"},
      {"a/b", "../../..", ".."},
      {"../x", "../y", "../y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joinPath(c.a, c.b), c.joined) << '"' << c.a << "\" + \"" << c.b << '"';
  }
}

}  // namespace
}  // namespace velto
