/*
 * Runs ffprobe and ffmpeg as child processes to measure a video and to take still frames, sound or
 * a small clip from a stretch of it. A caller measures the duration first, since the range is
 * clipped to it, and then passes that range to an extractor. Frames are written to a directory,
 * while sound and clips come back through the tool's standard output. Failures surface as
 * VideoError and a cancelled run as Interrupted.
 */
#include "web/media/video.hpp"

#include <sys/stat.h>

#include "base/hash.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "foundation/paths.hpp"

namespace qorvane::web {
namespace {

constexpr double scene_threshold = 0.3;
// This bounds one run of a tool; keyframes may need two.
constexpr Seconds tool_timeout = 300s;

// A failing exit code is left to the caller, because audio_of reads one kind of failure as a video
// without sound.
RunResult run_tool(const Strings& argv, const std::optional<Event>& cancel, size_t output_limit = 64 << 20) {
  if (!which(argv.front()))
    throw VideoError(fmt::format("{} is not installed here; the video tools need ffmpeg", argv.front()));
  RunResult result = run_process(argv, {.timeout = tool_timeout, .cancel = cancel, .output_limit = output_limit});
  if (result.end == RunResult::End::cancelled) throw Interrupted{};
  if (result.end == RunResult::End::timed_out) throw VideoError(argv.front() + " took too long");
  return result;
}

// ffmpeg logs its banner and stream details first, so the last line is the one likeliest to hold
// the reason.
std::string last_error_line(const std::string& err) {
  Strings lines = split(trim(err), "\n");
  return lines.empty() ? "it failed" : trim(lines.back());
}

// An end that is not past the start is left out, and ffmpeg then reads to the end of the video. A
// range of 12.5 to 20 gives "-ss 12.500 -to 20.000".
Strings range_arguments(const TimeRange& range) {
  Strings argv = {"-ss", fmt::format("{:.3f}", range.start)};
  if (range.end > range.start) argv.insert(argv.end(), {"-to", fmt::format("{:.3f}", range.end)});
  return argv;
}

// The range stands before `-i`, so ffmpeg seeks in the input and its timestamps restart near zero;
// extract adds the start back for that reason. The log level must stay at `info`, or `showinfo`
// prints no times.
Strings ffmpeg_input(const Path& video, const TimeRange& range) {
  Strings argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info"};
  for (std::string& each : range_arguments(range)) argv.push_back(std::move(each));
  argv.insert(argv.end(), {"-i", video.native()});
  return argv;
}

/// The frames that a run of ffmpeg wrote, with the times its `showinfo` filter printed.
std::vector<Keyframe> written_frames(const std::string& log, const Path& directory, double offset) {
  std::vector<Keyframe> frames;
  size_t at = 0;
  // The n-th time in the log belongs to the n-th file, and ffmpeg numbers its files from 1. With
  // an offset of 60, "pts_time:2.5" becomes 62.5 seconds.
  for (int index = 1; (at = log.find("pts_time:", at)) != std::string::npos; ++index) {
    at += 9;
    const double time = std::strtod(log.c_str() + at, nullptr);
    const Path image = directory / fmt::format("frame-{:03d}.jpg", index);
    // The filter may log a frame that `-frames:v` then keeps from being written, so a time without
    // a file is dropped.
    if (path_exists(image)) frames.push_back({offset + time, image});
  }
  return frames;
}

std::vector<Keyframe> extract(const Path& video, const TimeRange& range, int most, const Path& directory,
                              const std::string& filter, const std::optional<Event>& cancel) {
  // The directory is wiped, so it must hold nothing else of value. Frames left by an earlier run
  // would otherwise pass for this run's.
  remove_tree(directory);
  make_dirs(directory, 0700);
  Strings argv = ffmpeg_input(video, range);
  // `showinfo` comes last in the chain and so logs only the frames that the filter let through.
  // `vfr` stops ffmpeg from repeating frames to fill the gaps, which would break the pairing of
  // files with times.
  argv.insert(argv.end(), {"-an", "-vf", filter + ",showinfo", "-vsync", "vfr", "-frames:v", std::to_string(most),
                           "-q:v", "3", (directory / "frame-%03d.jpg").native()});
  const RunResult result = run_tool(argv, cancel);
  if (!result.ok()) throw VideoError("ffmpeg could not read the video: " + last_error_line(result.err));
  return written_frames(result.err, directory, range.start);
}

}  // namespace

std::optional<double> parse_time(std::string_view text) {
  const std::string trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  double total = 0;
  for (const std::string& part : split(trimmed, ":")) {
    char* end = nullptr;
    const double value = std::strtod(part.c_str(), &end);
    if (part.empty() || end != part.c_str() + part.size() || value < 0) return std::nullopt;
    // Each colon moves the total up by a factor of 60: "1:02:03" goes 1, 62, 3723. Plain "90"
    // stays 90.
    total = total * 60 + value;
  }
  return total;
}

std::string format_time(double seconds) {
  // Rounding comes before the split, so 59.6 shows as "1:00" and never as "0:60".
  const int64_t whole = std::llround(seconds);
  if (whole >= 3600) return fmt::format("{}:{:02d}:{:02d}", whole / 3600, whole / 60 % 60, whole % 60);
  return fmt::format("{}:{:02d}", whole / 60, whole % 60);
}

TimeRange video_range(const std::string& start, const std::string& end, double duration) {
  TimeRange range;
  if (!trim(start).empty()) {
    const auto value = parse_time(start);
    if (!value) throw VideoError(fmt::format("'{}' is no time: give seconds or m:ss", start));
    range.start = *value;
  }
  range.end = duration;
  if (!trim(end).empty()) {
    const auto value = parse_time(end);
    if (!value) throw VideoError(fmt::format("'{}' is no time: give seconds or m:ss", end));
    // An end past the video is cut back, while a start past it fails below. With a duration of
    // 100, "1:30" to "5:00" becomes 90 to 100, and a start of "2:00" is refused.
    range.end = std::min(*value, duration);
  }
  if (range.start >= range.end) {
    throw VideoError(fmt::format("the range {}-{} holds nothing of a video of {}", format_time(range.start),
                                 format_time(range.end), format_time(duration)));
  }
  return range;
}

double video_duration(const Path& video, const std::optional<Event>& cancel) {
  if (!path_exists(video)) throw VideoError(fmt::format("{} does not exist", video.native()));
  const RunResult result = run_tool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                     "default=noprint_wrappers=1:nokey=1", video.native()},
                                    cancel);
  // ffprobe prints "N/A" when it knows no duration; that does not parse, and the file is refused
  // like one it cannot read.
  const auto seconds = parse_time(trim(result.out));
  if (!result.ok() || !seconds || *seconds <= 0) {
    throw VideoError(fmt::format("{} is not a video that ffmpeg can read", video.filename().native()));
  }
  return *seconds;
}

