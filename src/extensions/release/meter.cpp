/*
 * Runs a download and shows its progress and outcome as one-line rows. `download` opens a stream
 * and `read_with_meter` reads it on the calling thread, storing the byte count in an atomic that a
 * painter thread samples for its frames. Rows are built as text-and-colour pieces, cut to the
 * width, then turned into escapes for the terminal device or markup for the console. The outcome
 * must be stored before the last frame is drawn, because `row` chooses its layout from it.
 */
#include "extensions/release/meter.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <thread>

#include "base/env.hpp"
#include "base/event.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"

namespace qorvane::extensions {
namespace {

constexpr const char* accent = "#3fb950";
constexpr const char* muted = "#8b949e";
constexpr const char* track = "#484f58";
constexpr const char* failure = "#f85149";
constexpr const char* foreground = "#c9d1d9";
constexpr const char* value = "bold #e6edf3";
// The pulse in `running_row` divides the elapsed time by the same 0.15 s, so it moves about one
// cell per frame; change the two together.
constexpr Seconds frame = 150ms;

// Drops ASCII control bytes, newline and escape included, so that a label cannot break its row.
// Bytes from 0x80 up pass because they are compared as unsigned, which keeps UTF-8 text whole.
std::string clean_label(const std::string& label) {
  std::string printable;
  for (const char c : label) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) printable.push_back(c);
  }
  return collapse_spaces(trim(printable));
}

size_t line_width(const MeterLine& line) {
  size_t width = 0;
  for (const auto& [text, colour] : line) width += char_count(text);
  return width;
}

/// Cut with an ellipsis to `available` characters.
MeterLine fit(MeterLine line, int width) {
  // One column stays free so that the row does not wrap; a width of 0 or 1 still gives 1.
  const size_t available = static_cast<size_t>(std::max(1, width - 1));
  if (line_width(line) <= available) return line;
  MeterLine cut;
  // One character is kept for the ellipsis: width 11 gives 10 available, so nine characters of
  // text and "…".
  size_t left = available - 1;
  for (auto& [text, colour] : line) {
    if (left == 0) break;
    const std::string part = first_chars(text, left);
    left -= char_count(part);
    cut.emplace_back(part, colour);
  }
  cut.emplace_back("…", muted);
  return cut;
}

// The floor of one millisecond keeps the speed division finite on the first frame.
double elapsed_seconds(const DownloadMeter& meter) { return std::max(0.001, elapsed_since(meter.started).count()); }

// Any end but cancelled and failed is drawn as 100%, so this must not be called while the meter
// runs; `row` sees to that. The time is measured at the call, so a later redraw would show a
// longer one.
MeterLine final_row(const DownloadMeter& meter) {
  const DownloadMeter::End end = meter.end.load();
  MeterLine line{{"  ", ""}};
  if (end == DownloadMeter::End::cancelled) {
    line.insert(line.end(), {{"○", muted}, {" ", ""}, {"Cancelled", muted}});
  } else if (end == DownloadMeter::End::failed) {
    line.insert(line.end(), {{"✗", failure}, {" ", ""}, {"Failed", failure}});
  } else {
    line.insert(line.end(), {{"✓", accent}, {" ", ""}, {"100%", foreground}});
  }
  line.emplace_back(
      fmt::format("  {} · {}", format_size(static_cast<double>(meter.done)), format_time(elapsed_seconds(meter))),
      muted);
  return line;
}

