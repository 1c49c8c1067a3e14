#pragma once

#include <string>
#include <string_view>

namespace velto {

// The shortest slash-separated path naming the same file, by text alone: repeated "/" become
// one, "." elements go, ".." removes the element before it (and goes at the start of a rooted
// path), no trailing "/". An empty result is ".". Symbolic links are not consulted.
std::string cleanPath(std::string_view path);

// a and b joined with one "/" and cleaned; an empty part is skipped, and "" when both are empty.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace velto
