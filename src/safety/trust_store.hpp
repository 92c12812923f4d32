#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"

/// The user's approvals of executable customisation, as hashes of its content in `trust.json`.
///
/// A status carries the very bytes that it hashed: run those, never the file. Approving takes the
/// status that the user was shown, so a file that changed meanwhile stays unapproved.
/// Questions never throw for a file; changes throw OsError.
namespace qorvane::safety::trust {

/// SHA-256 by file name, or by real path.
using Hashes = std::map<std::string, std::string>;

struct ProjectStatus {
  bool trusted = false;
  std::string reason;
  Path realpath;
  bool hashed = false;  ///< false when a file could not be hashed, as `reason` says
  Hashes hashes;        ///< of those of `commands.py` and `loop.py` that exist
};
/// An empty directory is the working one.
ProjectStatus project_status(const Path& project_dir = {});
/// Throws ValueError with the reason when the status is not `hashed`.
void trust_project(const ProjectStatus& shown);
/// True when there was an approval.
bool revoke_project(const Path& project_dir = {});

struct Execution {
  bool allowed = false;
  std::string reason;
  std::string source;  ///< the approved content; empty unless allowed
};
/// Whether one of a project's executable files may run.
Execution is_execution_allowed(const Path& path);
struct GeneratedFile {
  Path path;
  std::string content;  ///< what the program itself wrote there
};
/// Lets each file run while it holds exactly what the program itself wrote there, under one hold of the store.
/// Never throws.
void record_generated_files(const std::vector<GeneratedFile>& files);
/// Approves that one file as it is now and returns its hash. Throws ValueError for a link or a non-file.
std::string trust_executable_file(const Path& path, std::string_view source = "user");
/// Approves `content` for that file, as the program itself has just written or checked it: a file that holds
/// anything else by now, however soon after, stays unapproved. Returns its hash; throws as `trust_executable_file`.
std::string trust_file_content(const Path& path, std::string_view content, std::string_view source);

struct ExtensionStatus {
  std::string key;  ///< "<kind>:<name>"
  bool trusted = false;
  std::string reason;
  Path realpath;
  std::string sha256;  ///< empty when the entry file could not be hashed
  Hashes related;
  std::string source;                                  ///< the entry file's content
  std::map<std::string, std::string> related_sources;  ///< by real path
};
/// The kinds in use are "hooks", "skill", "mcp" and "runtime". Installed extensions ("runtime") are approved
/// copy by copy, so that one name can serve many projects: their record's key names the copy's entry file.
/// A record under the bare name, as earlier versions wrote it, still holds for the copy whose path it names.
ExtensionStatus extension_status(std::string_view kind, std::string_view name, const Path& entrypoint,
                                 const std::vector<Path>& related_paths = {});
/// Returns the status, now trusted. Throws ValueError with the reason when it has no hash.
ExtensionStatus trust_extension(ExtensionStatus shown);
/// For a kind approved copy by copy, `entrypoint` names the copy, and only its approval goes.
bool revoke_extension(std::string_view kind, std::string_view name, const Path& entrypoint = {});
/// The approval on record, null when there is none; `restore_extension` puts it back as it was, null
/// removing it. For an installer that must undo what it approved. `entrypoint` as for `revoke_extension`.
Json extension_approval(std::string_view kind, std::string_view name, const Path& entrypoint = {});
void restore_extension(std::string_view kind, std::string_view name, const Json& approval, const Path& entrypoint = {});

/// Changes with every approval or revocation made by this process: part of the key of a loader's cache.
uint64_t generation();

}  // namespace qorvane::safety::trust
