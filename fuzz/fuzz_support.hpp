#pragma once

// What the fuzz targets share: a property check that makes libFuzzer keep the input, and a
// scratch directory of the fuzzing process.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace velto {

// Ends the run when a property does not hold; libFuzzer saves the input as a crash.
inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "broken property: %s\n", property);
  std::fflush(stderr);
  __builtin_trap();
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A directory of its own under the system's temporary directory, for the whole fuzzing run.
class FuzzScratch {
 public:
  FuzzScratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-fuzz-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr, "scratch directory can be created");
    path_ = pattern;
  }
  ~FuzzScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FuzzScratch(const FuzzScratch&) = delete;
  FuzzScratch& operator=(const FuzzScratch&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // Writes content to the named file in the directory, replacing it; returns its path.
  std::string write(const std::string& name, std::string_view content) const {
    std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    require(out.good(), "scratch file can be written");
    return file;
  }

 private:
  std::string path_;
};

}  // namespace velto
