/*
 * Generates the starting files of a new extension. write_scaffold checks the name and the
 * directory before it creates anything, then passes the name and a trimmed summary to one builder
 * per file. The builders only return text, and they count on the name having been checked, because
 * they insert it as it is.
 */
#include "extensions/package/scaffold.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "extensions/manifest.hpp"
#include "extensions/package/manifest_rules.hpp"

namespace qorvane::extensions {
namespace {

/// "My-Tool_Kit" gives "mytool_k.". A prefix that the rules would refuse, as one of a name that begins
/// with a digit, is left out: the tools are then named after the extension.
std::optional<std::string> tool_prefix(const std::string& name) {
  // Hyphens go before the cut, so they use up none of the eight characters: "My-Tool_Kit" becomes
  // "MyTool_Kit", then "MyTool_K". "3d-view" gives "3dview.", which the rule for prefixes refuses.
  const std::string prefix = to_lower(replace_all(name, "-", "").substr(0, 8)) + ".";
  // Schema 1 with a valid name has no other required field, so a fault can only come from the
  // prefix.
  const Json probe = Json::object({{"schemaVersion", 1}, {"name", "x"}, {"toolPrefix", prefix}});
  return validate_manifest(probe).empty() ? std::optional(prefix) : std::nullopt;
}

std::string manifest_for(const std::string& name, const std::string& description) {
  // Schema 2 requires name, version and entrypoint, so these must stay filled in with values that
  // validate_manifest accepts.
  Json manifest = Json::object({{"schemaVersion", 2},
                                {"name", name},
                                {"version", "0.1.0"},
                                {"entrypoint", "main.py"},
                                {"description", description},
                                {"author", Json::object({{"name", "Your Name"}})},
                                {"license", "MIT"}});
  if (const auto prefix = tool_prefix(name)) manifest.set("toolPrefix", *prefix);
  return manifest_text(manifest) + "\n";
}

// Doubled braces in the template come out as single ones, and any brace added to the Python text
// must be doubled too. The description is dumped as JSON, which escapes quotes and line breaks in
// a way that Python also reads.
std::string entry_for(const std::string& name, const std::string& description) {
  // The description goes in as a string literal, so that no text can end the docstring.
  return fmt::format(R"PY("""{name}: a qorvane-cli extension."""

DESCRIPTION = {description}


def setup(ctx):
    """Called once when the extension loads. Register what it offers here:

    ctx.register_command("/{name}", handler, "What the command does")
        handler(words) or handler(words, raw_line); its return value is printed
    ctx.register_tool("search", handler, {{"description": "...", "parameters": {{...}}}})
        the model calls it with keyword arguments
    ctx.register_loop(handler)
        handler(command, context) may answer a shell command instead of running it
    ctx.backend.chat(message, system_prompt)
        one call to the model
    """


def teardown():
    """Called when the extension is unloaded."""
)PY",
                     fmt::arg("name", name), fmt::arg("description", Json(description).dump()));
}

std::string readme_for(const std::string& name, const std::string& description) {
  return fmt::format(
      "# {0}\n\n{1}\n\n## Development\n\nEdit `main.py` and `extension.json`, then install it locally:\n\n"
      "    /extensions install ./{0}\n",
      name, description);
}

}  // namespace

Path write_scaffold(const std::string& name, const Path& directory, const std::string& description) {
  if (!is_extension_name(name)) {
    throw ValueError(fmt::format("Invalid extension name: '{}'\n  Must match [A-Za-z0-9][A-Za-z0-9_-]{{0,63}}", name));
  }
  // An existing empty directory is accepted. This test comes before the first write, so a refusal
  // leaves the directory as it was.
  if (is_dir(directory) && !list_dir(directory).empty()) {
    throw ValueError("Directory is not empty: " + directory.native());
  }
  // A description of blanks only is trimmed to nothing and gets the default too.
  const std::string summary = or_default(trim(description), "A qorvane-cli extension.");
  make_dirs(directory);
  write_bytes(directory / "extension.json", manifest_for(name, summary));
  write_bytes(directory / "main.py", entry_for(name, summary));
  write_bytes(directory / "README.md", readme_for(name, summary));
  return directory;
}

}  // namespace qorvane::extensions
