/*
 * Runs PCRE2 patterns over text. A `Regex` refers to a `Program`, which compiles a form for each
 * pairing of anchor and native or interpreted code when it is first needed, and from then on hands
 * it out without locking. Every operation on a subject comes down to `match_here`, which works in
 * the calling thread's `Scratch`. `run` copies the offsets from there into a `Match`, because the
 * thread's next match overwrites them.
 */
#include "base/regex.hpp"

// Has to precede the header, which uses it to map the plain names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace qorvane {
namespace {

template <class T>
using Owned = std::unique_ptr<T, void (*)(T*)>;

std::string error_text(int code) {
  PCRE2_UCHAR buffer[160];
  pcre2_get_error_message(code, buffer, sizeof buffer);
  return reinterpret_cast<const char*>(buffer);
}

/// What a thread needs to run matches.
struct Scratch {
  // Counts the whole match as well. Groups beyond it can still take part in matching, but `run`
  // reports them as unset.
  static constexpr uint32_t max_groups = 128;

  Scratch() {
    // The limits turn runaway backtracking into an error that `match_here` throws. The heap limit
    // is in kibibytes, so it comes to 256 MiB.
    pcre2_set_match_limit(context.get(), 50'000'000);
    pcre2_set_heap_limit(context.get(), 256 * 1024);
    pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
  }

  Owned<pcre2_match_data> data{pcre2_match_data_create(max_groups, nullptr), pcre2_match_data_free};
  Owned<pcre2_match_context> context{pcre2_match_context_create(nullptr), pcre2_match_context_free};
  Owned<pcre2_jit_stack> stack{pcre2_jit_stack_create(32 << 10, 64 << 20, nullptr), pcre2_jit_stack_free};
};

}  // namespace

/// A pattern and its compiled forms. Native code takes far longer to make than a few short matches
/// take to run, so it is made only once the pattern has seen enough text.
struct Regex::Program {
  struct Form {
    std::mutex mutex;
    Owned<pcre2_code> owned{nullptr, pcre2_code_free};
    // Points to what `owned` holds and is set only after it, so whoever reads a non-null value
    // needs no lock.
    std::atomic<const pcre2_code*> code = nullptr;
  };

  const pcre2_code* code(Anchor anchor, size_t subject_size) {
    constexpr size_t worth_native = 4096;
    constexpr size_t cost_of_a_call = 64;
    // Each call adds the subject's size plus 64, so that many short matches count too. From zero,
    // subjects of 36 bytes add 100 a call, and the 41st call reaches 4100 and gets native code.
    // After that the load alone decides and the counter is no longer written.
    const bool native =
        work.load(std::memory_order_relaxed) >= worth_native || (work += subject_size + cost_of_a_call) >= worth_native;
    Form& form = forms[static_cast<size_t>(anchor)][native ? 1 : 0];
    if (const auto* ready = form.code.load()) return ready;
    const std::lock_guard lock(form.mutex);
    // Another thread may have compiled the form while this one waited for the lock. A compilation
    // that throws leaves the form empty, so the next call tries again.
    if (!form.owned) form.owned = compile(anchor, native);
    return form.code = form.owned.get();
  }

  Owned<pcre2_code> compile(Anchor anchor, bool native) const {
    // Invalid UTF-8 in a subject does not fail the call; such bytes just never match. `\C` is
    // refused because it could split a character.
    uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C;
    if (!(flags & ascii)) options |= PCRE2_UCP;
    if (flags & icase) options |= PCRE2_CASELESS;
    if (flags & multiline) options |= PCRE2_MULTILINE;
    if (flags & dotall) options |= PCRE2_DOTALL;
    if (flags & extended) options |= PCRE2_EXTENDED;
    if (anchor != Anchor::nowhere) options |= PCRE2_ANCHORED;
    if (anchor == Anchor::both) options |= PCRE2_ENDANCHORED;
    int error = 0;
    PCRE2_SIZE offset = 0;
    Owned<pcre2_code> compiled(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr),
        pcre2_code_free);
    if (!compiled) throw RegexError(fmt::format("{} at position {}", error_text(error), offset));
    // PCRE2 10.42's native code lets these three classes miss non-ASCII characters when UCP is off.
    const bool miscompiled = (flags & ascii) && contains_any(pattern, {"\\D", "\\S", "\\W"});
    // The result can be ignored: without native code `pcre2_match` interprets the pattern.
    if (native && !miscompiled) pcre2_jit_compile(compiled.get(), PCRE2_JIT_COMPLETE);
    return compiled;
  }

  std::string pattern;
  unsigned flags = none;
  std::atomic<size_t> work = 0;
  Form forms[3][2];
};

std::string_view Regex::Match::view(size_t group) const {
  return matched(group) ? subject_.substr(start(group), end(group) - start(group)) : std::string_view();
}

bool Regex::Match::matched(size_t group) const { return group <= group_count() && start(group) != PCRE2_UNSET; }

Regex::Regex(std::string_view pattern, unsigned flags) : program_(std::make_shared<Program>()) {
  program_->pattern = pattern;
  program_->flags = flags;
}