MeterLine running_row(const DownloadMeter& meter, int width) {
  const int available = std::max(1, width - 1);
  const double done = static_cast<double>(meter.done);
  const double elapsed = elapsed_seconds(meter);
  const double speed = done / elapsed;
  Strings fields;
  if (meter.total) {
    const double total = static_cast<double>(*meter.total);
    // `total` must be positive, as it divides here and in the rail. The cap at 99 leaves 100% to
    // the final row, since all bytes may be counted before the outcome is set.
    const int percent = std::min(99, static_cast<int>(std::floor(done * 100 / total)));
    // With 512 of 2048 bytes after one second this gives " 25%", "0.5/2.0 KB", "512 B/s" and
    // "00:03". The least needed field comes last, because a narrow terminal drops fields from the
    // end.
    fields = {fmt::format("{:>3}%", percent), format_pair(done, total), format_size(speed) + "/s",
              speed > 0 ? format_time((total - done) / speed) : "--:--"};
  } else {
    fields = {format_size(done), format_size(speed) + "/s"};
  }
  while (fields.size() > 2 && 12 + char_count(join(fields, "  ")) > static_cast<size_t>(available)) fields.pop_back();
  // The 4 is the two-space indent plus the two-space gap before the fields. The 12 in the loop
  // above adds a rail of 8 to that, the least it tries to keep by dropping fields.
  const int rail = std::max(1, std::min(32, available - 4 - static_cast<int>(char_count(join(fields, "  ")))));
  MeterLine line{{"  ", ""}};
  if (meter.total) {
    // A quarter done on a rail of 32 gives 8 filled cells, one tip and 23 of track. The minimum
    // holds the bar at full length if more bytes arrive than announced.
    const int filled = std::min(rail, static_cast<int>(std::floor(done * rail / static_cast<double>(*meter.total))));
    line.emplace_back(repeat("━", static_cast<size_t>(filled)), accent);
    if (filled < rail) {
      line.emplace_back("╸", accent);
      line.emplace_back(repeat("─", static_cast<size_t>(rail - filled - 1)), track);
    }
  } else {
    const int pulse = std::min(4, rail);
    const int span = rail - pulse;
    // The pulse runs to the end and back. With a rail of 32, `span` is 28 and `tick` goes from 0
    // to 55, so the offset climbs to 28 and falls to 1; tick 30 gives 26. A rail of 4 or less has
    // no span, and the test avoids a remainder by zero.
    const int tick = span == 0 ? 0 : static_cast<int>(std::floor(elapsed / 0.15)) % (2 * span);
    const int offset = std::min(tick, 2 * span - tick);
    line.emplace_back(repeat("─", static_cast<size_t>(offset)), track);
    line.emplace_back(repeat("━", static_cast<size_t>(pulse)), accent);
    line.emplace_back(repeat("─", static_cast<size_t>(span - offset)), track);
  }
  line.emplace_back("  ", "");
  line.emplace_back(fields.front(), meter.total ? value : muted);
  if (fields.size() > 1) line.emplace_back("  " + join(Strings(fields.begin() + 1, fields.end()), "  "), muted);
  return line;
}

// "bold #3fb950" becomes "1;38;2;63;185;80;", and the last semicolon is dropped before the "m".
// The six characters after "#" must be hex digits, since std::stoi throws when it finds none.
std::string ansi_of(std::string_view colour) {
  std::string codes;
  for (const std::string& term : split_words(colour)) {
    if (term == "bold") codes += "1;";
    if (term.size() == 7 && term.front() == '#') {
      const auto channel = [&](size_t at) { return std::stoi(term.substr(at, 2), nullptr, 16); };
      codes += fmt::format("38;2;{};{};{};", channel(1), channel(3), channel(5));
    }
  }
  return codes.empty() ? "" : "\x1b[" + codes.substr(0, codes.size() - 1) + "m";
}

