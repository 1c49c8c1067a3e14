/*
 * Turns key files into key objects and command line options into the contents of a root document.
 * applyRootOptions edits the caller's document in stages: role keys and thresholds, then
 * revocations, then pruning of unused keys and checks on the result, and last the manifest rules.
 * Most checks follow the edits, so options are judged by their combined effect. On an error the
 * document may be left half changed, and the caller must drop it.
 */
#include "publish/trust_files.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "publish/publisher_files.hpp"
#include "release/signature_file.hpp"
#include "util/decimal.hpp"
#include "util/rfc3339.hpp"

namespace velto {
namespace {

// A role of a root and the options that set it.
struct RoleOptions {
  std::string_view role;
  std::string_view keys;
  std::string_view threshold;
};

// applyRootOptions looks options up by these names, so a new role needs a row here and its two
// options in rootOptionsAnd.
constexpr RoleOptions kRoleOptions[] = {
    {"root", "root-keys", "root-threshold"},
    {"release", "release-keys", "release-threshold"},
    {"release.bcm", "release-bcm-keys", "release-bcm-threshold"},
    {"release.sun8i", "release-sun8i-keys", "release-sun8i-threshold"},
};

// Empty items vanish: "a,,b," gives a and b. A role's key list of just "," gives nothing, which
// applyRootOptions later refuses as a role without a key.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    if (comma != 0) items.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

Result<std::size_t> countOption(std::string_view name, const std::string& text) {
  const UnsignedConversion value =
      parseUnsigned(text, {1, std::numeric_limits<std::size_t>::max()});
  if (!value.exact()) return Error{fmt::format("--{} \"{}\" is no positive integer", name, text)};
  return static_cast<std::size_t>(value.value);
}

// A lifetime: whole seconds, or a count of days ("30d") or hours ("12h").
Result<std::chrono::seconds> lifetimeOf(const std::string& text) {
  // "30d" becomes the digits 30 with unit 86400, hence 2592000 seconds; a plain "3600" keeps unit
  // 1 and all its digits.
  std::string_view digits = text;
  std::uint64_t unit = 1;
  if (digits.ends_with('h')) unit = 3600;
  if (digits.ends_with('d')) unit = 86400;
  if (unit != 1) digits.remove_suffix(1);
  // Bounded so that the seconds fit: a count past them is no lifetime either.
  const UnsignedConversion count = parseUnsigned(
      digits, {1, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / unit});
  if (!count.exact()) {
    return Error{
        fmt::format("--require-expires \"{}\" is no lifetime (e.g. 30d, 12h, 3600) nor any", text)};
  }
  // The product cannot overflow: for days the count is at most 106751991167300, and that times
  // 86400 still fits in a signed 64-bit integer.
  return std::chrono::seconds(static_cast<std::int64_t>(count.value * unit));
}

// The keys a role option names: public key files, or ids of keys that current has.
Result<std::vector<NamedPublicKey>> keysNamed(const std::string& list,
                                              const RootDocument* current) {
  std::vector<NamedPublicKey> keys;
  for (const std::string& item : splitList(list)) {
    // An item shaped like a key id is looked up in current and never tried as a file. Without a
    // current root, each item is a file path.
    if (current != nullptr && isKeyId(item)) {
      const auto found = current->keys.find(item);
      if (found == current->keys.end()) {
        return Error{fmt::format("key {} is not in root version {}", item, current->version)};
      }
      keys.push_back({item, found->second});
      continue;
    }
    VELTO_TRY_ASSIGN(NamedPublicKey key, readPublicKeyFile(item));
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace

// The id is computed from the raw key bytes, so copies of a key under different file names get the
// same id, and applyRootOptions can tell when one is listed twice.
Result<NamedPublicKey> readPublicKeyFile(const std::string& path) {
  VELTO_TRY_ASSIGN(const std::string pem, readNamedFile("public key", path));
  Result<Ed25519PublicKey> key = Ed25519PublicKey::fromPem(pem);
  if (!key) return key.error().context(fmt::format("public key {}", path));
  VELTO_TRY_ASSIGN(std::string raw, key.value().raw());
  VELTO_TRY_ASSIGN(std::string id, keyIdOf(raw));
  return NamedPublicKey{std::move(id), std::move(raw)};
}

Result<Ed25519PrivateKey> readPrivateKeyFile(const std::string& path) {
  VELTO_TRY_ASSIGN(const std::string pem, readNamedFile("private key", path));
  Result<Ed25519PrivateKey> key = Ed25519PrivateKey::fromPem(pem);
  if (!key) return key.error().context(fmt::format("private key {}", path));
  return key;
}

// Goes through the public half, so a private key gets the same id that readPublicKeyFile gives its
// public key file; root sign matches keys to roles by it.
Result<std::string> keyIdOfPrivate(const Ed25519PrivateKey& key) {
  VELTO_TRY_ASSIGN(const Ed25519PublicKey publicKey, key.publicKey());
  VELTO_TRY_ASSIGN(const std::string raw, publicKey.raw());
  return keyIdOf(raw);
}

Result<RootDocument> readRootFile(const std::string& path) {
  VELTO_TRY_ASSIGN(const std::string text, readNamedFile("root document", path));
  Result<RootDocument> root = parseRootDocument(text);
  if (!root) return root.error().context(path);
  return root;
}

// Runs while the root commands' namespace-scope definitions are initialised, so it must not depend
// on objects in other source files that are themselves set up at run time.
std::vector<OptionDefinition> rootOptionsAnd(std::vector<OptionDefinition> more) {
  std::vector<OptionDefinition> options = {
      {"root-keys", "FILES", "the keys that sign the next root: public key files, comma-separated"},
      {"root-threshold", "N", "how many distinct root keys must sign the next root"},
      {"release-keys", "FILES", "the keys that sign manifests"},
      {"release-threshold", "N", "how many distinct release keys must sign a manifest"},
      {"release-bcm-keys", "FILES",
       "keys of the bcm boards' own release role, which they then take instead\n"
       "of release's (\"none\": no such role)"},
      {"release-bcm-threshold", "N", "that role's threshold"},
      {"release-sun8i-keys", "FILES", "the same for the sun8i boards"},
      {"release-sun8i-threshold", "N", "that role's threshold"},
      {"require-expires", "LIFETIME|any|no",
       "manifests must carry expires, at most LIFETIME (30d, 12h or seconds) after\n"
       "their issued time, or at any time (any); no: not required"},
      {"bind-family", "yes|no", "manifests must name the device's board family"},
  };
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

// Options that are not given leave root as it came: empty of roles for a first version, a copy of
// current for a rotation. current serves only to resolve key ids and may be null.
Status applyRootOptions(const ParsedCommand& command, const RootDocument* current,
                        RootDocument& root) {
  for (const RoleOptions& option : kRoleOptions) {
    const std::optional<std::string> keys = command.value(option.keys);
    const std::optional<std::string> threshold = command.value(option.threshold);
    const std::string role(option.role);
    if (keys == "none") {
      if (role == kRootRole || role == kReleaseRole) {
        return Error{fmt::format("--{}: a root always has the role {}", option.keys, role)};
      }
      root.roles.erase(role);
      continue;
    }
    if (keys) {
      VELTO_TRY_ASSIGN(const std::vector<NamedPublicKey> named, keysNamed(*keys, current));
      RoleKeys& set = root.roles[role];
      // The list replaces the role's keys rather than adding to them, while an existing threshold
      // stays unless its own option is given.
      set.keyids.clear();
      for (const NamedPublicKey& key : named) {
        if (std::ranges::find(set.keyids, key.id) != set.keyids.end()) {
          return Error{fmt::format("--{} names key {} twice", option.keys, key.id)};
        }
        set.keyids.push_back(key.id);
        // A key is stored once by id however many roles name it.
        root.keys[key.id] = key.raw;
      }
    }
    // Handled after the keys, so that both options together can create a role; a threshold alone
    // can only change an existing one.
    if (threshold) {
      if (!root.roles.contains(role)) {
        return Error{fmt::format("--{} without --{}", option.threshold, option.keys)};
      }
      VELTO_TRY_ASSIGN(root.roles[role].threshold, countOption(option.threshold, *threshold));
    }
  }
  if (const std::optional<std::string> revoked = command.value("revoke")) {
    VELTO_TRY_ASSIGN(const std::vector<NamedPublicKey> named, keysNamed(*revoked, current));
    for (const NamedPublicKey& key : named) {
      // Tested before the pruning below, so a key that a new key list has just displaced may still
      // be named here.
      if (!root.keys.contains(key.id)) {
        return Error{fmt::format("--revoke: key {} is not in the root", key.id)};
      }
      // Thresholds are not lowered: revoking two keys of a 2 of 3 role leaves one key, and the
      // check below refuses that unless a new threshold is given.
      for (auto& [name, role] : root.roles) std::erase(role.keyids, key.id);
    }
  }
  // The keys are those the roles name: a key no role names any longer is gone, revoked.
  std::set<std::string> named;
  for (const auto& [name, role] : root.roles) {
    if (role.keyids.empty()) return Error{fmt::format("role {} has no key", name)};
    if (role.threshold > role.keyids.size()) {
      return Error{
          fmt::format("role {} needs {} of its {} keys", name, role.threshold, role.keyids.size())};
    }
    named.insert(role.keyids.begin(), role.keyids.end());
  }
  // Must follow both the key lists and the revocations; the limit on the number of keys then
  // applies to what remains.
  std::erase_if(root.keys, [&](const auto& entry) { return !named.contains(entry.first); });
  if (root.keys.size() > kRootMaxKeys) {
    return Error{
        fmt::format("{} keys, more than the {} a root may have", root.keys.size(), kRootMaxKeys)};
  }
  // The loop over the roles sees only those that exist, so a missing one needs this check; root
  // init without --release-keys ends here.
  for (const std::string_view required : {kRootRole, kReleaseRole}) {
    if (!root.roles.contains(std::string(required))) {
      return Error{fmt::format("the role {} needs its keys (--{}-keys)", required, required)};
    }
  }

  const std::optional<std::string> expiresRule = command.value("require-expires");
  const std::optional<std::string> bindFamily = command.value("bind-family");
  if (expiresRule || bindFamily) {
    // Starting from the existing rules lets one option change without resetting what the other
    // controls.
    ManifestRules rules = root.manifests.value_or(ManifestRules{});
    if (expiresRule == "no") {
      rules.requireExpires = false;
      rules.maxLifetime.reset();
    } else if (expiresRule == "any") {
      rules.requireExpires = true;
      rules.maxLifetime.reset();
    } else if (expiresRule) {
      rules.requireExpires = true;
      VELTO_TRY_ASSIGN(rules.maxLifetime, lifetimeOf(*expiresRule));
    }
    if (bindFamily) {
      if (*bindFamily != "yes" && *bindFamily != "no") {
        return Error{fmt::format("--bind-family \"{}\" is neither yes nor no", *bindFamily)};
      }
      rules.bindFamily = *bindFamily == "yes";
    }
    root.manifests = rules;
    // Rules that demand nothing are stored as no rules, so that state has a single form.
    if (!rules.requireExpires && !rules.bindFamily) root.manifests.reset();
  }
  return {};
}

Result<SystemTime> timeOption(const ParsedCommand& command, std::string_view name,
                              SystemTime fallback) {
  const std::optional<std::string> text = command.value(name);
  if (!text) return fallback;
  Result<SystemTime> time = parseRfc3339(*text);
  if (!time) return time.error().context(fmt::format("--{}", name));
  return time;
}

// The key total counts a shared key once: a root role of 3 keys and a release role of 2 with one
// in common show as 4 keys.
std::string describeRoot(const RootDocument& root) {
  std::string roles;
  for (const auto& [name, role] : root.roles) {
    roles += fmt::format("{}{} {} of {}", roles.empty() ? "" : ", ", name, role.threshold,
                         role.keyids.size());
  }
  std::string rules;
  if (root.manifests) {
    if (root.manifests->requireExpires) {
      rules += root.manifests->maxLifetime ? fmt::format("; manifests expire within {} s",
                                                         root.manifests->maxLifetime->count())
                                           : std::string("; manifests expire");
    }
    if (root.manifests->bindFamily) rules += "; manifests name their family";
  }
  return fmt::format("version {}, expires {}, {} keys; roles {}{}", root.version,
                     formatRfc3339(root.expires), root.keys.size(), roles, rules);
}

}  // namespace velto
