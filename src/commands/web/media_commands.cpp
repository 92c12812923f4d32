// /img and /video: the user's way to the image and video tools.

#include "base/text.hpp"
#include "commands/families.hpp"
#include "commands/help.hpp"
#include "commands/registry.hpp"
#include "commands/replies.hpp"
#include "commands/web/tool_calls.hpp"
#include "foundation/paths.hpp"
#include "tui/console.hpp"

namespace qorvane::commands {
namespace {

using tui::console;

// Entries need the dot and lower case, because has_suffix lowers the file's extension before it
// compares: "IMG.JPG" is looked up as ".jpg".
const Strings image_suffixes = {".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp", ".tif", ".tiff"};
const Strings video_suffixes = {".mp4", ".mkv", ".mov", ".webm", ".avi", ".m4v", ".mpg", ".mpeg"};

bool has_suffix(const Path& path, const Strings& suffixes) {
  return has_item(suffixes, to_lower(path.extension().native()));
}

/// The words of the line as the shell would split them, so that a quoted path may hold blanks; a question with
/// an unbalanced quote (an apostrophe) has already fallen back to a split at white space.
const Strings& words_of(const Invocation& call) { return call.args; }

void list_files(const Path& directory, const Strings& suffixes, std::string_view heading, size_t most = 30) {
  std::vector<Path> found;
  for (const Path& entry : list_dir(directory)) {
    // The second test leaves out a directory that happens to be called "shots.png"; it comes last
    // because it has to ask the file system.
    if (has_suffix(entry, suffixes) && std::filesystem::is_regular_file(entry)) found.push_back(entry);
  }
  // With nothing found, the heading is left out too.
  if (found.empty()) return;
  console().print_format("[bold]{}[/]", heading);
  for (size_t i = 0; i < std::min(most, found.size()); ++i) console().print_text("  " + found[i].native());
}

void list_images() {
  list_files(current_dir(), image_suffixes, "Images here");
  std::vector<Path> shots = list_dir(foundation::active_home() / "screenshots");
  std::ranges::reverse(shots);  // named by time: the newest first
  // Cut after the reversal, so the ten newest remain. The size test matters: resize would fill a
  // shorter list up with empty paths.
  if (shots.size() > 10) shots.resize(10);
  if (!shots.empty()) {
    console().print("[bold]Recent browser screenshots[/]");
    for (const Path& shot : shots) console().print_text("  " + shot.native());
  }
  console().print("[dim]/img <path> [question] asks about one; /img text <path> transcribes it.[/]");
}

/// "1:00-2:30" as start and end; no value for a word that is no range.
std::optional<std::pair<std::string, std::string>> range_word(const std::string& word) {
  const auto [start, end] = split_once(word, "-");
  // Either end may be open: "-2:30" has no start and "90-" no end, but a lone "-" is no range. The
  // test for a dash keeps a plain "90" from passing as a range without an end.
  if (!contains(word, "-") || (start.empty() && end.empty())) return std::nullopt;
  // Limits both halves to digits, colons and dots, so a hyphenated word of a question, such as
  // "slow-motion", is not taken for a range. The cast is needed because isdigit is undefined for
  // negative values, which bytes beyond ASCII can have.
  const auto is_time = [](const std::string& text) {
    return text.empty() ||
           std::ranges::all_of(text, [](char c) { return std::isdigit((unsigned char)c) || c == ':' || c == '.'; });
  };
  if (!is_time(start) || !is_time(end)) return std::nullopt;
  return std::pair{start, end};
}

void cmd_img(Invocation& call) {
  const Strings words = words_of(call);
  // Lowered for the comparison alone; the path below is taken from words[0] as typed, since file
  // names can be case-sensitive. An image called "text" has to be given as "./text", or it is read
  // as the subcommand.
  const std::string action = words.empty() ? "list" : to_lower(words[0]);
  if (action == "list") return list_images();
  if (action == "help") return show_help("/img");
  unless_cancelled("Cancelled.", [&] {
    if (action == "text" || action == "--text") {
      if (words.size() < 2) throw SlashCommandUsageError("Usage: /img text <path>");
      return print_tool_result(
          call_tool_for_user("image.to_text", Json::object({{"path", words[1]}}), "Reading " + words[1]));
    }
    Json args = Json::object({{"path", words[0]}});
    // The question is put together again with single blanks, so it needs no quotes on the command
    // line.
    if (words.size() > 1) args.set("question", join(Strings(words.begin() + 1, words.end()), " "));
    print_tool_result(call_tool_for_user("image.describe", args, "Looking at " + words[0]));
  });
}

void cmd_video(Invocation& call) {
  const Strings words = words_of(call);
  const std::string action = words.empty() ? "list" : to_lower(words[0]);
  if (action == "list") {
    list_files(current_dir(), video_suffixes, "Videos here");
    return console().print("[dim]/video <path> [start-end] [question] asks about one.[/]");
  }
  if (action == "help") return show_help("/video");
  const bool named = is_one_of(action, {"index", "text", "frames"});
  // Index of the next unread word. "/video index clip.mp4 1:00-2:30" starts at 1, takes the path
  // and then the range, and ends at 3. "/video clip.mp4 1:00-2:30 who speaks?" starts at 0, and
  // from 2 on the words form the question.
  size_t at = named ? 1 : 0;
  // Can only happen after index, text or frames: an empty line has already become "list", so
  // without one of those words there is a word to use as the path.
  if (at >= words.size()) throw SlashCommandUsageError(fmt::format("Usage: /video {} <path> [start-end]", action));
  Json args = Json::object({{"path", words[at++]}});
  if (at < words.size()) {
    // A word that is no range is not consumed, so it becomes the first word of the question.
    if (const auto range = range_word(words[at])) {
      args.set("start", range->first).set("end", range->second);
      ++at;
    }
  }
  if (!named && at < words.size()) args.set("question", join(Strings(words.begin() + long(at), words.end()), " "));
  // The subcommand's word is the tool's name except for "text", which maps to "video.to_text";
  // without a subcommand the tool is "video.describe".
  const std::string tool = named ? "video." + (action == "text" ? std::string("to_text") : action) : "video.describe";
  unless_cancelled("Cancelled.",
                   [&] { print_tool_result(call_tool_for_user(tool, args, "Reading " + args["path"].str())); });
}

}  // namespace

void register_media_commands() {
  // PDF files are offered for transcribing only, so the suffix is added to a copy and the shared
  // list, which also filters the listing of images, stays as it is.
  register_command("/img", {cmd_img, {{"", path_candidates(image_suffixes)}, {"text", path_candidates([] {
                                                                                Strings with_pdf = image_suffixes;
                                                                                with_pdf.push_back(".pdf");
                                                                                return with_pdf;
                                                                              }())}}});
  register_command(
      "/video",
      {cmd_video, {{"", path_candidates(video_suffixes)}, {"index|text|frames", path_candidates(video_suffixes)}}});
}

}  // namespace qorvane::commands
