#pragma once

#include <optional>
#include <string>

#include "http/transfer_request.hpp"
#include "util/error.hpp"

namespace velto {

// What tells a later resume whether the bytes of a partial download still belong to the file the
// server holds: the validator the server gave with them, kept in a small file beside the
// download ("<destination>.validator") and sent back as If-Range. A partial file without one
// (left by an earlier version of this program) is resumed on its size alone.

// The validator of the latest answer of request, in the form If-Range takes: its ETag when that
// is a strong one (If-Range may not carry a weak tag), else its Last-Modified, else nothing.
std::optional<std::string> answerValidator(const TransferRequest& request);

// The validator kept for the partial file at destination, or nothing when none is kept (or it
// cannot be read, which amounts to the same).
std::optional<std::string> readKeptValidator(const std::string& destination);

// Keeps validator for the file at destination, whole or not at all, or removes the one kept when
// validator is nothing. Called before the first byte of a new file is written, so that a kept
// validator never names bytes other than those beside it.
Status keepValidator(const std::string& destination, const std::optional<std::string>& validator);

}  // namespace velto
