/*
 * Answers what an update must know before it writes: which version the mirror offers, whether it
 * outranks the running one, where this install lies and which of its files differ. Mirror, channel
 * and asset name together form each URL, so the channel decides which manifest is read. The
 * start-up check turns its failures into "nothing newer", while fetch_manifest throws and checks
 * the shape that plan_changed_files builds on. The planned paths and digests are what
 * apply_source_update later holds the unpacked bundle against.
 */
#include "extensions/update/updater.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include "base/data.hpp"
#include "base/env.hpp"
#include "base/file_hash.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "extensions/release/settings.hpp"
#include "foundation/version.hpp"
#include "net/http.hpp"

namespace qorvane::extensions::update {
namespace {

/// (major, minor, patch, stage, number) for a version of the release form; the digits of each piece otherwise.
std::vector<int64_t> version_rank(std::string_view version) {
  static const Regex release(R"(v?(\d+)\.(\d+)\.(\d+)(?:[-.]?(a|alpha|b|beta|rc)[.-]?(\d+))?)", Regex::icase);
  const std::string text = trim(version);
  if (const auto match = release.full_match(text)) {
    const std::string stage = to_lower(match->str(4));
    // A final release gets the highest stage: "1.7.4" gives {1, 7, 4, 3, 0} and so outranks
    // "1.7.4-rc.2" with {1, 7, 4, 2, 2}.
    const int64_t rank = stage.empty() ? 3 : stage.starts_with("a") ? 0 : stage.starts_with("b") ? 1 : 2;
    return {parse_int(match->str(1)).value_or(0), parse_int(match->str(2)).value_or(0),
            parse_int(match->str(3)).value_or(0), rank, parse_int(match->str(5)).value_or(0)};
  }
  std::vector<int64_t> rank;
  // Any other form is ranked piece by piece: "1.7.4.dev2" gives {1, 7, 4, 2}. A piece without
  // digits counts as 0, so that the pieces after it keep their position.
  for (const std::string& piece : split(text, ".")) {
    std::string digits;
    std::ranges::copy_if(piece, std::back_inserter(digits), [](char c) { return c >= '0' && c <= '9'; });
    // Eighteen digits always fit in an int64_t, so a longer piece is cut instead of overflowing.
    rank.push_back(digits.empty() ? 0 : parse_int(digits.substr(0, 18)).value_or(0));
  }
  return rank;
}

}  // namespace

std::string update_channel() { return env::get("QORVANE_UPDATE_CHANNEL", "latest"); }

std::string channel_directory(const std::string& channel) {
  static const Regex numbered(R"(\d+\.\d+\.\d+.*)");
  if (channel.empty() || channel == "latest") return "latest";
  // The whole name must match from its first digit: "1.7.4rc1" becomes "v1.7.4rc1", while "v1.7.4"
  // and "1.7" stay as they are.
  return numbered.full_match(channel) ? "v" + channel : channel;
}

std::string asset_url(const std::string& asset, const std::string& channel) {
  return fmt::format("{}/releases/{}/{}", update_mirror(), channel_directory(channel), asset);
}

std::string manifest_url() { return asset_url("manifest.json"); }

bool has_mirror() {
  const std::string mirror = update_mirror();
  return !mirror.empty() && !mirror.ends_with(".example");
}

bool is_newer(const std::string& remote, const std::string& local) {
  // Vectors compare from the left, and a prefix is the smaller one: "1.7" as {1, 7} ranks below
  // "1.7.0" as {1, 7, 0, 3, 0}.
  return version_rank(remote) > version_rank(local);
}

Installation installation() {
  // For /opt/app/bin/program the prefix is /opt/app. Write access is asked of the folder, because
  // renaming a new file over an old one needs permission there and not on the file.
  Installation found{.executable = executable_path(),
                     .prefix = executable_path().parent_path().parent_path(),
                     .writable = ::access(executable_path().parent_path().c_str(), W_OK) == 0};
  const Path data = found.prefix / "share/qorvane";
  // A build tree links its data to the checkout; an installed copy holds its own.
  if (is_link(data)) {
    // The link is resolved first, so a link to /work/tree/data gives /work/tree as the source
    // root.
    const Path checkout = real_path(data).parent_path();
    found.binary = false;
    found.source_root = checkout;
    found.checkout = entry_exists(checkout / ".git");
  }
  return found;
}

void recover_interrupted_updates() {
  const Installation installed = installation();
  recover_interrupted_update(installed.prefix);
  // A source update keeps its journal in the checkout, not under the prefix, so both places are
  // looked at.
  if (!installed.binary && !installed.source_root.empty()) recover_interrupted_update(installed.source_root);
}

std::optional<std::string> check_update_available(Seconds timeout) {
  if (!has_mirror()) return std::nullopt;
  try {
    const net::HttpResponse response = net::fetch(
        {.url = manifest_url(), .timeout = timeout, .connect_timeout = timeout, .client = net::HttpClient::lean});
    // An error page could still parse as JSON, so the status is checked before the body.
    if (response.status >= 400) return std::nullopt;
    const Json manifest = Json::parse_or_null(response.body);
    std::string version = manifest["version"].text();
    if (!version.empty() && is_newer(version, std::string(foundation::VERSION))) return version;
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): no answer means no newer version
  }
  return std::nullopt;
}

Json fetch_manifest() {
  const net::HttpResponse response = net::fetch({.url = manifest_url(), .timeout = 30s});
  if (response.status >= 400) throw Error(fmt::format("HTTP Error {}: {}", response.status, manifest_url()));
  const Json manifest = Json::parse(response.body);
  if (!manifest.has("version") || !manifest.has("files")) {
    throw ValueError("manifest.json is missing required keys (version, files)");
  }
  if (!manifest["files"].is_object() || manifest["files"].empty()) throw ValueError("manifest.json has no files");
  // plan_changed_files skips an entry whose digest has the wrong length; refusing the manifest
  // here keeps such a file from being left out unnoticed.
  for (const auto& [path, entry] : manifest["files"].members()) {
    if (!entry["sha256"].is_string() || entry["sha256"].str().size() != 64) {
      throw ValueError(fmt::format("manifest entry '{}' is missing a valid sha256", path));
    }
  }
  return manifest;
}

bool is_safe_relative(std::string_view name) {
  if (name.empty() || contains(name, "\\") || name.starts_with("/")) return false;
  // "a//b" and "a/" are refused for their empty part, which is why unpack_bundle trims the
  // trailing slash of a folder entry first.
  return std::ranges::none_of(split(name, "/"),
                              [](const std::string& part) { return is_one_of(part, {"", ".", ".."}); });
}

std::vector<std::pair<std::string, std::string>> plan_changed_files(const Json& manifest, const Path& root) {
  std::vector<std::pair<std::string, std::string>> changed;
  for (const auto& [path, entry] : manifest["files"].members()) {
    const std::string digest = to_lower(entry["sha256"].text());
    if (!is_safe_relative(path) || digest.size() != 64) continue;
    // A file that is absent has no digest, which differs from any text, so new files are planned
    // as well. Local files that the manifest does not name are never looked at.
    if (sha256_file_hex(root / path) != digest) changed.emplace_back(path, digest);
  }
  return changed;
}

}  // namespace qorvane::extensions::update