/// Paints the row on the controlling terminal while the data arrives, when there is one to paint on.
class Painter {
 public:
  // An early return leaves `tty_` at -1, which makes `active` false and turns `finish` and the
  // destructor into no-ops.
  explicit Painter(DownloadMeter& meter) : meter_(meter) {
    if (!tui::console().is_terminal() || env::get("TERM") == "dumb") return;
    tty_ = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty_ < 0) return;
    winsize size{};
    // The width is read once, so a resize during the download is not followed.
    width_ = ::ioctl(tty_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    colour_ = env::get("NO_COLOR").empty();
    // The header is written before the thread starts, so the two cannot interleave.
    write(to_escaped(meter_.header(width_), colour_) + "\n");
    thread_ = named_thread("download-meter", [this] {
      do paint();
      while (!stop_.wait_for(frame));
    });
  }
  // After `finish` the thread is already joined and only the close remains. Without that call the
  // join here is vital, as destroying a joinable std::thread terminates the process.
  ~Painter() {
    if (tty_ < 0) return;
    stop_.set();
    if (thread_.joinable()) thread_.join();
    ::close(tty_);
  }
  bool active() const { return tty_ >= 0; }
  /// The last frame, with the outcome, and the end of the line.
  void finish() {
    if (tty_ < 0) return;
    // Joining before the last paint means that no frame from the thread can follow and overwrite
    // the outcome.
    stop_.set();
    if (thread_.joinable()) thread_.join();
    paint();
    write("\n");
  }

 private:
  // The carriage return and erase-line escape redraw in place, which works only while the row fits
  // on one terminal line.
  void paint() { write("\r\x1b[2K" + to_escaped(meter_.row(width_), colour_)); }
  // The result is dropped on purpose: a failed write costs part of the display, not the download.
  void write(const std::string& text) const { [[maybe_unused]] auto ignored = ::write(tty_, text.data(), text.size()); }

  DownloadMeter& meter_;
  int tty_ = -1;
  int width_ = 80;
  bool colour_ = true;
  Event stop_;
  std::thread thread_;
};

}  // namespace

