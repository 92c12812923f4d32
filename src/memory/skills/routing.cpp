/*
 * Orders the catalogue's skills by how well they fit a task, either by counting shared words or by
 * asking the gateway. `candidates` turns each skill into one line of text, on which both ways
 * work. `rank_local` compares the task's words with the kept words of the catalogue, while `rank`
 * sends the texts to the gateway and falls back to the same word count when no ranking comes back.
 * Both first look at their last answer, which holds for the same catalogue object, task and count.
 */
#include "memory/skills/routing.hpp"

#include "base/data.hpp"
#include "base/hash.hpp"
#include "base/lists.hpp"
#include "base/locked.hpp"
#include "base/regex.hpp"
#include "base/terms.hpp"
#include "base/utf8.hpp"
#include "gateway/embeddings.hpp"
#include "memory/recent_results.hpp"
#include "memory/skills/catalogue.hpp"

namespace qorvane::memory::skill_router {
namespace {

using gateway::embeddings::Candidate;

// A skill "pdf" described as "Reads files" with triggers "scan" and "ocr" becomes "pdf: Reads
// files. triggers: scan, ocr". The name and triggers therefore count as words too.
std::vector<Candidate> candidates(const SkillCatalogue& catalogue) {
  std::vector<Candidate> all;
  for (const SkillMetadata& skill : catalogue.skills) {
    std::string text = skill.name + ": " + skill.description;
    if (!skill.trigger_patterns.empty()) text += ". triggers: " + join(skill.trigger_patterns, ", ");
    all.push_back({skill.name, std::move(text)});
  }
  return all;
}

/// Common Chinese words also count as the English ones in which skills are described.
Terms tokens_of(std::string_view text) {
  static const Regex word("[a-z0-9]+");
  const Strings words = word.find_texts(case_fold(text));
  Terms tokens(words.begin(), words.end());
  for (const std::string& run : ideograph_runs(text)) {
    // A run of one character has no pair to stand for it, so it is added itself.
    if (char_count(run) == 1) tokens.insert(run);
    add_character_pairs(tokens, run);
    for (const auto& [phrase, aliases] : data_json("skills/aliases.json").members()) {
      // The phrase may stand anywhere in the run, and the run's own tokens stay beside the
      // aliases.
      if (contains(run, phrase)) std::ranges::copy(aliases.strings(), std::inserter(tokens, tokens.end()));
    }
  }
  return tokens;
}

/// Each skill's name and words, in the catalogue's order.
using SkillWords = std::vector<std::pair<std::string, Terms>>;

SkillWords words_of(const std::vector<Candidate>& skills) {
  SkillWords words;
  for (const auto& [name, text] : skills) words.emplace_back(name, tokens_of(text));
  return words;
}

// Skills that share no word are left out, so the answer may be empty. Equal keys of a multimap
// keep their order of insertion, so ties stay in catalogue order: with 1, 2 and 1 shared words,
// skills a, b and c come out as b, a, c.
Strings rank_by_tokens(std::string_view task, const SkillWords& skills) {
  const Terms wanted = tokens_of(task);
  std::multimap<size_t, std::string, std::greater<>> matches;
  for (const auto& [name, words] : skills) {
    if (const size_t shared = count_shared(words, wanted)) matches.emplace(shared, name);
  }
  Strings names;
  for (const auto& [shared, name] : matches) names.push_back(name);
  return names;
}

Strings rank_by_tokens(std::string_view task, const std::vector<Candidate>& skills) {
  return rank_by_tokens(task, words_of(skills));
}

/// The skills' words, which are the same whatever the task, for the catalogue they were read from. A catalogue is
/// never changed, only replaced.
std::shared_ptr<const SkillWords> words_of(const std::shared_ptr<const SkillCatalogue>& catalogue) {
  struct Kept {
    // Holding the catalogue keeps its address from being used again, so comparing pointers is
    // enough to tell that it is the same one.
    std::shared_ptr<const SkillCatalogue> catalogue;
    std::shared_ptr<const SkillWords> words;
  };
  static Locked<Kept> kept;
  // The lock ends with this statement. Two threads may then both make the words; each returns its
  // own, and the later one is kept.
  if (const auto known = kept.lock(); known->catalogue == catalogue && known->words) return known->words;
  // Made outside the lock, so that a reader does not wait for another thread's making of them.
  auto words = std::make_shared<const SkillWords>(words_of(candidates(*catalogue)));
  kept.set({catalogue, words});
  return words;
}

Strings rank_by_gateway(std::string_view task, const std::vector<Candidate>& skills, const Json& session, size_t k) {
  const auto ranking = gateway::embeddings::rank(task, skills, static_cast<int>(k), session);
  // Only a missing ranking falls back to words. One that is there but empty is taken as the answer
  // that nothing fits.
  if (!ranking) return rank_by_tokens(task, skills);
  Strings names;
  for (const auto& [name, score] : *ranking) {
    // A score must still be above zero at four decimals: 0.00006 rounds to 0.0001 and stays,
    // 0.00004 rounds to 0 and goes. A name that was not among the candidates is dropped.
    if (round_to(score, 4) > 0 && std::ranges::count(skills, name, &Candidate::id) > 0) names.push_back(name);
  }
  return names;
}

/// The last ranking made. A catalogue is never changed, only replaced, so it holds while the catalogue, the words
/// and the count asked are the same.
class LastRanking {
 public:
  std::optional<Strings> find(const std::shared_ptr<const SkillCatalogue>& catalogue, std::string_view words,
                              size_t k) const {
    // Catalogues are compared by identity, so a new scan misses here even when it found the same
    // skills.
    const auto known = last_.lock();
    if (known->catalogue != catalogue || known->words != words || known->k != k) return std::nullopt;
    return known->names;
  }
  void keep(std::shared_ptr<const SkillCatalogue> catalogue, std::string_view words, size_t k, Strings names) {
    last_.set({std::move(catalogue), std::string(words), k, std::move(names)});
  }