std::vector<Keyframe> keyframes(const Path& video, const TimeRange& range, int most, const Path& directory,
                                const std::optional<Event>& cancel) {
  // The first frame is taken in any case, so a still picture yields at least that one. The
  // backslashes keep ffmpeg from reading the commas as breaks between filters.
  std::vector<Keyframe> frames =
      extract(video, range, most, directory, fmt::format("select='eq(n\\,0)+gt(scene\\,{})'", scene_threshold), cancel);
  // Half of `most`, or six frames, is enough: with 10 asked for, 5 will do and 4 will not; with
  // 20, 6 will do.
  if (int(frames.size()) * 2 >= most || frames.size() >= 6) return frames;
  // A picture that hardly changes: frames at even steps tell more.
  const double length = range.end - range.start;
  // The second run wipes the directory, so the first list's images are gone and must not be
  // returned. For 12 frames over 60 seconds the rate is 0.2, one frame every 5 seconds.
  return extract(video, range, most, directory, fmt::format("fps={:.6f}", std::max(most, 1) / std::max(length, 0.1)),
                 cancel);
}

std::optional<std::string> audio_of(const Path& video, const TimeRange& range, const std::optional<Event>& cancel) {
  Strings argv = ffmpeg_input(video, range);
  argv.insert(argv.end(), {"-vn", "-ac", "1", "-ar", "16000", "-f", "wav", "pipe:1"});
  const RunResult result = run_tool(argv, cancel);
  if (!result.ok()) {
    // A video without a sound track makes ffmpeg fail with one of these messages. That is an
    // ordinary result, so it gives nothing instead of an error.
    if (contains(result.err, "does not contain any stream") ||
        contains(result.err, "Output file #0 does not contain")) {
      return std::nullopt;
    }
    throw VideoError("ffmpeg could not read the sound: " + last_error_line(result.err));
  }
  return result.out.size() > 44 ? std::optional(result.out) : std::nullopt;
}

std::string clip_of(const Path& video, const TimeRange& range, const std::optional<Event>& cancel) {
  Strings argv = ffmpeg_input(video, range);
  // A pipe cannot be rewound to fill in an index, which an ordinary MP4 needs, so the clip is
  // written in fragments. The scale never enlarges, and -2 keeps the width even, as x264 needs
  // here: 1920x1080 becomes 854x480.
  argv.insert(argv.end(),
              {"-vf", "scale=-2:'min(480,ih)'", "-c:v", "libx264", "-preset", "veryfast", "-crf", "30", "-c:a", "aac",
               "-b:a", "64k", "-movflags", "frag_keyframe+empty_moov", "-f", "mp4", "pipe:1"});
  const RunResult result = run_tool(argv, cancel);
  if (!result.ok()) throw VideoError("ffmpeg could not cut the clip: " + last_error_line(result.err));
  return result.out;
}

Path media_cache_dir(const Path& video) {
  struct stat info{};
  ::stat(video.c_str(), &info);
  // Size and modification time are part of the key, so an edited file gets a new directory instead
  // of the old results. The path is made absolute so that the working directory does not change
  // the key.
  const std::string key = fmt::format("{}|{}|{}", absolute_path(video).native(), info.st_size, info.st_mtime);
  return foundation::active_home() / "media" / sha256_hex(key).substr(0, 16);
}

}  // namespace qorvane::web
