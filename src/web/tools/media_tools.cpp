/*
 * Turns tool calls from the model into gateway requests for images, speech and video, and the
 * answers into tool results. Tools that send a local file pass its path through the upload policy
 * before reading it, then embed the bytes in the JSON request as a data URL. Image and generation
 * tools run inside a wrapper that turns media failures into error results, while the video tools
 * share a template that also handles interrupts and other exceptions. The video runners build on
 * the same steps: resolve a time range, cut keyframes or extract audio, then ask a service. The
 * whole-video index is cached on disk, so a repeated request is answered without the gateway.
 */
#include <cxxabi.h>

#include "base/text.hpp"
#include "net/url.hpp"
#include "runtime/tool_registry.hpp"
#include "terminal/tools/common.hpp"
#include "tools/files/gate.hpp"
#include "web/media/gateway_services.hpp"
#include "web/media/video.hpp"
#include "web/tools/families.hpp"

namespace qorvane::web {
namespace {

using runtime::int_arg;
using runtime::text_arg;
using runtime::tool_error;
using runtime::tool_ok;
using runtime::ToolCtx;
using runtime::ToolResult;

// 25 << 20 is 26,214,400 bytes. read_media applies it to one file at a time, not to a whole
// request that carries several pictures.
constexpr size_t max_file_bytes = 25 << 20;
constexpr Seconds vision_timeout = 180s;
constexpr Seconds video_poll = 6s;
// Total time generate_video waits for one task. At one poll every 6 seconds that is at most about
// 80 polls, fewer once the requests' own time is counted.
constexpr Seconds video_patience = 480s;
// Longest range, in seconds, that describe_runner sends as a clip; the limit itself still counts
// as short enough.
constexpr double native_video_seconds = 120;
constexpr double speech_window = 60;

const std::initializer_list<std::string_view> image_suffixes = {".png", ".jpg", ".jpeg", ".webp",
                                                                ".gif", ".bmp", ".tif",  ".tiff"};

// The home shortcut is expanded before the path is made absolute, because "~/a.png" would
// otherwise be taken as relative to the context's directory.
Path file_arg(const Json& args, const ToolCtx& ctx) {
  return absolute_path(expand_user(text_arg(args, "path")), ctx.directory());
}

// Throws MediaError for a missing or oversized file, so callers must run under reporting or
// video_tool to turn that into a result.
std::string read_media(const Path& path) {
  if (!path_exists(path)) throw MediaError(fmt::format("{} does not exist", path.native()));
  // Asking for one byte over the limit tells a file of exactly the limit, which passes, from a
  // larger one, without loading all of a huge file.
  std::string bytes = read_bytes(path, max_file_bytes + 1);
  if (bytes.size() > max_file_bytes) throw MediaError(fmt::format("{} is larger than 25 MB", path.filename().native()));
  return bytes;
}

// Adds the notice on its own line when there is one. The generators do not use it, so on success
// their text is the bare address.
std::string with_notice(std::string text) {
  if (const std::string notice = direct_route_notice(); !notice.empty()) text += "\n" + notice;
  return text;
}

/// Media failures are the tool's error; the interrupt is the user's.
template <class Work>
ToolResult reporting(std::string_view tool, Work work) {
  // Exceptions other than MediaError leave this wrapper and reach the caller of the tool, unlike
  // in video_tool.
  try {
    return work();
  } catch (const MediaError& error) {
    return tool_error(fmt::format("{}: {}", tool, error.what()));
  }
}

ToolResult image_describe(const Json& args, ToolCtx& ctx) {
  const Path path = file_arg(args, ctx);
  // The refusal is returned as it is, before the file's content is touched. Keep this ahead of
  // read_media, since the request below carries the whole file.
  if (auto refusal = tools::check_upload_policy(path, ctx, "the vision service")) return *refusal;
  return reporting("image.describe", [&] {
    // Checked before the suffix so that a mistyped path is reported as missing and not as an
    // unsupported type.
    if (!path_exists(path)) throw MediaError(fmt::format("{} does not exist", path.native()));
    // The suffix is lowercased first, so "photo.JPG" matches ".jpg". Only the name is examined
    // here, not the content.
    if (!is_one_of(to_lower(path.extension().native()), image_suffixes)) {
      throw MediaError("it reads png, jpg, webp, gif, bmp or tiff files; for a PDF use image.to_text");
    }
    const std::string question = text_arg(args, "question", "Describe this image in detail.");
    const Json answer =
        ask_gateway("vision service", "/api/vision",
                    Json::object({{"task", "describe"},
                                  {"question", question},
                                  {"images", Json::array({data_url(read_media(path), mime_of(path))})}}),
                    vision_timeout, terminal::abort_event_of(ctx));
    return tool_ok(with_notice(answer["text"].str()), {{"model", answer["model"]}, {"path", path.native()}});
  });
}

ToolResult image_to_text(const Json& args, ToolCtx& ctx) {
  const Path path = file_arg(args, ctx);
  if (auto refusal = tools::check_upload_policy(path, ctx, "the vision service")) return *refusal;
  return reporting("image.to_text", [&] {
    // The MIME type alone picks the request's shape: a PDF goes as one "document", anything else
    // recognised goes as a one-element "images" list.
    const std::string mime = mime_of(path);
    if (mime == "application/octet-stream") throw MediaError("it reads images and PDF files");
    Json body =
        Json::object({{"task", "transcribe"},
                      {"question", "Reproduce the document as text, page by page, keeping headings and tables."}});
    if (mime == "application/pdf") {
      body.set("document", data_url(read_media(path), mime));
      // A page selection is forwarded only for PDFs and only as an array; in any other form it is
      // dropped without an error.
      if (args["pages"].is_array()) body.set("pages", args["pages"]);
    } else {
      body.set("images", Json::array({data_url(read_media(path), mime)}));
    }
    const Json answer =
        ask_gateway("document reader", "/api/vision", body, vision_timeout, terminal::abort_event_of(ctx));
    std::string text = answer["text"].str();
    // A reply may hold one text or a list of pages. The pages are joined only when the single text
    // is empty, and their zero-based numbers are shown from one, so page 0 is headed "page 1".
    if (text.empty()) {
      Strings pages;
      for (const Json& page : answer["pages"].items()) {
        pages.push_back(fmt::format("--- page {} ---\n{}", page["page"].as_int() + 1, page["text"].str()));
      }
      text = join(pages, "\n\n");
    }
    return tool_ok(with_notice(text), {{"model", answer["model"]}, {"path", path.native()}});
  });
}

ToolResult generate_image(const Json& args, ToolCtx& ctx) {
  const std::string prompt = text_arg(args, "prompt");
  if (prompt.empty()) return runtime::missing_argument("prompt");
  return reporting("media.generate_image", [&] {
    const Json answer = ask_gateway("image generation", "/api/generate-image",
                                    Json::object({{"prompt", prompt}, {"size", text_arg(args, "size", "2048x2048")}}),
                                    vision_timeout, terminal::abort_event_of(ctx));
    // Replies come in several shapes: the address may sit in the first "data" entry, in the first
    // "images" entry or at the top level. The next line covers a list whose entries are plain
    // strings.
    std::string url = answer["data"][0]["url"].str_or(answer["images"][0]["url"].str_or(answer["url"].str()));
    if (url.empty()) url = answer["images"][0].str();
    if (url.empty()) throw MediaError("the gateway answered without an image address");
    return tool_ok(url, {{"url", url}, {"model", answer["model"]}, {"cost", answer["cost"]}});
  });
}

ToolResult generate_video(const Json& args, ToolCtx& ctx) {
  const std::string prompt = text_arg(args, "prompt");
  if (prompt.empty()) return runtime::missing_argument("prompt");
  // Fetched once and shared by the first request, the waits and every poll, so one interrupt stops
  // the tool wherever it is.
  const Event cancel = terminal::abort_event_of(ctx);
  return reporting("media.generate_video", [&] {
    Json body = Json::object({{"prompt", prompt},
                              {"duration", int_arg(args, "duration", 5, 1, 12)},
                              {"resolution", text_arg(args, "resolution", "480p")}});
    // Ratio and image are put in the body only when given, so the gateway sees no empty fields.
    if (const std::string ratio = text_arg(args, "ratio"); !ratio.empty()) body.set("ratio", ratio);
    if (const std::string image = text_arg(args, "image"); !image.empty()) body.set("image", image);
    Json answer = ask_gateway("video generation", "/api/generate-video", body, 120s, cancel);
    const std::string task = answer["task_id"].str_or(answer["id"].str());
    const Deadline patience(video_patience);
    // Each pass examines the newest answer before waiting, address first, then status, then the
    // deadline. A video finished by the last poll is therefore still returned. An empty task id
    // skips the loop and ends in the error below.
    while (!task.empty()) {
      if (const std::string url = answer["video_url"].str_or(answer["url"].str()); !url.empty()) {
        return tool_ok(url, {{"url", url}, {"task_id", task}, {"model", answer["model"]}, {"cost", answer["cost"]}});
      }
      const std::string status = to_lower(answer["status"].str());
      if (is_one_of(status, {"failed", "error", "cancelled", "canceled"})) {
        throw MediaError(fmt::format("the video task {} failed: {}", task, answer["error"].text()));
      }
      if (patience.expired()) break;
      // The wait is cut to the time left: with 2 seconds remaining it sleeps 2, polls once more
      // and then leaves the loop. If the event fires during the wait, Interrupted passes through
      // reporting to the caller.
      if (cancel.wait_for(std::min(video_poll, patience.remaining()))) throw Interrupted{};
      answer = get_from_gateway("video generation", "/api/generate-video/" + net::percent_encode(task), 30s, cancel);
    }
    if (task.empty()) throw MediaError("the gateway answered without a task id");
    // Running out of patience is a success with "done" false, so the caller keeps the task id of
    // work that may still finish.
    return tool_ok(fmt::format("The video is not done yet; its task id is {}.", task),
                   {{"task_id", task}, {"done", false}});
  });
}

// The video tools share one wrapper: the interrupt and every failure become a result that names the tool.
using VideoRunner = ToolResult (*)(const Json&, ToolCtx&, const Path&);

// The runner is a template argument, so each video tool gets its own instance. The name comes
// separately and must match the registered one, because it decides whether the upload check runs.
template <VideoRunner runner>
ToolResult video_tool(const Json& args, ToolCtx& ctx, std::string_view tool) {
  // Frames are cut here; every other tool sends the picture or the sound off the machine.
  if (tool != "video.frames") {
    if (auto refusal = tools::check_upload_policy(file_arg(args, ctx), ctx, "the media services")) return *refusal;
  }
  // Handlers are tried from top to bottom, so the std::exception one must stay last to leave
  // interrupts and media failures their own wording.
  try {
    return runner(args, ctx, file_arg(args, ctx));
  } catch (const Interrupted&) {
    return tool_error(fmt::format("{}: interrupted", tool), {{"status", "interrupted"}});
  } catch (const MediaError& error) {
    return tool_error(fmt::format("{}: {}", tool, error.what()));
  } catch (const std::exception& error) {
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter, or null on
    // failure, in which case the raw type name is used.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status),
                                                std::free);
    const std::string type = name ? name.get() : typeid(error).name();
    // Keeps what follows the last colon, so "a::b::Timeout" becomes "Timeout". Without a colon,
    // rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    return tool_error(fmt::format("{}: {}: {}", tool, type.substr(type.rfind(':') + 1), error.what()));
  }
}

// The duration is measured on each call because video_range needs it along with the two texts; an
// absent start or end reaches it as text too.
TimeRange range_of(const Json& args, const Path& path, const std::optional<Event>& cancel) {
  return video_range(text_arg(args, "start"), text_arg(args, "end"), video_duration(path, cancel));
}

Json frames_json(const std::vector<Keyframe>& frames) {
  Json list = Json::array();
  for (const Keyframe& frame : frames) {
    // The numeric time is rounded to hundredths: 12.3456 becomes 1234.56, then 1235, then 12.35.
    list.push_back(Json::object({{"time", std::round(frame.time * 100) / 100},
                                 {"at", format_time(frame.time)},
                                 {"path", frame.image.native()}}));
  }
  return list;
}

ToolResult frames_runner(const Json& args, ToolCtx& ctx, const Path& path) {
  const Event cancel = terminal::abort_event_of(ctx);
  const TimeRange range = range_of(args, path, cancel);
  const int most = int(int_arg(args, "max_frames", 12, 1, 24));
  // The folder name carries the range in whole seconds, so 90 to 150 gives "frames-90-150".
  const auto frames = keyframes(
      path, range, most, media_cache_dir(path) / fmt::format("frames-{:.0f}-{:.0f}", range.start, range.end), cancel);
  Strings lines;
  for (const Keyframe& frame : frames)
    lines.push_back(fmt::format("{}  {}", format_time(frame.time), frame.image.native()));
  return tool_ok(fmt::format("{} keyframe(s) of {}-{}:\n{}", frames.size(), format_time(range.start),
                             format_time(range.end), join(lines, "\n")),
                 {{"frames", frames_json(frames)}, {"duration", range.end}});
}

/// Speech in {start, end, text} segments, at the video's own times.
Json transcribe(const Path& path, const TimeRange& range, const std::optional<Event>& cancel) {
  const auto audio = audio_of(path, range, cancel);
  // Without audio the result is an empty list and the gateway is not asked; callers treat that as
  // no speech, not as a failure.
  if (!audio) return Json::array();
  const Json answer = ask_gateway("speech transcription", "/api/transcribe",
                                  Json::object({{"audio", data_url(*audio, "audio/wav")}, {"offset", range.start}}),
                                  vision_timeout, cancel);
  Json segments = Json::array();
  for (const Json& segment : answer["segments"].items()) {
    segments.push_back(Json::object({{"start", range.start + segment["start"].as_double()},
                                     {"end", range.start + segment["end"].as_double()},
                                     {"text", trim(segment["text"].str())}}));
  }
  // A reply with text but no timed segments still counts: it becomes one segment spanning the
  // whole range.
  if (segments.empty() && !answer["text"].str().empty()) {
    segments.push_back(Json::object({{"start", range.start}, {"end", range.end}, {"text", answer["text"]}}));
  }
  return segments;
}

ToolResult to_text_runner(const Json& args, ToolCtx& ctx, const Path& path) {
  const Event cancel = terminal::abort_event_of(ctx);
  const TimeRange range = range_of(args, path, cancel);
  const Json segments = transcribe(path, range, cancel);
  Strings lines;
  for (const Json& segment : segments.items()) {
    lines.push_back(fmt::format("[{}-{}] {}", format_time(segment["start"].as_double()),
                                format_time(segment["end"].as_double()), segment["text"].str()));
  }
  return tool_ok(with_notice(lines.empty() ? "The video has no speech." : join(lines, "\n")), {{"segments", segments}});
}

// Uses only the frame's image, not its time. The picture is labelled JPEG whatever its name, so it
// relies on keyframes writing that format.
std::string caption(const Keyframe& frame, const std::optional<Event>& cancel) {
  const Json answer =
      ask_gateway("vision service", "/api/vision",
                  Json::object({{"task", "caption"},
                                {"question", "Caption this video frame in one line."},
                                {"images", Json::array({data_url(read_media(frame.image), "image/jpeg")})}}),
                  vision_timeout, cancel);
  return trim(answer["text"].str());
}

// Covers the whole video; start and end arguments are not read here.
ToolResult index_runner(const Json& args, ToolCtx& ctx, const Path& path) {
  const Event cancel = terminal::abort_event_of(ctx);
  const bool captions = runtime::flag_arg(args, "captions", true);
  // Indexes with and without captions are kept apart, so a plain one is not served to a request
  // that wants captions.
  const Path cache = media_cache_dir(path) / (captions ? "index.json" : "index-plain.json");
  // A missing file and one that does not parse both end up as something other than an object, and
  // the index is rebuilt.
  Json index = Json::parse_or_null(read_text(cache).value_or(""));
  if (!index.is_object()) {
    const double duration = video_duration(path, cancel);
    const TimeRange whole{0, duration};
    Json frames = frames_json(keyframes(path, whole, 12, media_cache_dir(path) / "index-frames", cancel));
    if (captions) {
      // One gateway request per keyframe, up to the 12 asked for above. The time is passed as 0
      // because caption ignores it.
      for (Json& frame : frames.mutable_items()) frame.set("caption", caption({0, frame["path"].str()}, cancel));
    }
    Json speech = Json::array();
    const Json segments = transcribe(path, whole, cancel);
    // Groups speech by the minute in which a segment starts. One running from 58 to 63 goes whole
    // into window 0, one starting at exactly 60 into window 60. Windows without words are left
    // out.
    for (double window = 0; window < duration; window += speech_window) {
      Strings words;
      for (const Json& segment : segments.items()) {
        const double start = segment["start"].as_double();
        if (start >= window && start < window + speech_window) words.push_back(segment["text"].str());
      }
      if (!words.empty())
        speech.push_back(Json::object({{"start", window}, {"at", format_time(window)}, {"text", join(words, " ")}}));
    }
    index = Json::object({{"duration", duration}, {"keyframes", frames}, {"speech", speech}});
    make_dirs(cache.parent_path(), 0700);
    // Written only after every step has succeeded, so an interrupt or failure midway leaves no
    // partial index and the next call builds it again.
    write_atomic(cache, index.pretty());
  }
  // From here on a cached and a fresh index take the same path, so the text is derived from the
  // JSON alone.
  Strings lines = {fmt::format("Duration {}.", format_time(index["duration"].as_double())), "Keyframes:"};
  for (const Json& frame : index["keyframes"].items()) {
    lines.push_back(fmt::format("  {}  {}{}", frame["at"].str(), frame["path"].str(),
                                frame.has("caption") ? "  " + frame["caption"].str() : ""));
  }
  lines.push_back(index["speech"].empty() ? "No speech." : "Speech:");
  for (const Json& window : index["speech"].items())
    lines.push_back(fmt::format("  {}  {}", window["at"].str(), window["text"].str()));
  ToolResult result = tool_ok(with_notice(join(lines, "\n")));
  // Puts duration, keyframes and speech beside the text, so callers need not parse the lines.
  result.merge(index);
  return result;
}

ToolResult describe_runner(const Json& args, ToolCtx& ctx, const Path& path) {
  const Event cancel = terminal::abort_event_of(ctx);
  const TimeRange range = range_of(args, path, cancel);
  const std::string question = text_arg(args, "question", "Describe what happens in this video.");
  Json answer;
  // The length of the range decides, not that of the video: 60 to 180 of an hour-long file is
  // exactly 120 seconds and goes as a clip, while 60 to 181 takes the other branch.
  if (range.end - range.start <= native_video_seconds) {
    answer = ask_gateway(
        "video model", "/api/video",
        Json::object({{"video", data_url(clip_of(path, range, cancel), "video/mp4")}, {"question", question}}),
        vision_timeout, cancel);
  } else {
    // Too long to watch: keyframes and the transcript stand in for it.
    Json images = Json::array();
    Strings context;
    for (const Keyframe& frame : keyframes(path, range, 16, media_cache_dir(path) / "describe-frames", cancel)) {
      images.push_back(data_url(read_media(frame.image), "image/jpeg"));
      // Context lines follow the order of the images, which is how the model can tie each picture
      // to its time.
      context.push_back("frame at " + format_time(frame.time));
    }
    const Json segments = transcribe(path, range, cancel);
    for (const Json& segment : segments.items()) {
      context.push_back(fmt::format("[{}] {}", format_time(segment["start"].as_double()), segment["text"].str()));
    }
    answer =
        ask_gateway("vision service", "/api/vision",
                    Json::object({{"task", "describe"},
                                  {"question", question},
                                  {"images", images},
                                  {"context", "Keyframes in order, then the transcript:\n" + join(context, "\n")}}),
                    vision_timeout, cancel);
  }
  // "watched" repeats the test above and tells the caller whether the answer rests on the clip
  // itself or on stills and transcript.
  return tool_ok(with_notice(answer["text"].str()),
                 {{"model", answer["model"]}, {"watched", range.end - range.start <= native_video_seconds}});
}

}  // namespace

// The image and generation functions already have the handler's signature; the video tools need a
// lambda to supply the name as a third argument.
void register_media_tools() {
  runtime::bind_tools(
      "media",
      {{"image.describe", image_describe},
       {"image.to_text", image_to_text},
       {"media.generate_image", generate_image},
       {"media.generate_video", generate_video},
       {"video.frames", [](const Json& a, ToolCtx& c) { return video_tool<frames_runner>(a, c, "video.frames"); }},
       {"video.to_text", [](const Json& a, ToolCtx& c) { return video_tool<to_text_runner>(a, c, "video.to_text"); }},
       {"video.index", [](const Json& a, ToolCtx& c) { return video_tool<index_runner>(a, c, "video.index"); }},
       {"video.describe",
        [](const Json& a, ToolCtx& c) { return video_tool<describe_runner>(a, c, "video.describe"); }}});
}

}  // namespace qorvane::web
