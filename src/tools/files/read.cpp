/*
 * Delivers a file's text by pages or by a window of lines, and short facts instead for a binary
 * one. After the binary check, fs_read builds a FileRead, whose `plan` runs first, under the
 * state's lock: it chooses page or window, may decline lines still in view, and records the move.
 * `deliver` then reads outside the lock, taking pages from a cache where it can. Notices gathered
 * in both steps end up in the result's note.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/context_budget.hpp"
#include "tools/coordination/coordinator.hpp"
#include "tools/files/handlers.hpp"
#include "tools/pager/pager.hpp"
#include "tools/pager/window.hpp"

namespace qorvane::tools {
namespace {

using runtime::tool_error;

// Holds the ranges already declined once, so that asking again gets them served.
constexpr std::string_view refusals_key = "_read_visible_refusals";
/// From this many deliveries of one page on, the reader is told to stop.
constexpr int64_t repeat_stop = 6;
// A page is given at least this many bytes, however small the `max_bytes` of the call.
constexpr int64_t smallest_page_cap = 4000;
/// Room for the fields around a page, so that rendering the result never cuts it.
constexpr size_t result_margin_chars = 4000;
// Limits only the sentence in the refusal; its `visible_ranges` field lists them all.
constexpr size_t shown_ranges = 4;

// Half as much again, turning a budget in characters into a cap in bytes: 4000 gives 6000.
// Characters outside ASCII take more than one byte in UTF-8.
int64_t with_headroom(int64_t chars) { return chars + chars / 2; }

/// How much of a file's start tells text from binary.
constexpr size_t sniffed_bytes = 8192;

/// What the first bytes of a binary file say it is.
std::string_view binary_type(std::string_view head) {
  struct Signature {
    std::string_view magic;
    std::string_view type;
  };
  // Two entries give their length because they contain a NUL, at which a plain literal would end:
  // "\0asm" would become an empty prefix and match every file. The split literals keep a hex
  // escape from swallowing the next letter or digit, since "\x7fE" would be read as one escape.
  static constexpr Signature signatures[] = {
      {"\x89PNG\r\n\x1a\n", "PNG image"},
      {"\xff\xd8\xff", "JPEG image"},
      {"GIF8", "GIF image"},
      {"%PDF-", "PDF document"},
      {"PK\x03\x04", "zip archive"},
      {"\x1f\x8b", "gzip data"},
      {"BZh", "bzip2 data"},
      {"\xfd"
       "7zXZ",
       "xz data"},
      {"\x7f"
       "ELF",
       "ELF executable"},
      {std::string_view("SQLite format 3\0", 16), "SQLite database"},
      {std::string_view("\0asm", 4), "WebAssembly module"},
      {"OggS", "Ogg media"},
  };
  for (const Signature& signature : signatures) {
    if (head.starts_with(signature.magic)) return signature.type;
  }
  if (head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "WebP image";
  // Doubles as the sign that no signature matched. is_binary compares with this very word, so
  // changing it in one place would turn all text files into binary ones.
  return "data";
}

/// A NUL, or the signature of a binary format, tells a binary file. Text in another encoding than UTF-8 has neither,
/// and is read with what does not decode replaced.
bool is_binary(std::string_view head) {
  return head.find('\0') != std::string_view::npos || binary_type(head) != "data";
}

/// No value for a text file, or one that cannot be read here; the read then goes on and says why.
std::optional<ToolResult> binary_file_result(const std::string& path) {
  std::error_code error;
  // Missing paths and directories leave here without an error, so the ordinary read reports them.
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  const auto head = try_read_bytes(path, sniffed_bytes);
  if (!head || !is_binary(*head)) return std::nullopt;
  const auto size = static_cast<int64_t>(fs::file_size(path, error));
  // fs_read returns right after this result and never reaches `deliver`, so the read is noted
  // here.
  get_coord().note_read(path);
  return runtime::tool_ok(fmt::format("binary file, {} bytes, type {}", size, binary_type(*head)),
                          {{"path", path}, {"binary", true}, {"size", size}});
}

/// One call: `plan` settles what to deliver, under the agent state's lock, and `deliver` reads it.
class FileRead {
 public:
  FileRead(const Json& args, const ToolCtx& ctx) : args_(args), path_(resolve_path(args["path"].str(), ctx)) {
    window_.line_numbers = runtime::flag_arg(args, "line_numbers", true);
    // An absent or zero `max_bytes` falls back to the tool's own result budget plus headroom:
    // 20,000 characters allow 30,000 bytes.
    window_.max_bytes = args["max_bytes"].truthy()
                            ? args["max_bytes"].as_int()
                            : with_headroom(runtime::tool_result_chars("fs.read", ctx.state.get()));
  }

  /// A refusal leaves the cursor where it was.
  std::optional<ToolResult> plan(Json& state) {
    const int64_t page_chars = state["_ctx_page_chars"].as_int();
    const bool windowed = given("offset") || given("limit");
    if (!windowed && foundation::config_flag("paged_reads")) {
      PagedFile file = PagedFile::open(state, path_, page_chars);
      if (file.page_count() > 0) return plan_page(state, file);
    }
    if (windowed && given("page")) {
      notices_.emplace_back("page ignored: offset/limit is the targeted window and does not move the page cursor");
    }
    return plan_window(state, page_chars);
  }

  ToolResult deliver() {
    // The version is taken before the file is read. If the file changes in between, the body is
    // stored under the old fingerprint, and a later call, keyed by the new one, does not find it.
    // The window is part of the key, so another line range, byte cap or numbering is a separate
    // entry.
    const BodyKey key{path_, fingerprint(path_), window_};
    if (const auto body = paged() ? cached_body(key) : std::nullopt) {
      notices_.emplace_back("served from cache (file unchanged since that read)");
      return result_for(*body, key.fingerprint).set("cached_view", true);
    }

    const WindowBody body = read_body();
    if (body.lines_returned == 0 && body.total_lines && window_.lines.first > *body.total_lines) {
      return tool_error(fmt::format("offset {} is past end of file ({} lines)", window_.lines.first, *body.total_lines),
                        {{"path", path_}, {"total_lines", body.total_lines}});
    }
    if (paged()) cache_body(key, body);
    std::error_code error;
    if (body.lines_returned == 0 && fs::file_size(path_, error) == 0 && !error)
      notices_.emplace_back("the file is empty");
    ToolResult result = result_for(body, fingerprint(path_));
    // Noted only after a read that worked, and the answer says whether the file had changed since
    // this instance's previous one.
    if (get_coord().note_read(path_)) {
      result.set("external_change",
                 "file changed since this instance last read it — content may differ from what is in context; "
                 "re-read fully before editing");
    }
    return result;
  }

 private:
  bool given(std::string_view name) const { return !args_[name].is_null(); }
  // False until plan_page has set a page, so it means nothing before `plan` has run.
  bool paged() const { return page_ > 0; }

  std::optional<ToolResult> plan_window(Json& state, int64_t page_chars) {
    const int64_t first = runtime::int_arg(args_, "offset", 1, 1);
    const int64_t more_lines = args_["limit"].truthy() ? runtime::int_arg(args_, "limit", 1, 1) - 1 : INT64_MAX;
    // With no limit the plain sum would overflow, so the addend is capped and the last line
    // becomes INT64_MAX.
    window_.lines = {first, first + std::min(more_lines, INT64_MAX - first)};
    // Comes before note_window, which would otherwise record lines that were never delivered.
    if (auto refusal = decline_if_visible(state)) return refusal;
    notices_.push_back(walk_notice(path_, first, note_window(state, path_, window_.lines), page_chars));
    return std::nullopt;
  }

  std::optional<ToolResult> plan_page(Json& state, PagedFile& file) {
    page_ = file.resolve_page(args_["page"]);
    page_count_ = file.page_count();
    window_.lines = file.lines_of(page_);
    // A page must not be cut short by a small cap. With a `max_bytes` of 1000 and pages of 2000
    // characters, the candidates are 1000, 4000 and 3000, so 4000 holds; pages of 6000 characters
    // raise it to 9000.
    window_.max_bytes = std::max({window_.max_bytes, smallest_page_cap, with_headroom(file.page_chars())});
    if (auto refusal = decline_if_visible(state)) return refusal;
    // Only now, past the possible refusal, are the note, the pin and the delivery recorded.
    turn_page(file);
    return std::nullopt;
  }

  void turn_page(PagedFile& file) {
    if (file.repaged()) {
      notices_.emplace_back(
          "file changed since it was last read: pages recomputed, earlier page numbers and line references may have "
          "moved");
    }
    // Taken before the new page is noted as delivered, because a note sums up the page being left,
    // not the one being opened. 0 means that none was open.
    const int64_t previous = file.cursor();
    const std::string& note = args_["note"].str();
    if (!note.empty() && previous == 0) notices_.emplace_back("note ignored: no page was open to summarise");
    if (file.attach_note(previous, note)) notices_.push_back(fmt::format("note recorded on page {}", previous));
    // Tested for presence first: pin=false removes a pin, while leaving it out changes nothing.
    if (given("pin")) pin_page(file, args_["pin"].truthy());

    page_reads_ = file.note_page_delivered(page_);
    // The sixth delivery and later ones get this warning in place of the one about a dropped page.
    // Reading the same page again drops nothing, so below that count it adds no notice.
    if (page_reads_ >= repeat_stop) {
      notices_.push_back(
          fmt::format("this page has now been delivered {} times - the answer is not in re-reading it", page_reads_));
    } else if (previous > 0 && previous != page_) {
      notices_.push_back(fmt::format("page {} dropped from your context{}", previous,
                                     note.empty() ? " with no summary (pass note= next time to keep one)" : ""));
    }
  }

  void pin_page(PagedFile& file, bool pinned) {
    const auto dropped = file.set_pin(page_, pinned);
    if (pinned) notices_.push_back(fmt::format("page {} pinned", page_));
    // Pinning may push another page out of the budget, and the reader has to learn which one it
    // lost.
    if (dropped) notices_.push_back(fmt::format("pin budget is {}: page {} unpinned", max_pins, *dropped));
  }

  /// Declines lines that the model still sees, but only once: a model that insists is served.
  std::optional<ToolResult> decline_if_visible(Json& state) const {
    // Asking for a pin, switching the check off or having edited the file each let the read
    // through.
    if (args_["pin"].truthy() || !foundation::config_flag("read_block_visible") || is_edited(state, path_)) return {};
    const auto visible = visible_ranges(state, path_);
    // Every line asked for must be in view; a range that is only partly held is served whole.
    if (!covered(visible, window_.lines)) return {};
    const auto label = [](LineRange lines) { return fmt::format("{}-{}", lines.first, lines.last); };
    const std::string mark = path_ + ":" + label(window_.lines);
    // Erasing tells whether this same range was declined before. The first request for 1-200 is
    // declined and marked, the second clears the mark and is served, and a third would be declined
    // again. Another range of the same file has its own mark.
    if (state.slot(refusals_key).erase(mark)) return {};
    state.slot(refusals_key).set(mark, true);

    Strings held;
    for (size_t i = 0; i < std::min(visible.size(), shown_ranges); ++i) held.push_back(label(visible[i]));
    return tool_error(
        fmt::format("lines {} of {} are already in your context above (you hold {}); re-reading them returns the same "
                    "bytes. Use what you have, read a range you do not hold, or grep for what you are looking for.",
                    label(window_.lines), path_, join(held, ", ")),
        {{runtime::result_flag::advisory, true}, {"path", path_}, {"visible_ranges", ranges_to_json(visible)}});
  }

  WindowBody read_body() const try { return read_window(path_, window_); } catch (const OsError& error) {
    // Having seen that a peer deleted the file, the agent may write it again.
    if (error.code() == ENOENT) get_coord().note_read(path_);
    throw;
  }

  ToolResult result_for(const WindowBody& body, const Json& version) const {
    const int64_t first = window_.lines.first;
    ToolResult result = runtime::tool_ok(body.text, {{"path", path_},
                                                     {"offset", first},
                                                     {"lines_returned", body.lines_returned},
                                                     {"total_lines", body.total_lines},
                                                     {"truncated", body.truncated},
                                                     {"byte_truncated", body.byte_truncated}});
    if (paged()) {
      result.set("page", page_).set("pages", page_count_).set("page_reads", page_reads_);
      // Asks for room according to the body's real length: 6000 characters request 10,000.
      result.set(runtime::result_flag::budget_chars, char_count(body.text) + result_margin_chars);
    }
    if (const std::string note = join_present(notices_, "; "); !note.empty()) result.set("note", note);
    // First and last line, both included: 40 lines from 41 give [41, 80]. With none returned the
    // last is one below the first, which marks an empty range.
    const Json lines = Json::array({first, first - 1 + body.lines_returned});
    result.set(runtime::result_flag::read_ref,
               Json::object({{"path", path_}, {"page", page_}, {"lines", lines}, {"fp", version}}));
    return result;
  }

  // Held by reference, so the arguments must outlive this object, as they do within fs_read.
  const Json& args_;
  const std::string path_;
  Window window_;
  Strings notices_;
  int64_t page_ = 0;  ///< 0 for a window
  int64_t page_count_ = 0;
  int64_t page_reads_ = 0;
};

}  // namespace

ToolResult fs_read(const Json& args, ToolCtx& ctx) {
  if (args["path"].str().empty()) return runtime::missing_argument("path");
  // Looked at before any state is touched, so a binary file opens no page and moves no cursor.
  if (auto binary = binary_file_result(resolve_path(args["path"].str(), ctx))) return std::move(*binary);
  FileRead read(args, ctx);
  // A refusal ends the call before anything is read for delivery.
  if (auto refusal = ctx.state->update([&](Json& state) { return read.plan(state); })) return std::move(*refusal);
  return read.deliver();
}

}  // namespace qorvane::tools
