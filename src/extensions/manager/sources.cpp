// Where packages come from: a directory, an archive, an address, and the two registries.

#include "base/hash.hpp"
#include "base/regex.hpp"
#include "extensions/manager/manager.hpp"
#include "extensions/package/archives.hpp"
#include "extensions/package/downloads.hpp"
#include "net/url.hpp"
#include "tui/deliberate_keys.hpp"
#include "tui/markup.hpp"

namespace qorvane::extensions {
namespace {

// The whole identifier must match. Group 1 is the author (3 to 40 characters) and group 2 the slug
// (2 to 64); neither may start or end with a hyphen, so "@some-author/x" fails on its
// one-character slug. No markup character can pass, which is why `from_community` prints the
// identifier unescaped.
const Regex& community_id_rule() {
  static const Regex rule(R"(@([a-z0-9][a-z0-9-]{1,38}[a-z0-9])/([a-z0-9][a-z0-9-]{0,62}[a-z0-9]))");
  return rule;
}

// Accepts lower-case digits only, so callers lower the registry's text before asking.
bool is_digest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Gives null when the manifest is missing, is not a plain file or does not parse. The identity
// checks then fail on the name instead of on a parse error.
Json package_manifest(const HeldPackage& package) {
  const HeldEntry* file = package.find("extension.json");
  return file && file->kind == HeldEntry::Kind::file ? Json::try_parse(file->bytes).value_or(Json()) : Json();
}

}  // namespace

InstallResult ExtensionManager::from_directory(const std::string& source, const StagedInstall& how) {
  const Path directory = absolute_path(expand_user(source));
  if (!is_dir(directory)) return {.message = "Not a directory: " + source};
  StagedInstall staged = how;
  // `how` is shared and const, so the label goes on a copy; the caller's choice of `trusted_by`,
  // `global` and `force` carries over.
  staged.source_label = "local:" + directory.native();
  return install_staged(directory, staged);
}

InstallResult ExtensionManager::unpack_and_install(std::string_view data, const StagedInstall& how,
                                                   const std::function<void(const HeldPackage&)>& check) {
  // What is checked, reviewed (which can take a minute) and installed is the archive's content itself.
  HeldPackage package = read_package_archive(data);
  const HeldEntry* manifest = package.find("extension.json");
  if (!manifest || manifest->kind != HeldEntry::Kind::file)
    return {.message = "No extension.json found in the package."};
  // Runs before `install_package`, so a check that throws ends the install while nothing on disk
  // has changed.
  if (check) check(package);
  return install_package(std::move(package), how);
}

InstallResult ExtensionManager::from_archive(const std::string& source, const StagedInstall& how) {
  const Path archive = absolute_path(expand_user(source));
  if (!is_file(archive)) return {.message = "Not a file: " + source};
  StagedInstall staged = how;
  staged.source_label = "archive:" + archive.native();
  return unpack_and_install(read_bytes(archive), staged);
}

InstallResult ExtensionManager::from_url(const std::string& url, const StagedInstall& how) {
  print(fmt::format("[dim]Downloading {}…[/]", tui::escape(shown_address(url))));
  StagedInstall staged = how;
  // The label ends up in the installed manifest, so it takes the same `shown_address` form as the
  // printed line; only the download gets the address as given.
  staged.source_label = "url:" + shown_address(url);
  return unpack_and_install(download_archive(url), staged);
}

// Order matters here: the hash is matched before the archive is unpacked, and review and consent
// happen inside the check, before anything is installed. Early problems return a message, while
// those found inside the check are thrown through `unpack_and_install` to the caller.
InstallResult ExtensionManager::from_community(const std::string& identifier, const StagedInstall& how) {
  const auto id = community_id_rule().full_match(identifier);
  if (!id) return {.message = "Community extension IDs must use @author/slug."};
  // Tested before the first request, since without a scanner the install could not finish.
  if (!scanner_) return {.message = "AI source review is unavailable; community installation was stopped."};
  const std::string slug = id->str(2);
  const std::string entry_url = fmt::format("{}/api/extensions/community/{}/{}", community_registry_origin(),
                                            net::percent_encode(id->view(1)), net::percent_encode(slug));
  print(fmt::format("[dim]Looking up {} in the community registry…[/]", identifier));
  const Json entry = request_json("GET", entry_url, 30s);
  const std::string version = entry["version"].text();
  const Json download = request_json("POST", entry_url + "/download", 30s);
  // The hash in the download answer wins, with the entry's as fallback. When both are missing the
  // text is empty and `is_digest` refuses it.
  const std::string digest = to_lower(or_default(download["sha256"].text(), entry["sha256"].text()));
  if (!is_digest(digest)) return {.message = "Community registry returned an invalid artifact hash."};

  print(fmt::format("[dim]Downloading {} v{}…[/]", identifier, tui::escape(version)));
  const std::string data = download_archive(download["downloadUrl"].text());
  if (sha256_hex(data) != digest) return {.message = "Downloaded extension does not match the published SHA-256."};

  bool accepted = false;
  StagedInstall staged = how;
  // Any value but "user-confirm" makes `install_package` skip its own question, so the check below
  // has to obtain the consent itself.
  staged.trusted_by = community_reviewed;
  staged.source_label = fmt::format("community:{}@{}", identifier, version);
  InstallResult result = unpack_and_install(data, staged, [&](const HeldPackage& package) {
    const Json manifest = package_manifest(package);
    // For "@some-author/clock" the manifest must be named "clock", and its version must equal the
    // registry's as text, so "1.2" does not match "1.2.0".
    if (manifest["name"] != slug || manifest["version"].text() != version) {
      throw ValueError("Downloaded package identity does not match the registry.");
    }
    print(fmt::format("[dim]AI is reviewing {} for risky code… this can take a minute[/]", identifier));
    const Json review = scanner_(package);
    const std::string risk = to_lower(review["risk"].text());
    // The branches below single out only "critical" and "high"; without this test an unknown or
    // empty risk would fall through to the plain yes or no.
    if (!is_one_of(risk, {"low", "medium", "high", "critical"})) {
      throw ValueError("AI source review returned an invalid risk level.");
    }
    show_review(identifier, version, digest, review);
    // Thrown after the review is shown, so the user sees the findings behind the refusal.
    if (risk == "critical") throw ValueError("Critical-risk community extensions cannot be installed.");
    if (risk == "high") {
      // End of input or an interrupt gives no value, which becomes an empty text and so never
      // equals the identifier. The comparison is exact apart from surrounding blanks.
      const std::string typed = trim(ask("Type " + identifier + " to install this high-risk extension: ").value_or(""));
      accepted = typed == identifier;
      // Any other line is no answer: it stays the person's, unsent.
      if (!accepted) tui::keep_typed(typed);
    } else {
      accepted = confirm(fmt::format("Install and trust {}?", identifier));
    }
    if (!accepted) throw ValueError("Installation cancelled.");
  });
  return result;
}

void ExtensionManager::show_review(const std::string& identifier, const std::string& version, const std::string& digest,
                                   const Json& review) const {
  print("[bold yellow]COMMUNITY EXTENSION — NOT REVIEWED BY QORVANE[/]");
  print("");
  print(fmt::format("  [bold]Extension:[/] {} v{}", identifier, tui::escape(version)));
  print(fmt::format("  [bold]Artifact:[/]  {}", digest.substr(0, 16)));
  // Printed unescaped because the caller has already limited the risk to four known words.
  print(fmt::format("  [bold]Risk:[/]      {}", to_upper(review["risk"].text())));
  print(fmt::format("  [bold]Review:[/]    {}", tui::escape(review["summary"].text())));
  print("");
  print("[yellow]  This extension executes Python code with your user permissions.[/]");
  print("[yellow]  AI-assisted analysis cannot guarantee that the code is safe.[/]");
  size_t shown = 0;
  for (const Json& finding : review["findings"].items()) {
    // The count rises before the test, so twelve findings are printed and the thirteenth ends the
    // loop.
    if (++shown > 12) break;
    // Escaping covers the finished line, since severity, file and description all come from the
    // review and could hold markup.
    print(tui::escape(fmt::format("  {} {}:{} — {}", to_upper(or_default(finding["severity"].text(), "medium")),
                                  or_default(finding["file"].text(), "unknown"), finding["line"].as_int(1),
                                  finding["description"].text())));
  }
}

InstallResult ExtensionManager::from_official(const std::string& identifier, const StagedInstall& how) {
  // A bare name gets the official prefix: "clock" becomes "qorvane/clock", while a text with a
  // slash is looked up as it stands.
  const std::string id = contains(identifier, "/") ? identifier : "qorvane/" + identifier;
  const Json registry = request_json("GET", official_registry_url(), 30s);
  const Json* entry = nullptr;
  for (const Json& each : registry["extensions"].items()) {
    // The first entry with this id wins. `entry` points into `registry`, which must therefore stay
    // alive and unchanged while it is used.
    if (each["id"] == id) entry = &each;
    if (entry) break;
  }
  if (!entry) {
    return {.message = fmt::format(
                "No official extension named '{}' was found. Community extensions must use @author/slug.", id)};
  }
  const std::string url = (*entry)["url"].text();
  const std::string digest = to_lower((*entry)["sha256"].text());
  if (!url.starts_with("https://") || !is_digest(digest))
    return {.message = "Official extension registry entry is invalid."};
  const std::string data = download_archive(url, true);
  if (sha256_hex(data) != digest) return {.message = "Official extension does not match the registry SHA-256."};
  StagedInstall staged = how;
  staged.source_label = fmt::format("official:{}@{}", id, (*entry)["version"].text());
  // `trusted_by` is left as the caller set it, so with "user-confirm" `install_package` still
  // asks. The check compares only the part after the first slash: "qorvane/clock" needs a manifest
  // named "clock".
  return unpack_and_install(data, staged, [&](const HeldPackage& package) {
    if (package_manifest(package)["name"] != split_once(id, "/").second) {
      throw ValueError("Official package identity does not match the registry.");
    }
  });
}

}  // namespace qorvane::extensions
