/*
 * Reduces each output to a set of words and compares it with up to five earlier ones, to count the
 * steps that bring nothing new. An output that fails the comparison sets the count back to zero
 * and rearms the notice.
 */
#include "engine/repetition.hpp"

#include <algorithm>
#include <utility>

#include "base/regex.hpp"
#include "base/terms.hpp"
#include "base/text.hpp"
#include "foundation/runtime_config.hpp"

namespace qorvane::engine {
namespace {

constexpr size_t remembered_steps = 5;

std::set<std::string> output_fingerprint(std::string_view output) {
  static const Regex escape(R"(\x1b\[[0-9;?]*[A-Za-z])");
  static const Regex date_time(R"(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}\S*)");
  static const Regex hex(R"(0x[0-9a-fA-F]+)");
  static const Regex long_number(R"(\b\d{7,}(?:\.\d+)?\b)");
  // Escape codes go first, as one inside a time or a number would hide it from the patterns that
  // follow.
  const std::string text = hex.replace(date_time.replace(escape.replace(output, ""), "<TS>"), "<HEX>");
  const Strings words = split_words(long_number.replace(text, "<N>"));
  return {words.begin(), words.end()};
}

/// The share of all their words that the two have in common. `a` is not empty.
double output_similarity(const std::set<std::string>& a, const std::set<std::string>& b) {
  const size_t common = count_shared(a, b);
  // With 8 shared words in two sets of 10 this is 8 / 12, about 0.67.
  return static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
}

}  // namespace

void RepetitionDetector::observe(std::string_view output) {
  if (is_blank(output)) return;
  Fingerprint fingerprint = output_fingerprint(output);
  const double threshold = foundation::config_number("output_similarity");
  const auto alike = [&](const Fingerprint& earlier) { return output_similarity(fingerprint, earlier) > threshold; };
  // The second test catches steps that alternate: in A B A B A the fifth output matches two
  // earlier ones, though not the one just before it.
  if (!fingerprint.empty() && !recent_.empty() &&
      (alike(recent_.back()) || std::ranges::count_if(recent_, alike) >= 2)) {
    ++count_;
  } else {
    count_ = 0;
    noticed_ = false;
  }
  recent_.push_back(std::move(fingerprint));
  if (recent_.size() > remembered_steps) recent_.pop_front();
}

bool RepetitionDetector::take_first_notice() { return !std::exchange(noticed_, true); }

}  // namespace qorvane::engine
