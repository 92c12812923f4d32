/*
 * Turns content into encoded chunks and routes each to one destination. Printing renders first,
 * then offers the chunk to the open status region, and writes it only if the region declines.
 * Urgent prints and those of a capturing thread skip that offer. Settings shared between threads
 * sit behind one lock, held just long enough to copy or change a value, while captures are tracked
 * per thread.
 */
#include "tui/console.hpp"

#include "base/text.hpp"

namespace qorvane::tui {
namespace {

/// The `Console::capture` that this thread is inside.
struct ThreadCapture {
  const Console* console = nullptr;
  std::string* output = nullptr;
};
// Being per thread, a capture leaves what other threads print meanwhile on its usual way.
thread_local ThreadCapture thread_capture;

}  // namespace

Console::Console() : state_({.theme = std::make_shared<const Theme>()}) {}

std::shared_ptr<Console> Console::silent() {
  return writing_to([](std::string_view) {});
}

// The empty sink makes write fall through to the captured string.
std::shared_ptr<Console> Console::capturing(const CaptureOptions& options) { return writing_to({}, options); }

std::shared_ptr<Console> Console::writing_to(Sink sink, const CaptureOptions& options) {
  auto made = std::make_shared<Console>();
  // This field is read without the lock, so it is set before the console is handed to anyone.
  made->detached_ = options;
  made->set_theme(console().theme());
  made->set_sink(std::move(sink));
  return made;
}

void Console::print(std::string_view markup, const PrintOptions& options) { print(Text::from_markup(markup), options); }

void Console::print(const Renderable& content, const PrintOptions& options) {
  const std::string chunk = render(content, options);
  if (!options.urgent && thread_capture.console != this) {
    // The local pointer keeps the region alive during the call, even if another thread replaces
    // it.
    if (const auto open = region(); open && open->defer(chunk)) return;
  }
  write(chunk);
}

void Console::print_text(std::string_view text, std::string_view style) { print(Text(text, style)); }

void Console::rule(std::string_view style) { print_text(repeat("─", width()), style); }

void Console::clear() {
  if (is_terminal()) write("\x1b[2J\x1b[H");
}

// The first match wins: this thread's capture, then a sink, then the captured string of a detached
// console, then the screen.
void Console::write(std::string_view chunk) {
  if (chunk.empty()) return;
  if (thread_capture.console == this) {
    *thread_capture.output += strip_ansi(chunk);
  } else if (const Sink sink = Sink(state_.lock()->sink)) {
    // This is a copy taken under the lock and called outside it, so the sink may itself use the
    // console.
    sink(chunk);
  } else if (detached_) {
    state_.lock()->captured += chunk;
  } else {
    screen().write(chunk);
  }
}

std::string Console::render(const Renderable& content, const PrintOptions& options) const {
  const auto active = theme();
  const ColorDepth depth = color_depth();
  const Style base = active->resolve(layer("foreground", options.style));
  // Wrapping needs a detached console or a live terminal; output sent to a file or captured from
  // the screen console keeps its long lines whole.
  Lines lines = content.render({*active, width(), options.wrap && (detached_ || is_terminal())});
  std::string out;
  for (size_t at = 0; at < lines.size(); ++at) {
    underlay(lines[at], base);
    // A line that the next one continues keeps its blanks: what follows it is written after them.
    const bool ends_row = options.newline || at + 1 < lines.size();
    // With newline off and two lines, the first still gets its line break and the second does not.
    out += ends_row ? encode_row(std::move(lines[at]), depth) : encode_line(lines[at], depth);
    if (ends_row) out += '\n';
  }
  return out;
}

bool Console::is_terminal() const { return !detached_ && thread_capture.console != this && screen().is_terminal(); }

int Console::width() const {
  // A width that was set wins over both the capture options and the terminal's size.
  if (const std::optional<int> fixed = state_.lock()->width) return *fixed;
  return detached_ ? detached_->width : screen().size().columns;
}

void Console::set_width(std::optional<int> columns) { state_.lock()->width = columns; }

int Console::height() const { return detached_ ? Size{}.rows : screen().size().rows; }

ColorDepth Console::color_depth() const {
  const ColorDepth depth = detached_ ? detached_->depth : detect_color_depth(screen().fd());
  // Taking the lower of the two means that disabling colour cannot raise a depth already below
  // none.
  return state_.lock()->color ? depth : std::min(depth, ColorDepth::none);
}

void Console::disable_color() { state_.lock()->color = false; }

std::shared_ptr<const Theme> Console::theme() const { return state_.lock()->theme; }

void Console::set_theme(std::shared_ptr<const Theme> theme) { state_.lock()->theme = std::move(theme); }

void Console::set_sink(Sink sink) { state_.lock()->sink = std::move(sink); }

std::shared_ptr<StatusRegion> Console::region() const { return state_.lock()->region; }

void Console::set_region(std::shared_ptr<StatusRegion> region) {
  // Swapped, so that the earlier region is released outside the lock: it may print as it goes.
  state_.lock()->region.swap(region);
}

std::string Console::captured() const { return state_.lock()->captured; }

std::string Console::capture(const std::function<void()>& work) {
  std::string output;
  // The outer capture is put back even if the work throws, so captures can nest. The output string
  // must outlive this scope, as the thread's record points to it.
  const ScopeExit restore([outer = std::exchange(thread_capture, {this, &output})] { thread_capture = outer; });
  work();
  return output;
}

Console& console() { return *shared_console(); }

const std::shared_ptr<Console>& shared_console() {
  // Built on first use, which the language makes safe across threads, and left without capture
  // options, so it draws on the screen.
  static const auto instance = std::make_shared<Console>();
  return instance;
}

}  // namespace qorvane::tui
