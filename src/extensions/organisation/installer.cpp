/*
 * Fetches signed releases from the organisation service and puts them on disk, and reports on or
 * removes the installed layer. Both installs begin alike: release_request asks for the release's
 * description, then download_package fetches the file and holds it against that description. The
 * extension is then read into memory, written to a staging folder, renamed into place, compared
 * with the copy in memory, approved and loaded, and a package found changed or failing to load is
 * undone. The gateway bundle is only extracted. Failures leave as Error with text for the user,
 * except a failed deletion, which uninstall_extension returns in its result.
 */
#include "extensions/organisation/installer.hpp"

#include "base/env.hpp"
#include "base/hash.hpp"
#include "base/scope.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "extensions/extension_runtime.hpp"
#include "extensions/folder_swap.hpp"
#include "extensions/manifest.hpp"
#include "extensions/package/held_package.hpp"
#include "extensions/package/manifest_rules.hpp"
#include "extensions/release/meter.hpp"
#include "extensions/release/settings.hpp"
#include "extensions/release/tarball.hpp"
#include "extensions/release/verify.hpp"
#include "extensions/setup_marks.hpp"
#include "foundation/paths.hpp"
#include "gateway/sign_in.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "safety/trust_store.hpp"

namespace qorvane::extensions::organisation {
namespace {

namespace trust = safety::trust;

// 500 MiB (500 × 1024 × 1024). It bounds the announced size, so a release that announces
// 524'288'001 bytes is refused before any transfer.
constexpr int64_t max_package_bytes = 524'288'000;
const std::string name(organisation_extension);

/// The sign-in's headers and cookies. They go to the build's own organisation service only: a base taken from
/// the environment gets the request without them.
struct Client {
  net::Fields headers{{"User-Agent", "qorvane-cli-enterprise-installer"}};
  net::Fields cookies;
};

// The session is required before the base is compared, so even a request to an overridden base,
// which carries nothing of the session, needs a sign-in.
Client signed_in_client() {
  const auto session = gateway::load_session();
  if (!session || !session->is_object()) throw Error("Sign in with /login before installing Enterprise CLI.");
  Client client;
  // Everything added to the client below this line is a credential. Fields set above it, like the
  // User-Agent, reach an overridden base too.
  if (enterprise_api() != built_enterprise_api()) return client;
  for (const auto& [key, value] : (*session)["headers"].members()) client.headers.emplace_back(key, value.text());
  for (const auto& [key, value] : (*session)["cookies"].members()) client.cookies.emplace_back(key, value.text());
  return client;
}

// Falls back to the whole text when it does not parse, so the message that uses it still names a
// place.
std::string host_of(const std::string& url) {
  const auto parsed = net::Url::parse(url);
  return parsed ? parsed->host : url;
}

// Turns the service's `code` into advice the user can act on. A code not listed here falls through
// to the service's own `error` text, and without that to the status, as in "Release request failed
// (503)".
std::string refusal_text(const Json& answer, int status) {
  const std::string code = answer["code"].text();
  if (code == "not_in_org") {
    return "You are not in an organisation yet.\n  · Have an admin send you an invite, then run:  /org join <token>\n"
           "  · Or open your own organisation at " +
           enterprise_api();
  }
  if (code == "admin_required") {
    return "The gateway bundle is for organisation owners and admins.\n  Ask an admin to deploy it, or to promote "
           "your account.";
  }
  if (code == "not_published") return "No Enterprise release has been published for this platform yet.";
  if (code == "wrong_host") {
    return fmt::format(
        "Enterprise releases are served only from {}.\n  Unset QORVANE_ENTERPRISE_API to use the default.",
        host_of(built_enterprise_api()));
  }
  if (code == "client_too_old") {
    return "This Qorvane CLI is too old for Qorvane Enterprise.\n  Enterprise now loads into the CLI instead of "
           "installing a separate\n  executable. Run:  /v update   then  /v enterprise";
  }
  return or_default(answer["error"].text(), fmt::format("Release request failed ({})", status));
}

Json release_request(const std::string& endpoint) {
  const Client client = signed_in_client();
  const net::HttpResponse response = net::fetch(
      {.url = enterprise_api() + endpoint, .headers = client.headers, .cookies = client.cookies, .timeout = 30s});
  Json answer = Json::parse_or_null(response.body);
  // A body that is no JSON object, such as a proxy's HTML page, is wrapped so that refusal_text
  // can show its first 300 characters. With a status below 400 the wrapped object is returned, and
  // download_package stops it because it has no `size_bytes`.
  if (!answer.is_object()) answer = Json::object({{"error", first_chars(response.body, 300)}});
  if (response.status >= 400) throw Error(refusal_text(answer, response.status));
  return answer;
}

/// The package, checked for size, origin, digest and signature.
std::string download_package(const Json& release, const Log& log) {
  const Json& size = release["size_bytes"];
  // The type is tested before as_int reads the value. Zero and negative sizes are refused here, so
  // the comparison with the received length below works on a positive number.
  if (!size.is_int() || size.as_int() < 1 || size.as_int() > max_package_bytes) {
    throw Error("Enterprise release manifest contains an invalid size.");
  }
  const std::string url = release["download_url"].text();
  if (url.empty()) throw Error("Enterprise release manifest has no download URL.");
  // The added slash makes the prefix end at the host or path boundary: without it a base B would
  // also accept B.other/file. The test has to come before the download, which may carry the
  // session's headers and cookies.
  if (!url.starts_with(enterprise_api() + "/")) {
    throw Error(fmt::format("Refusing a release download that points outside {}.", enterprise_api()));
  }
  log(fmt::format("[bold]Downloading enterprise release v{} ({})…[/]", release["version"].text(),
                  format_size(static_cast<double>(size.as_int()))));
  // The session is loaded afresh, so a sign-in that ended since the release request stops the
  // download with the same message.
  const Client client = signed_in_client();
  const std::string data = download(url, "enterprise release", 180s, client.headers, client.cookies);
  if (static_cast<int64_t>(data.size()) != size.as_int()) throw Error("Enterprise release download is incomplete.");
  // Digest and signature both cover the compressed bytes exactly as received, so `data` must reach
  // the unpacking unchanged. Nothing has been unpacked or written at this point.
  verify_sha256(data, release["sha256"].text(), "Enterprise release");
  const std::string key = base64_decode(release_public_key()).value_or("");
  verify_ed25519(data, release["signature"].text(), key, "Enterprise release");
  return data;
}

void remove_legacy_executable() {
  const Path bin = foundation::active_home() / "enterprise/bin";
  // The `rmdir` that follows deletes an empty directory only, so a `bin` that holds anything else
  // stays. Its result is ignored because no later step depends on it.
  remove_file(bin / "qorvane-enterprise");
  ::rmdir(bin.c_str());
}

/// Records the install in the package's manifest, before it is written.
void stamp(HeldEntry& manifest_file, const std::string& version) {
  best_effort("record the install in the manifest", [&] {
    // The entry's bytes are replaced in the last step, so an exception before it leaves the
    // manifest as the package brought it.
    Json manifest = Json::parse(manifest_file.bytes);
    // An existing record is extended, not replaced: its other fields stay, and so does an
    // `installedAt` it already has.
    Json install = manifest["install"].is_object() ? manifest["install"] : Json::object();
    install.set("trustedBy", "ed25519");
    install.set("source", "official");
    if (!version.empty() && !install.has("installedAt")) {
      install.set("installedAt", format_utc("%Y-%m-%dT%H:%M:%S+00:00"));
    }
    manifest.set("install", install);
    manifest_file.bytes = manifest_text(manifest);
  });
}

}  // namespace

Path extension_path() { return foundation::global_extensions_dir() / name; }
Path gateway_path() { return foundation::active_home() / "enterprise/gateway"; }
// The manifest decides, not the folder: a folder without `extension.json` counts as not installed
// here, though uninstall_extension still finds and deletes it.
bool is_installed() { return is_file(extension_path() / "extension.json"); }

std::string installed_version() {
  Json manifest;
  best_effort("read the installed manifest",
              [&] { manifest = Json::parse(read_bytes(extension_path() / "extension.json")); });
  return manifest["version"].text();
}

Installed install_extension(const Log& log, ExtensionRuntime* runtime, bool force) {
  const Json release = release_request("/api/org/download/cli?platform=extension");
  const std::string offered = release["version"].text();
  const std::string current = is_installed() ? installed_version() : "";
  // Offering 1.2.0 over an installed 1.3.0 is refused unless forced, while an equal version is
  // installed again. When either version is empty there is nothing to compare and the install goes
  // on. The test precedes the download, so a refusal costs no transfer.
  if (!force && !current.empty() && !offered.empty() && compare_extension_versions(offered, current) < 0) {
    throw Error(fmt::format(
        "Refusing to replace Qorvane Enterprise v{} with the older v{}.\n  A signature proves who published a "
        "package, not that it is the current one.\n  If this downgrade is intended, run:  /v enterprise --force",
        current, offered));
  }
  const std::string data = download_package(release, log);

  // What is written and approved is the verified package itself, read into memory: the folder it is written to is
  // the account's, which a process of the model's can change before and after its rename.
  HeldPackage package = read_tarball_package(data);
  HeldEntry* manifest = package.find("extension.json");
  if (!manifest || manifest->kind != HeldEntry::Kind::file)
    throw Error("Enterprise package is missing extension.json — refusing it.");
  // Must come before write_package, so that the folder and the copy in memory both hold the record
  // when approves_package compares them.
  stamp(*manifest, offered);
  const Path target = extension_path();
  // A sibling of the target, so the rename below stays within one parent directory.
  const Path staging = target.parent_path() / ".qorvane-org.incoming";
  // The install's lock covers the writing too, so that another process starting meanwhile leaves the half-written
  // folder alone.
  SoleFd lock = lock_install(target);
  const ScopeExit leftover([&] { remove_tree(staging); });
  // A run that was killed never reached its clean-up, so its leftovers go first and cannot mix
  // with this package's files.
  remove_tree(staging);
  write_package(package, staging);
  // Undone at the next start when this process stops before the new layer loaded.
  FolderSwap swap(target, std::move(lock));
  clear_setup_marks(target);
  rename_path(staging, target);
  remove_legacy_executable();
  // The folder's state is read once, after the rename. The same value is compared with the package
  // and then approved, so approval covers exactly the state that was compared.
  const trust::ExtensionStatus approved = trust_status(target);
  if (!approves_package(approved, package, target)) {
    swap.undo();
    throw Error("The Enterprise package changed after it was written; nothing was installed.");
  }
  trust::trust_extension(approved);
  if (runtime) {
    if (const Outcome loaded = runtime->load(name); !loaded) {
      // The order matters: what the failed load left behind is dropped first, then the earlier
      // folder returns, and only then is it loaded again. On a first install there is no earlier
      // copy to load.
      runtime->unload(name);
      swap.undo();
      if (swap.had_earlier()) runtime->load(name);
      throw Error("Enterprise package failed to load: " + loaded.message);
    }
  }
  // Reached only after approval and, with a runtime, a successful load. Anything new that can fail
  // belongs above it.
  swap.keep();
  log(fmt::format("[green]Qorvane Enterprise v{} enabled — try /org status[/]", offered));
  return {target, release};
}

Removal uninstall_extension(ExtensionRuntime* runtime) {
  if (runtime) runtime->unload(name);
  // Clears what the policy module's publish_policy_digest sets, so the digest of a removed layer's
  // policy does not outlive it in this process.
  env::unset("QORVANE_POLICY_DIGEST");
  // Read before the deletion, which would change the answer.
  Removal removal{.existed = is_dir(extension_path())};
  revoke_copy(extension_path());
  if (removal.existed && !remove_tree(extension_path())) {
    // Reported in the result and not thrown, so that the old executable below is still removed.
    removal.failure = fmt::format("Could not delete {}.", extension_path().native());
  }
  remove_legacy_executable();
  return removal;
}

// Shares the request and the download checks with the extension, but the bundle is meant for
// deployment: it is extracted straight into its folder and neither approved nor loaded into this
// process.
Installed install_gateway(const Log& log) {
  const Json release = release_request("/api/org/download/gateway");
  const std::string data = download_package(release, log);
  extract_tarball(data, gateway_path());
  log(fmt::format("[green]Enterprise gateway v{} extracted to {}[/]", release["version"].text(),
                  gateway_path().native()));
  return {gateway_path(), release};
}

}  // namespace qorvane::extensions::organisation