// Negative amounts count as 0 and 1536 gives "1.5 KB". The bound on `unit` keeps the index inside
// the table, so larger amounts stay in GB, such as "5120.0 GB".
std::string format_size(double bytes) {
  double amount = std::max(0.0, bytes);
  if (amount < 1024) return fmt::format("{:.0f} B", std::floor(amount));
  constexpr const char* units[] = {"KB", "MB", "GB"};
  size_t unit = 0;
  amount /= 1024;
  while (amount >= 1024 && unit < 2) {
    amount /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", amount, units[unit]);
}

std::string format_pair(double done, double total) {
  constexpr double kib = 1024;
  if (total < kib) return fmt::format("{:.0f}/{:.0f} B", done, total);
  const auto [scale, unit] = total < kib * kib         ? std::pair{kib, "KB"}
                             : total < kib * kib * kib ? std::pair{kib * kib, "MB"}
                                                       : std::pair{kib * kib * kib, "GB"};
  return fmt::format("{:.1f}/{:.1f} {}", done / scale, total / scale, unit);
}

std::string format_time(double seconds) {
  // Fractions are cut off and hours stay in the minutes: 3700 gives "61:40". A negative remainder,
  // when more arrived than announced, becomes "00:00".
  const auto whole = std::clamp<int64_t>(static_cast<int64_t>(seconds), 0, 359999);
  return fmt::format("{:02d}:{:02d}", whole / 60, whole % 60);
}

DownloadMeter::DownloadMeter(const std::string& label, std::optional<uint64_t> total)
    : label(clean_label(label)), total(total), started(Clock::now()) {}

MeterLine DownloadMeter::header(int width) const { return fit({{"  ↓ ", accent}, {label, foreground}}, width); }

MeterLine DownloadMeter::row(int width) const {
  return fit(end.load() == End::running ? running_row(*this, width) : final_row(*this), width);
}

std::string to_markup(const MeterLine& line) {
  std::string markup;
  for (const auto& [text, colour] : line) {
    markup += colour.empty() ? tui::escape(text) : fmt::format("[{}]{}[/]", colour, tui::escape(text));
  }
  return markup;
}

std::string to_escaped(const MeterLine& line, bool colour) {
  std::string text;
  for (const auto& [piece, style] : line) {
    const std::string codes = colour ? ansi_of(style) : "";
    text += codes.empty() ? piece : codes + piece + "\x1b[0m";
  }
  return text;
}

// Off the main thread no handler is installed and Ctrl+C is left alone. The handler holds a copy
// of `cancel_`, so the destructor's check relies on copies of an Event sharing one state.
CtrlCCancels::CtrlCCancels()
    : route_(is_main_thread() ? on_signal(SIGINT, [cancel = cancel_] { cancel.set(); }) : ScopeExit()) {}

CtrlCCancels::~CtrlCCancels() {
  // The handler has to go first, or the signal raised next would come back to it.
  route_.run();
  if (cancel_.is_set()) ::kill(::getpid(), SIGINT);
}

std::string read_with_meter(net::HttpStream& stream, const std::string& label, const BodyLimit& limit) {
  const std::string length = stream.head().header("content-length");
  const std::string encoding = to_lower(stream.head().header("content-encoding"));
  std::optional<uint64_t> total;
  // Content-Length counts bytes as sent, so under a coding such as gzip it need not match the body
  // read here. The total then stays unknown, as it does for a length of 0, and the completeness
  // check is skipped.
  if (is_digits(length) && (encoding.empty() || encoding == "identity")) {
    if (const auto parsed = parse_int(length); parsed && *parsed > 0) total = static_cast<uint64_t>(*parsed);
  }
  DownloadMeter meter(label, total);
  std::string body;
  // Declared after the meter and so destroyed before it, which ends the thread while the meter it
  // reads still exists.
  Painter painter(meter);
  const auto show_end = [&](DownloadMeter::End end) {
    meter.end = end;
    painter.finish();
    if (!painter.active()) tui::console().print(to_markup(meter.row(tui::console().width())));
  };
  if (!painter.active()) tui::console().print(to_markup(meter.header(tui::console().width())));
  try {
    while (const auto chunk = stream.read()) {
      body += *chunk;
      meter.done = body.size();
      // The check follows the append, so the body may exceed the limit by up to one chunk before
      // it is refused; a body of exactly the limit passes.
      if (body.size() > limit.bytes) throw ValueError(limit.too_large);
    }
    // Thrown inside the try block, so that a wrong length is also drawn as failed.
    if (total && body.size() != *total) {
      throw Error(fmt::format("{} download is incomplete ({}/{} bytes).", label, body.size(), *total));
    }
  } catch (const Interrupted&) {
    show_end(DownloadMeter::End::cancelled);
    throw;
  } catch (const ExitRequest&) {
    show_end(DownloadMeter::End::cancelled);
    throw;
  } catch (...) {
    show_end(DownloadMeter::End::failed);
    throw;
  }
  show_end(DownloadMeter::End::finished);
  return body;
}

namespace {

// Uses a fresh meter with no bytes counted, so the row ends in "0 B · 00:00".
void show_cancelled(const std::string& label) {
  DownloadMeter meter(label);
  meter.end = DownloadMeter::End::cancelled;
  const int width = tui::console().width();
  tui::console().print(to_markup(meter.header(width)));
  tui::console().print(to_markup(meter.row(width)));
}

}  // namespace

std::string download(const std::string& url, const std::string& label, Seconds timeout, const net::Fields& headers,
                     const net::Fields& cookies) {
  // Declared first and so destroyed last: the stream is closed before SIGINT is passed on.
  const CtrlCCancels ctrl_c;
  const net::HttpRequest request{
      .url = url, .headers = headers, .cookies = cookies, .timeout = timeout, .cancel = ctrl_c.cancel()};
  const auto stream = open_for_meter(request, label);
  if (stream->head().status >= 400) throw Error(fmt::format("HTTP Error {}: {}", stream->head().status, url));
  return read_with_meter(*stream, label);
}

// Only an interruption draws a row here; other errors leave without one.
std::unique_ptr<net::HttpStream> open_for_meter(const net::HttpRequest& request, const std::string& label) try {
  return std::make_unique<net::HttpStream>(request);
} catch (const Interrupted&) {
  show_cancelled(label);
  throw;
}

}  // namespace qorvane::extensions