std::optional<Regex> Regex::compile(std::string_view pattern, unsigned flags, std::string* error) {
  Regex regex(pattern, flags);
  try {
    // The constructor compiles nothing, so one form is made here to bring a syntax error to light.
    regex.program_->code(Anchor::nowhere, 0);
    return regex;
  } catch (const RegexError& failure) {
    if (error) *error = failure.what();
    return std::nullopt;
  }
}

std::string Regex::escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (contains("()[]{}?*+-|^$\\.&~# \t\n\r\v\f", {&c, 1})) out += '\\';
    out += c;
  }
  return out;
}

const std::string& Regex::pattern() const { return program_->pattern; }

namespace {
const Scratch& scratch() {
  // One for each thread, since a match writes its offsets here. They hold only until the same
  // thread's next match.
  thread_local const Scratch scratch;
  return scratch;
}
}  // namespace

int Regex::match_here(std::string_view subject, size_t from, Anchor anchor, bool skip_empty, uint32_t* groups) const {
  const pcre2_code* compiled = program_->code(anchor, subject.size());
  if (groups) pcre2_pattern_info(compiled, PCRE2_INFO_CAPTURECOUNT, groups);
  const int found =
      pcre2_match(compiled, reinterpret_cast<PCRE2_SPTR>(subject.empty() ? "" : subject.data()), subject.size(), from,
                  skip_empty ? PCRE2_NOTEMPTY_ATSTART : 0, scratch().data.get(), scratch().context.get());
  if (found < 0 && found != PCRE2_ERROR_NOMATCH) throw RegexError(error_text(found));
  return found;
}

std::optional<Regex::Match> Regex::run(std::string_view subject, size_t from, Anchor anchor, bool skip_empty) const {
  if (from > subject.size()) return std::nullopt;
  uint32_t groups = 0;
  const int found = match_here(subject, from, anchor, skip_empty, &groups);
  if (found < 0) return std::nullopt;
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(scratch().data.get());
  Match match;
  match.subject_ = subject;
  // `found` is one more than the highest group that matched, or 0 when the scratch was too small
  // and all its pairs are filled. The resize below marks the remaining groups as unset: `(a)|(b)`
  // on `a` gives 2, and the third pair is added.
  match.offsets_.assign(offsets,
                        offsets + size_t{2} * (found > 0 ? static_cast<uint32_t>(found) : Scratch::max_groups));
  match.offsets_.resize(size_t{2} * (groups + 1), PCRE2_UNSET);
  return match;
}

bool Regex::test(std::string_view subject) const {
  // Whether it matches needs no copy of where.
  return match_here(subject, 0, Anchor::nowhere, false) >= 0;
}
std::optional<Regex::Match> Regex::search(std::string_view subject, size_t from) const {
  return run(subject, from, Anchor::nowhere);
}
std::optional<Regex::Match> Regex::match(std::string_view subject, size_t at) const {
  return run(subject, at, Anchor::start);
}
std::optional<Regex::Match> Regex::full_match(std::string_view subject) const { return run(subject, 0, Anchor::both); }

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> matches;
  for (auto match = search(subject); match;) {
    const Match& last = matches.emplace_back(std::move(*match));
    // After an empty match the search resumes at the same place but may not be empty there, or the
    // loop would never end. `x*` on `ax` gives an empty match at 0, `x` at 1 and an empty match at
    // 2.
    match = run(subject, last.end(), Anchor::nowhere, last.start() == last.end());
  }
  return matches;
}

Strings Regex::find_texts(std::string_view subject) const {
  Strings texts;
  for (const Match& match : find_all(subject)) texts.push_back(match.str());
  return texts;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement) const {
  return replace(subject, [&](const Match& match) {
    std::string out;
    for (size_t at = 0; at < replacement.size(); ++at) {
      // One digit names a group, `$0` being the whole match, `$$` gives a single dollar, and any
      // other `$` stays as it is. If group 1 is `ab`, `$1-$$` becomes `ab-$` and `$12` becomes
      // `ab2`.
      const char next = replacement[at] == '$' && at + 1 < replacement.size() ? replacement[at + 1] : '\0';
      const bool group = next >= '0' && next <= '9';
      out += group ? match.view(static_cast<size_t>(next - '0')) : replacement.substr(at, 1);
      if (group || next == '$') ++at;
    }
    return out;
  });
}

std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const Match&)>& replacement) const {
  std::string out;
  size_t copied = 0;
  for (const Match& match : find_all(subject)) {
    out.append(subject.substr(copied, match.start() - copied)).append(replacement(match));
    copied = match.end();
  }
  out += subject.substr(copied);
  return out;
}

Strings Regex::split(std::string_view subject) const {
  Strings pieces;
  size_t start = 0;
  for (const Match& match : find_all(subject)) {
    pieces.emplace_back(subject.substr(start, match.start() - start));
    start = match.end();
  }
  // The rest is added even when empty, so there is always one piece more than there are matches:
  // `,` splits `a,,b` into `a`, an empty piece and `b`.
  pieces.emplace_back(subject.substr(start));
  return pieces;
}

}  // namespace qorvane
