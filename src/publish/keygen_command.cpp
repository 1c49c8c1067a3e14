#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "publish/commands.hpp"
#include "publish/publisher_files.hpp"
#include "signature/ed25519.hpp"
#include "util/file_system.hpp"

namespace velto {
namespace {

constexpr mode_t kPrivateKeyMode = 0600;

// Succeeds only when nothing has this name. lstat does not follow links, so a dangling symbolic
// link counts as existing too.
Status requireAbsent(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) {
    return Error{fmt::format("{} exists already; a key is never overwritten", path)};
  }
  // Only ENOENT shows the path to be free; after another error, such as a directory that may not
  // be searched, nothing is known and the command stops.
  if (errno != ENOENT) return systemError("stat", path, errno);
  return {};
}

// Makes an Ed25519 key pair: the private key as unencrypted PKCS #8 PEM with mode 0600, the
// public key as PEM with mode 0644. Neither file may exist already: a key is never overwritten.
Status generateKeyFiles(const std::string& privatePath, const std::string& publicPath) {
  VELTO_TRY(requireAbsent(privatePath));
  VELTO_TRY(requireAbsent(publicPath));
  VELTO_TRY_ASSIGN(const Ed25519PrivateKey key, Ed25519PrivateKey::generate());
  VELTO_TRY_ASSIGN(const std::string privatePem, key.toPem());
  VELTO_TRY_ASSIGN(const Ed25519PublicKey publicKey, key.publicKey());
  VELTO_TRY_ASSIGN(const std::string publicPem, publicKey.toPem());

  VELTO_TRY(writeFileAtomically(privatePath, privatePem, kPrivateKeyMode, ExistingFile::kRefuse));
  if (Status written =
          writeFileAtomically(publicPath, publicPem, kPublicFileMode, ExistingFile::kRefuse);
      !written) {
    (void)removeFile(privatePath);  // half a pair is of no use
    return written;
  }
  return {};
}

Status runKeygen(const ParsedCommand& command) {
  // Both options are marked required below, so their values are present once parsing has
  // succeeded.
  const std::string privatePath = *command.value("private");
  const std::string publicPath = *command.value("public");
  VELTO_TRY(generateKeyFiles(privatePath, publicPath));
  printLine(fmt::format("private key  {} (keep it secret)", privatePath));
  printLine(
      fmt::format("public key   {} (for the device build: VELTO_UPDATE_PUBLIC_KEY)", publicPath));
  return {};
}

}  // namespace

const CommandDefinition kKeygenCommand{
    "keygen",
    "make an Ed25519 key pair for signing manifests",
    "Makes an Ed25519 key pair for signing manifests: the private key (PEM, mode 0600;\n"
    "keep it off the machines that serve updates) and the public key (PEM), which devices\n"
    "are built with as VELTO_UPDATE_PUBLIC_KEY. Existing files are never overwritten.",
    "",
    0,
    {
        {"private", "FILE", "where the private key goes", true},
        {"public", "FILE", "where the public key goes", true},
    },
    runKeygen};

}  // namespace velto
