#include "updater/package_paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velto {
namespace {

TEST(FileExtension, IsTakenFromTheLastElementOnly) {
  struct Case {
    std::string path;
    std::string extension;
  };
  const Case cases[] = {
      {"/fsapp/download/velto-1.5.0.tar.gz", ".gz"},
      {"/fsapp/download/velto.tar.xz", ".xz"},
      {"/fsapp/download/velto.tgz", ".tgz"},
      {"/fsapp/download/velto.GZ", ".GZ"},
      {"/fsapp/v1.5/velto", ""},  // a dot in a directory name is no extension
      {"/fsapp/download/velto.", "."},
      {"velto.gz", ".gz"},
      {"/fsapp/download/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileExtension(c.path), c.extension) << c.path;
  }
}

TEST(PackagePaths, JoinByConcatenation) {
  Config config;
  config.Downfile = "velto.tar.gz";
  config.Extractdir = "extract";
  config.Url = "http://update.test/pkg";  // no "/" is inserted before the file name
  EXPECT_EQ(withTrailingSlash("/fsapp/download"), "/fsapp/download/");
  EXPECT_EQ(withTrailingSlash("/fsapp/download/"), "/fsapp/download/");
  EXPECT_EQ(withTrailingSlash(""), "/");
  const PackagePaths paths = packagePaths(config, "/fsapp/download/");
  EXPECT_EQ(paths.saveFile, "/fsapp/download/velto.tar.gz");
  EXPECT_EQ(paths.extractDir, "/fsapp/download/extract");
  EXPECT_EQ(paths.downloadUrl, "http://update.test/pkgvelto.tar.gz");
}

}  // namespace
}  // namespace velto
