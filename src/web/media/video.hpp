#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/event.hpp"
#include "base/files.hpp"
#include "web/media/gateway_services.hpp"

/// Reading a video file with the system's ffmpeg: its length, keyframes where the picture changes,
/// its speech as audio, and a short clip for a video model.
namespace qorvane::web {

/// A failure that the user can act on: no ffmpeg, a file that is no video, a range outside it.
QORVANE_ERROR(VideoError, MediaError);

struct TimeRange {
  double start = 0;
  double end = 0;  ///< 0: the end of the video
};

/// "75", "1:15" or "1:02:03" in seconds; no value for anything else.
std::optional<double> parse_time(std::string_view text);
/// "m:ss", or "h:mm:ss" from an hour on.
std::string format_time(double seconds);
/// The range from `start` and `end`, held within the video. Throws VideoError.
TimeRange video_range(const std::string& start, const std::string& end, double duration);

/// Seconds. Throws VideoError.
double video_duration(const Path& video, const std::optional<Event>& cancel);

struct Keyframe {
  double time = 0;
  Path image;
};
/// At most `most` frames where the picture changed (the first always), or evenly spaced ones when it
/// hardly changes, written as JPEG files under `directory`.
std::vector<Keyframe> keyframes(const Path& video, const TimeRange& range, int most, const Path& directory,
                                const std::optional<Event>& cancel);
/// The range's sound as 16 kHz mono WAV; none when the video has no sound.
std::optional<std::string> audio_of(const Path& video, const TimeRange& range, const std::optional<Event>& cancel);
/// The range as a small MP4 for a video model.
std::string clip_of(const Path& video, const TimeRange& range, const std::optional<Event>& cancel);

/// Where the frames and the index of a video are kept: named after its path, size and time.
Path media_cache_dir(const Path& video);

}  // namespace qorvane::web
