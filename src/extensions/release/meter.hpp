#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/event.hpp"
#include "base/scope.hpp"
#include "net/http.hpp"

/// The one way a download is shown: the file's name, a moving rail, and a line that stays with the outcome.
namespace qorvane::extensions {

std::string format_size(double bytes);
/// Both in the unit that suits `total`: "0.5/2.0 KB".
std::string format_pair(double done, double total);
/// Minutes and seconds: "01:05", at most "5999:59".
std::string format_time(double seconds);

/// Pieces of text, each with its colour ("#rrggbb", or "bold #rrggbb"), that make one line.
using MeterLine = std::vector<std::pair<std::string, std::string>>;

struct DownloadMeter {
  enum class End { running, finished, failed, cancelled };

  explicit DownloadMeter(const std::string& label, std::optional<uint64_t> total = {});

  std::string label;
  std::optional<uint64_t> total;
  std::atomic<uint64_t> done{0};
  TimePoint started;
  std::atomic<End> end{End::running};

  MeterLine header(int width) const;
  /// The rail while it runs, the outcome once it has ended. `width` is the terminal's.
  MeterLine row(int width) const;
};

/// As markup, and as text with 24-bit colour escapes (plain when `colour` is off).
std::string to_markup(const MeterLine& line);
std::string to_escaped(const MeterLine& line, bool colour);

/// While a download runs on the main thread, Ctrl+C cancels it (`cancel` goes into its requests), so that its meter
/// can say so. Once the download has unwound, the key goes on to whoever had it before, as if it came then: outside
/// a turn, that is the shutdown.
class CtrlCCancels {
 public:
  CtrlCCancels();
  CtrlCCancels(const CtrlCCancels&) = delete;
  CtrlCCancels& operator=(const CtrlCCancels&) = delete;
  ~CtrlCCancels();

  const Event& cancel() const { return cancel_; }

 private:
  Event cancel_;
  ScopeExit route_;
};

/// What a body may not pass, and the error that says so.
struct BodyLimit {
  size_t bytes = SIZE_MAX;
  std::string too_large;
};

/// Reads the whole body under the meter. With a known length, a shorter or longer body is refused, and so is one
/// that passes `limit`, as soon as it does. Ctrl+C marks it cancelled and unwinds. Throws Error, ValueError for the
/// limit, or the HTTP client's error.
std::string read_with_meter(net::HttpStream& stream, const std::string& label, const BodyLimit& limit = {});

/// Sends the request; Ctrl+C before the answer's head draws the meter's cancelled row for `label`.
std::unique_ptr<net::HttpStream> open_for_meter(const net::HttpRequest& request, const std::string& label);

/// A GET, shown with the meter. `headers` and `cookies` go with it. Throws Error "HTTP Error <status>: <url>"
/// for an error status, or the HTTP client's error.
std::string download(const std::string& url, const std::string& label, Seconds timeout = 30s,
                     const net::Fields& headers = {}, const net::Fields& cookies = {});

}  // namespace qorvane::extensions
