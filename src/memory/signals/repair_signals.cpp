/*
 * Takes a user's message through capture, classification and reflection. The capture collects the
 * exchange and logs it; one judge then names the kind of follow-up, and a second is asked only
 * when that kind is a repair. What the judges quote is checked against the exchange, and a repair
 * without the needed quotes is downgraded before it is logged or acted on. Records carry the run's
 * ids except for error records, which name the failed stage instead.
 */
#include "memory/signals/repair_signals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/enum_names.hpp"
#include "base/lenient_json.hpp"
#include "base/utf8.hpp"
#include "memory/memories/ask_model.hpp"
#include "memory/signals/signal_log.hpp"

namespace qorvane::memory::repair_signals {
namespace {

constexpr std::string_view log_filename = "repair_signals.jsonl";
constexpr size_t logged_chars = 800;
constexpr size_t analysis_chars = 500;
// The similarity search looks further back than the prompt: 12 earlier messages are compared, but
// the judges are shown the last 4.
constexpr size_t messages_compared = 12;
constexpr size_t messages_shown = 4;

// The names below stand in the same order, so a new kind needs its name at the same position and a
// higher count. The value `unclear` also serves for a repair that could not be proven.
enum class Kind { restated, contradicted, confused, refined, redirected, proceeding, unclear };
constexpr EnumNames<Kind, 7> kinds{
    {"restated", "contradicted", "confused", "refined", "redirected", "proceeding", "unclear"}};

/// Whether the kind says that something went wrong.
bool is_repair(Kind kind) { return kind == Kind::restated || kind == Kind::contradicted || kind == Kind::confused; }

// Each anchor is either a verbatim quote from its source or empty, so an empty one means that the
// model gave no quote or one that was not found.
struct RepairVerdict {
  Kind kind = Kind::unclear;
  std::string later_anchor;    ///< from the latest message
  std::string earlier_anchor;  ///< from an earlier one
  std::string about;           ///< from the previous answer
};

// The first two are checked quotes or empty. The analysis is the model's own wording, cut to
// length but not checked.
struct RepairReflection {
  std::string understood;  ///< from the previous answer
  std::string asked;       ///< from the user
  std::string analysis;
};

std::string logged(std::string_view text) { return signal_log::redacted(text, logged_chars); }

void log_event(std::string_view kind, const RunIds& run, std::initializer_list<Json::Member> fields) {
  Json record = signal_log::new_record(kind);
  record.set("session_id", run.session_id).set("run_id", run.run_id).merge(Json::object(fields));
  signal_log::append(log_filename, record);
}

// Works on code points rather than bytes, so a pair is two characters in any script. Repeated
// pairs count once: "ababa" gives just "ab" and "ba". A single character stands for itself, so
// that one-character messages can still match, and an empty text gives an empty set.
std::set<std::u32string> bigrams(std::string_view text) {
  const std::u32string chars = to_utf32(collapse_spaces(text));
  if (chars.size() == 1) return {chars};
  std::set<std::u32string> pairs;
  for (size_t at = 0; at + 1 < chars.size(); ++at) pairs.insert(chars.substr(at, 2));
  return pairs;
}

// The minimum keeps the unsigned subtraction from wrapping: of 20 items the last 12 start at 8,
// and of 3 items they start at 0.
size_t start_of_last(const Strings& items, size_t count) { return items.size() - std::min(items.size(), count); }

// Needs at least one earlier message, because it reads the last one; `on_user_turn` ensures that
// before calling.
void log_followup(const Followup& followup) {
  const Strings& earlier = followup.earlier_messages;
  // Stays at -1, with a similarity of 0, when no compared message shares a character pair.
  // Otherwise it is an index into all the earlier messages, not into the compared window. On a tie
  // the older message stays, since a later one must score strictly higher.
  int64_t closest = -1;
  double best = 0;
  for (size_t at = start_of_last(earlier, messages_compared); at < earlier.size(); ++at) {
    if (const double score = similarity(followup.message, earlier[at]); score > best) {
      best = score;
      closest = static_cast<int64_t>(at);
    }
  }
  // Redacted before the cut, which could leave a secret's tail unrecognisable.
  const std::string answer = signal_log::redacted(followup.previous_answer, SIZE_MAX);
  log_event("followup", followup.run,
            {{"turn_index", earlier.size()},
             {"user", logged(followup.message)},
             {"assistant_tail", last_chars(answer, logged_chars)},
             {"prior_user", logged(earlier.back())},
             {"closest_prior_index", closest},
             {"closest_prior_similarity", best},
             {"prior_turn_reason", ""},
             {"prior_turn_deterministic", false}});
}

std::string describe_exchange(const Followup& followup) {
  const Strings& earlier = followup.earlier_messages;
  Strings lines;
  for (size_t at = start_of_last(earlier, messages_shown); at < earlier.size(); ++at) {
    // Numbered within the window: of 10 earlier messages, those at positions 6 to 9 are shown as 1
    // to 4.
    lines.push_back(fmt::format("[earlier user message {}] {}", lines.size() + 1, first_chars(earlier[at], 600)));
  }
  // The answer keeps its end and the user's message its beginning when they are too long.
  return fmt::format("{}\n\n[assistant's previous answer]\n{}\n\n[user's latest message]\n{}", join(lines, "\n"),
                     last_chars(followup.previous_answer, 2000), first_chars(followup.message, 2000));
}

/// The quote when one of the sources holds it character for character; otherwise nothing.
std::string anchored(const Json& quote, const Strings& sources) {
  const std::string text = trim(quote.text());
  // A quote must lie within a single source; one that runs across two messages is not accepted. A
  // blank quote comes out empty whichever branch is taken.
  return std::ranges::any_of(sources, [&](const std::string& source) { return contains(source, text); }) ? text : "";
}

// A reply without a known kind gives no verdict at all, while a known repair kind without proof
// becomes `unclear`. Every repair needs a quote from the latest message, and `restated` needs one
// from an earlier message too. So "contradicted" with just a later anchor stands, but "restated"
// with the same quotes does not. Other kinds are kept even without quotes.
std::optional<RepairVerdict> validate_verdict(const Json& reply, const Followup& followup) {
  const auto kind = kinds.parse(to_lower(trim(reply["kind"].str())));
  if (!kind) return std::nullopt;
  RepairVerdict verdict{.kind = *kind,
                        .later_anchor = anchored(reply["later_anchor"], {followup.message}),
                        .earlier_anchor = anchored(reply["earlier_anchor"], followup.earlier_messages),
                        .about = anchored(reply["about"], {followup.previous_answer})};
  const bool unproven = verdict.later_anchor.empty() || (*kind == Kind::restated && verdict.earlier_anchor.empty());
  if (is_repair(*kind) && unproven) verdict.kind = Kind::unclear;
  return verdict;
}

std::optional<RepairVerdict> classify(const Followup& followup, const Judges& judges) {
  auto verdict = validate_verdict(fenced_object(judges.classify(describe_exchange(followup))), followup);
  if (!verdict) return std::nullopt;
  // Logs the kind as it stands after the check, so an unproven repair appears here as `unclear`.
  log_event("verdict", followup.run,
            {{"turn_index", followup.earlier_messages.size()},
             {"kind_verdict", kinds.name(verdict->kind)},
             {"is_repair", is_repair(verdict->kind)},
             {"later_anchor", logged(verdict->later_anchor)},
             {"earlier_anchor", logged(verdict->earlier_anchor)},
             {"about", logged(verdict->about)}});
  return verdict;
}

std::optional<RepairReflection> reflect(const Followup& followup, const Judges& judges) {
  const Json reply = fenced_object(judges.reflect(describe_exchange(followup)));
  RepairReflection reflection{.understood = anchored(reply["understood"], {followup.previous_answer}),
                              .asked = or_default(anchored(reply["asked"], followup.earlier_messages),
                                                  anchored(reply["asked"], {followup.message})),
                              .analysis = first_chars(trim(reply["analysis"].text()), analysis_chars)};
  // One proven quote is enough. With neither, the analysis has nothing to rest on, so it is
  // neither logged nor passed on.
  if (reflection.understood.empty() && reflection.asked.empty()) return std::nullopt;
  log_event("reflection", followup.run,
            {{"turn_index", followup.earlier_messages.size()},
             {"understood", logged(reflection.understood)},
             {"asked", logged(reflection.asked)},
             {"analysis", signal_log::redacted(reflection.analysis, analysis_chars)}});
  return reflection;
}

/// Unredacted: it goes to the model, which holds both sides of the exchange already.
std::string format_note(Kind kind, const RepairReflection& reflection) {
  const auto quote = [](std::string_view label, const std::string& text) {
    return text.empty() ? "" : fmt::format("- {}: \"{}\"", label, text);
  };
  return join_present(
      {fmt::format("The user's message corrects the previous answer ({}).", kinds.name(kind)),
       quote("acted on", reflection.understood), quote("actually asked", reflection.asked), reflection.analysis},
      "\n");
}

}  // namespace

bool enabled() {
  static const bool on = signal_log::switched_on("QORVANE_REPAIR_SIGNALS");
  return on;
}

std::optional<Followup> on_user_turn(std::string_view text, const runtime::Thread& thread, const RunIds& run) {
  Followup followup{.message = trim(text), .run = run};
  Strings& earlier = followup.earlier_messages;
  // Each assistant text replaces the one before, which leaves the last non-blank answer at the end
  // of the loop.
  for (const runtime::Message& message : thread) {
    const std::string& content = message.content().str();
    if (is_blank(content)) continue;
    if (message.is_user()) earlier.push_back(content);
    if (message.is_assistant()) followup.previous_answer = content;
  }
  // The thread may already hold the current message. Left in, it would be compared with itself and
  // score as a perfect repetition.
  if (!earlier.empty() && trim_view(earlier.back()) == followup.message) earlier.pop_back();
  if (followup.message.empty() || earlier.empty() || followup.previous_answer.empty()) return std::nullopt;
  log_followup(followup);
  return followup;
}

void on_turn_end(runtime::ExitReason reason, const RunIds& run) {
  using enum runtime::ExitReason;
  // Other endings leave no record.
  if (reason == aborted || reason == interrupted || reason == user_denied) {
    log_event("outcome", run, {{"reason", to_string(reason)}});
  }
}

// Returns an empty string when classification fails, when the kind is no repair and when the
// reflection fails or proves nothing. The second judge is not called in the first two cases.
std::string review_followup(const Followup& followup, const Judges& judges) {
  std::optional<RepairVerdict> verdict;
  noting_failure("classify", [&] { verdict = classify(followup, judges); });
  if (!verdict || !is_repair(verdict->kind)) return "";
  std::optional<RepairReflection> reflection;
  // Wrapped apart from the classification, so the error record names the stage that failed. The
  // verdict has been logged by then and survives a failure here.
  noting_failure("reflect", [&] { reflection = reflect(followup, judges); });
  return reflection ? format_note(verdict->kind, *reflection) : "";
}

double similarity(std::string_view left, std::string_view right) {
  const auto ours = bigrams(left);
  const auto theirs = bigrams(right);
  const auto shared = static_cast<size_t>(
      std::ranges::count_if(ours, [&](const std::u32string& pair) { return theirs.contains(pair); }));
  // Also covers two empty texts, for which the division below would be 0 by 0.
  if (shared == 0) return 0;
  // Shared pairs over the size of the union. "abcd" and "abce" have three pairs each and share
  // "ab" and "bc", so the result is 2 / (3 + 3 - 2) = 0.5.
  return round_to(static_cast<double>(shared) / static_cast<double>(ours.size() + theirs.size() - shared), 4);
}

void noting_failure(std::string_view where, const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    signal_log::append(
        log_filename,
        signal_log::new_record("error").set("where", where).set("error", first_chars(describe(error), 300)));
  }
}

}  // namespace qorvane::memory::repair_signals
