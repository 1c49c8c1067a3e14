#include "publish/package_build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "archive/tar_writer.hpp"
#include "digest/file_hash.hpp"
#include "json/object_writer.hpp"
#include "publish/package_tree.hpp"
#include "publish/publisher_files.hpp"
#include "release/signed_manifest.hpp"
#include "util/file_system.hpp"
#include "util/path_clean.hpp"
#include "util/rfc3339.hpp"

namespace velto {
namespace {

constexpr mode_t kOutDirMode = 0755;

// These names are joined to the output directory, so a slash or ".." would lead out of it or into
// another directory.
Status requirePlainName(std::string_view what, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Error{fmt::format("{} \"{}\" is no plain file name", what, name)};
  }
  return {};
}

// The absolute path with symbolic links resolved, for a path whose last elements need not exist
// yet (those cannot be links).
Result<std::string> resolvedPath(const std::string& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::absolute(path, error);
  // weakly_canonical resolves the part of the path that exists and tidies the rest by its text
  // alone, so it also works for an output directory still to be made.
  if (!error) resolved = std::filesystem::weakly_canonical(resolved, error);
  if (error) return Error{fmt::format("resolve {}: {}", path, error.message())};
  return resolved.string();
}

// The package would otherwise take in itself and earlier builds. Checked before the output
// directory is made, so a refusal leaves nothing behind.
Status requireOutsideSource(const PackageRequest& request) {
  VELTO_TRY_ASSIGN(const std::string source, resolvedPath(request.sourceDir));
  VELTO_TRY_ASSIGN(const std::string out, resolvedPath(request.outDir));
  if (out == source || out.starts_with(source + "/")) {
    return Error{fmt::format("the output directory {} lies inside the package directory {}",
                             request.outDir, request.sourceDir)};
  }
  return {};
}

Status addEntry(TarWriter& writer, const std::string& root, const TreeEntry& entry,
                std::int64_t mtime) {
  // Mode comes from the listing, time from the request, and owner and group are fixed at 0, so
  // neither the building user nor the files' own times change the package.
  const EntryAttributes attributes{entry.mode, mtime, 0, 0};
  if (entry.kind == TreeEntryKind::kDirectory) return writer.addDirectory(entry.name, attributes);
  const std::string path = root + "/" + entry.name;
  // No following a link that replaced the file since it was listed.
  const UniqueFd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!source) return systemError("open", path, errno);
  // The size is the one seen when the tree was listed; a tar header states it ahead of the
  // content.
  return writer.addFile(entry.name, attributes, source, path, entry.size);
}

Status writePackage(const PackageRequest& request, const std::vector<TreeEntry>& entries,
                    const std::string& path) {
  VELTO_TRY_ASSIGN(AtomicFile file,
                   AtomicFile::create(path, kPublicFileMode, ExistingFile::kReplace));
  VELTO_TRY_ASSIGN(TarWriter writer, TarWriter::open(file.fd(), path, request.compression));
  for (const TreeEntry& entry : entries) {
    VELTO_TRY(addEntry(writer, request.sourceDir, entry, request.mtime));
  }
  VELTO_TRY(writer.finish());
  return file.commit();
}

Result<std::uint64_t> fileSize(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return systemError("stat", path, errno);
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace

Result<BuiltPackage> buildPackage(const PackageRequest& request) {
  const std::string& downfile = request.members.Downfile;
  VELTO_TRY(requirePlainName("package name", downfile));
  VELTO_TRY(requirePlainName("manifest name", request.manifestName));
  const std::string_view extension = request.compression == Compression::kGzip ? ".gz" : ".xz";
  if (!downfile.ends_with(extension)) {
    return Error{
        fmt::format("package name \"{}\" does not end in {}: the device chooses the "
                    "decompressor by the name",
                    downfile, extension)};
  }
  for (const auto& [what, text] :
       {std::pair{"expiry", &request.expires}, std::pair{"issue time", &request.issued}}) {
    if (text->empty()) continue;
    if (Result<SystemTime> time = parseRfc3339(*text); !time) return time.error().context(what);
  }
  if (!request.family.empty() && !isBoardFamily(request.family)) {
    return Error{fmt::format("family \"{}\" is none of bcm, sun8i", request.family)};
  }
  if (request.mtime < 0) return Error{"the entries' time lies before 1970"};
  VELTO_TRY_ASSIGN(const std::vector<TreeEntry> entries, listPackageTree(request.sourceDir));
  VELTO_TRY(requireOutsideSource(request));
  VELTO_TRY(makeDirectories(request.outDir, kOutDirMode));

  BuiltPackage built;
  built.packagePath = request.outDir + "/" + downfile;
  built.manifestPath = request.outDir + "/" + request.manifestName;
  VELTO_TRY(writePackage(request, entries, built.packagePath));
  built.entries = entries.size();
  VELTO_TRY_ASSIGN(built.size, fileSize(built.packagePath));
  VELTO_TRY_ASSIGN(built.checksum, generateFileHash(built.packagePath));

  Config manifest = request.members;
  manifest.Checksum = built.checksum;
  VELTO_TRY(writeFileAtomically(
      built.manifestPath,
      writeManifest(manifest, built.size, request.expires, request.issued, request.family),
      kPublicFileMode, ExistingFile::kReplace));
  const std::string signature = built.manifestPath + std::string(kSignatureSuffix);
  if (::unlink(signature.c_str()) == 0) {
    built.oldSignatureRemoved = true;
  } else if (errno != ENOENT) {
    return systemError("remove the old signature", signature, errno);
  }
  return built;
}

}  // namespace velto