 private:
  struct Ranked {
    std::shared_ptr<const SkillCatalogue> catalogue;
    std::string words;
    size_t k = 0;
    Strings names;
  };
  Locked<Ranked> last_;
};

}  // namespace

Strings rank_local(std::string_view task, size_t k) { return rank_local(task, k, get_all_metadata()); }

Strings rank_local(std::string_view task, size_t k, std::shared_ptr<const SkillCatalogue> catalogue) {
  // Separate from the one in `rank`, so that the two ways of ranking never answer for each other.
  static LastRanking last;
  if (auto known = last.find(catalogue, task, k)) return *std::move(known);
  // Cut after the ranking, with 0 raised to 1, so the best match is still given.
  Strings names = only_first(rank_by_tokens(task, *words_of(catalogue)), std::max<size_t>(k, 1));
  last.keep(catalogue, task, k, names);
  return names;
}

// The result is dropped on purpose: the call leaves the words in the static store of `words_of`,
// where the next `rank_local` on the same catalogue finds them.
void read_words_ahead(const std::shared_ptr<const SkillCatalogue>& catalogue) { words_of(catalogue); }

Strings rank(std::string_view task, const Json& session, size_t k) {
  return rank(task, session, k, get_all_metadata());
}

Strings rank(std::string_view task, const Json& session, size_t k, std::shared_ptr<const SkillCatalogue> catalogue) {
  static RecentResults<Strings> recent;
  // The steps of a turn ask alike.
  static LastRanking last;
  const std::string_view query = trim_view(task);
  // Looked up before the candidates and the key are built, so a repeated question costs neither.
  if (auto known = last.find(catalogue, query, k)) return *std::move(known);
  const auto skills = candidates(*catalogue);
  if (query.empty() || skills.empty()) return {};
  std::string key = fmt::format("{} {}", k, query);
  // The key holds the count, the query and every skill's text, so a replaced catalogue with the
  // same texts gives the same key, and a changed description a new one. The zero character marks
  // where each text begins.
  for (const Candidate& skill : skills) key += '\0' + skill.text;
  Strings names = recent.get(
      sha1_hex(key), [&] { return only_first(rank_by_gateway(query, skills, session, k), std::max<size_t>(k, 1)); });
  last.keep(catalogue, query, k, names);
  return names;
}

}  // namespace qorvane::memory::skill_router
