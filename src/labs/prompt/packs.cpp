/*
 * Carries one prompt patch between users as a markdown pack. Exporting reads a stored candidate
 * and writes frontmatter, a rationale and the patch between a pair of tags; installing parses that
 * same shape from a local path or a URL and saves it as a new draft; publishing exports first and
 * then posts the patch to the gateway. The tags and the `kind` field tie the writer to the reader,
 * so a change to one side needs the same change on the other.
 */
#include "labs/prompt/packs.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "gateway/profiles.hpp"
#include "labs/prompt/candidates.hpp"
#include "labs/prompt/optimizer.hpp"
#include "labs/prompt/store.hpp"
#include "net/http.hpp"
#include "safety/secret_guard.hpp"

namespace qorvane::labs::prompt_opt {
namespace {

constexpr std::string_view open_tag = "<prompt_opt_patch>";
constexpr std::string_view close_tag = "</prompt_opt_patch>";

// Falls through user name and email to "unknown", so a missing or unparsable session file does not
// stop an export. The value is put on one line because it becomes a single frontmatter field.
std::string author() {
  const Json session =
      Json::parse_or_null(read_text(foundation::account_path(foundation::AccountPath::session_file)).value_or(""));
  return one_line(or_default(session["userName"].text(), or_default(session["userEmail"].text(), "unknown")));
}

/// The candidate's body without its patch section.
std::string rationale_of(const std::string& body) {
  // A body of "Why", the patch heading, a tagged block and then "Notes" gives "Why\nNotes".
  // Without a closing tag everything from the heading on is dropped; without the heading the whole
  // body counts as rationale.
  const size_t heading = body.find("## Patch");
  if (heading == std::string::npos) return trim(body);
  const size_t close = body.find(close_tag, heading);
  const size_t end = close == std::string::npos ? body.size() : close + close_tag.size();
  return trim(trim_right(body.substr(0, heading)) + "\n" + trim_left(body.substr(end)));
}

// A failed download and an unreadable file both surface as ValueError, the type that
// `install_pack` catches around this call.
std::string fetch_source(const std::string& source) {
  if (source.starts_with("http://") || source.starts_with("https://")) {
    try {
      const net::HttpResponse response = net::fetch({.url = source, .timeout = Seconds(15)});
      // Caught by the handler just below, so a 404 reaches the user as "Failed to fetch URL: HTTP
      // 404".
      if (response.status < 200 || response.status >= 300) throw ValueError(fmt::format("HTTP {}", response.status));
      return decode_lossy(response.body);
    } catch (const std::exception& error) {
      throw ValueError(fmt::format("Failed to fetch URL: {}", error.what()));
    }
  }
  const auto text = read_text(expand_user(source));
  if (!text) throw ValueError(fmt::format("Failed to read file: cannot read {}", source));
  return *text;
}

}  // namespace

Outcome export_pack(std::string_view candidate_id, const Path& output) {
  const Json candidate = read_candidate(candidate_id);
  // An empty id makes `read_candidate` return the current optimisation's candidate, so the id is
  // tested too: an export has to name what it exports.
  if (candidate.is_null() || candidate_id.empty()) {
    return Outcome::failure(fmt::format("Candidate {} not found.", candidate_id));
  }
  const std::string name = "prompt-pack-" + candidate["id"].str();
  const Path path = output.empty() ? foundation::account_path(foundation::AccountPath::prompts_dir) / (name + ".md")
                                   : absolute_path(expand_user(output.string()));
  const std::string text = fmt::format(
      "---\nkind: qorvane-prompt-pack\nversion: 1\nname: {}\ndescription: Prompt optimization patch — see body.\n"
      "author: {}\ncreated: {}\nbase_template: additive\n---\n\n# {}\n\n## Rationale\n{}\n\n## Patch\n{}\n{}\n{}\n",
      name, author(), prompt_lab::now_iso(), name, rationale_of(candidate["body"].text()), open_tag,
      trim(candidate["patch"].text()), close_tag);
  try {
    // The parent is created first because `output` may name a directory that does not exist yet. A
    // failure of either step becomes the returned message.
    make_dirs(path.parent_path());
    write_atomic(path, text);
  } catch (const std::exception& error) {
    return Outcome::failure(error.what());
  }
  return Outcome::success(path.string());
}

Installed install_pack(const std::string& source) {
  std::string text;
  try {
    text = fetch_source(source);
  } catch (const ValueError& error) {
    return {Outcome::failure(error.what()), ""};
  }
  if (!text.starts_with("---")) return {Outcome::failure("Invalid pack: missing frontmatter."), ""};
  // At most two cuts are made: the text before the first marker, the metadata, and the rest. A
  // later "---" therefore stays in the body, and fewer than three pieces means the frontmatter was
  // not closed.
  const Strings pieces = split(text, "---", 2);
  if (pieces.size() < 3) return {Outcome::failure("Invalid pack: malformed frontmatter."), ""};
  Json meta = Json::object();
  for (const std::string& line : split_lines(pieces[1])) {
    if (!contains(line, ":")) continue;
    const auto [key, value] = split_once(line, ":");
    meta.set(trim(key), trim(value));
  }
  if (meta["kind"].text() != "qorvane-prompt-pack") {
    return {Outcome::failure(
                fmt::format("Invalid pack: kind must be 'qorvane-prompt-pack', got '{}'.", meta["kind"].text())),
            ""};
  }
  const std::string& body = pieces[2];
  Strings blocks;
  // The search resumes after each closing tag, so two separate pairs give two blocks and are
  // refused below. An opening tag inside a pair stays in that block's text, where the nested check
  // finds it. An opening tag without a close ends the scan and adds no block.
  for (size_t at = body.find(open_tag); at != std::string::npos; at = body.find(open_tag, at)) {
    const size_t end = body.find(close_tag, at + open_tag.size());
    if (end == std::string::npos) break;
    blocks.push_back(body.substr(at + open_tag.size(), end - at - open_tag.size()));
    at = end + close_tag.size();
  }
  if (blocks.empty()) return {Outcome::failure("Invalid pack: no <prompt_opt_patch> block found."), ""};
  if (blocks.size() > 1) return {Outcome::failure("Invalid pack: expected exactly one prompt patch block."), ""};
  const std::string patch = trim(blocks[0]);
  // The markers are matched without their final ">", so an opening tag with attributes is caught
  // as well. A marker inside the patch would make the block's limits ambiguous once it is wrapped
  // again below.
  if (contains_any(patch, {"<prompt_opt_patch", "</prompt_opt_patch"})) {
    return {Outcome::failure("Invalid pack: nested prompt patch markers are not allowed."), ""};
  }
  if (patch.empty()) return {Outcome::failure("Invalid pack: prompt patch is empty."), ""};

  make_dirs(candidates_dir());
  const std::string id = new_id();
  const std::string pack_name = one_line(meta["name"].text());
  // The base hash comes from this project's `cli.prop` at install time, since that is the file the
  // candidate would change here. A missing file is hashed as empty text.
  const std::string live = read_text(foundation::project_file(foundation::cwd_cli_prop)).value_or("");
  write_atomic(candidate_file(id),
               fmt::format("---\nid: {}\ncreated: {}\nstatus: draft\nfeedback: \"installed-pack:{}\"\nbase_prop_sha: "
                           "{}\n---\n\n# Imported Pack: {}\n\n## Source\n{}\n\n## Author\n{}\n\n## Patch\n{}\n{}\n{}\n",
                           id, prompt_lab::now_iso(), or_default(pack_name, "unknown"), short_hash(live),
                           or_default(pack_name, id), one_line(source),
                           or_default(one_line(meta["author"].text()), "unknown"), open_tag, patch, close_tag));
  return {Outcome::success(fmt::format("Pack installed as candidate {}. Run /prompt apply {} to activate.", id, id)),
          id};
}

// Exporting comes first, so that `exported.message` holds the local path that the later refusal
// and error messages point to.
Outcome publish_pack(std::string_view candidate_id, const Json& session) {
  const Json candidate = read_candidate(candidate_id);
  if (candidate.is_null() || candidate_id.empty()) {
    return Outcome::failure(fmt::format("Candidate {} not found.", candidate_id));
  }
  const std::string id = candidate["id"].str();
  const Outcome exported = export_pack(id);
  if (!exported) return Outcome::failure("Failed to export pack: " + exported.message);
  try {
    const gateway::BackendProfile profile = gateway::get_backend_profile();
    // The session's user name is used as author only when the profile sends credentials of this
    // service; otherwise the pack is posted as "unknown".
    const bool signed_in = session.is_object() && profile.sends_qorvane_credentials();
    const Json body =
        Json::object({{"candidate_id", id},
                      {"name", "prompt-pack-" + id},
                      {"patch", candidate["patch"].text()},
                      {"rationale", first_chars(candidate["body"].text(), 500)},
                      {"author", signed_in ? or_default(session["userName"].text(), "unknown") : "unknown"}});
    // What is published leaves the machine for anyone to read: the check that guards a typed message holds here.
    if (const std::string refusal = safety::input_error(body["patch"].text() + "\n" + body["rationale"].text());
        !refusal.empty()) {
      return Outcome::failure(
          fmt::format("{} The pack was not published; it is saved locally at {}.", refusal, exported.message));
    }
    net::HttpRequest request = gateway::gateway_request(profile, session, "/api/prompts/publish", body);
    request.timeout = Seconds(15);
    const net::HttpResponse response = net::fetch(request);
    if (response.status != 200 && response.status != 201) {
      return Outcome::failure(fmt::format("Backend returned status {}.", response.status));
    }
    // A body that does not parse, or parses to something other than an object, takes the same path
    // as a network error: the handler below reports it together with the local copy.
    const Json reply = Json::parse(response.body);
    if (!reply.is_object()) throw ValueError("the reply is not a JSON object");
    // `url` is preferred over `shareUrl`. A reply with neither still counts as published and is
    // identified by its own id or, failing that, the candidate's.
    if (const std::string url = or_default(reply["url"].text(), reply["shareUrl"].text()); !url.empty()) {
      return Outcome::success("Published. Share URL: " + url);
    }
    return Outcome::success(fmt::format("Published (id: {}).", or_default(reply["id"].text(), id)));
  } catch (const std::exception& error) {
    return Outcome::failure(fmt::format(
        "Backend publish failed ({}). Pack saved locally at {}. Share it via git/gist, or ask the backend admin to "
        "enable /api/prompts/publish.",
        error.what(), exported.message));
  }
}

}  // namespace qorvane::labs::prompt_opt
