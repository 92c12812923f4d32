// qorvane-datasets: builds training sets from the logs that the agent keeps when asked to.

#include "base/error.hpp"
#include "base/exit.hpp"
#include "foundation/dataset.hpp"
#include "memory/signals/mem_signals.hpp"
#include "memory/signals/signal_datasets.hpp"
#include "safety/redact_dataset.hpp"

namespace qorvane::app {
namespace {

using foundation::dataset::Builder;
using foundation::dataset::Request;

QORVANE_ERROR(UsageError, ValueError);

constexpr std::string_view usage = "usage: qorvane-datasets {} [-h] [-o OUT] [--val-frac VAL_FRAC] [roots ...]\n";

std::vector<Builder> builders() {
  return {
      memory::mem_signals::salience_dataset(),
      safety::redact_dataset(),
      memory::precheck_dataset(),
      memory::rerank_dataset(),
      memory::stuck_dataset(),
  };
}

bool asks_for_help(const std::string& word) { return is_one_of(word, {"-h", "--help"}); }

void print_overview() {
  fmt::print(usage, "DATASET");
  fmt::print("\ndatasets:\n");
  for (const Builder& builder : builders()) fmt::print("  {:<10} {}\n", builder.name, builder.description);
}

void print_help(const Builder& builder) {
  fmt::print(usage, builder.name);
  fmt::print(
      "\n{}\n\n"
      "  roots                Dirs/files to scan. Default: $HOME and cwd.\n"
      "  -o, --out OUT        Output directory. Default: {}\n"
      "  --val-frac VAL_FRAC  Fraction of the rows kept for validation. Default: {}\n",
      builder.description, builder.default_out, Request().val_frac);
}

void apply_option(Request& request, const std::string& name, const std::string& value) {
  if (name != "--val-frac") {
    request.out_dir = expand_user(value);
    return;
  }
  const auto fraction = parse_double(value);
  if (!fraction || *fraction < 0 || *fraction > 1) throw UsageError("--val-frac expects a number from 0 to 1");
  request.val_frac = *fraction;
}

Request parse_request(const Builder& builder, std::span<const std::string> words) {
  Request request{.out_dir = builder.default_out};
  for (size_t at = 0; at < words.size(); ++at) {
    auto [name, value] = split_once(words[at], "=");
    if (!name.starts_with('-')) {
      request.roots.emplace_back(words[at]);
      continue;
    }
    if (!is_one_of(name, {"-o", "--out", "--val-frac"})) throw UsageError("unrecognized argument: " + words[at]);
    if (name == words[at] && at + 1 < words.size()) value = words[++at];
    if (value.empty()) throw UsageError(name + " expects a value");
    apply_option(request, name, value);
  }
  if (request.roots.empty()) request.roots = {user_home(), current_dir()};
  return request;
}

void run(const Strings& words) {
  if (words.empty()) throw UsageError("name a dataset; --help lists them");
  if (asks_for_help(words.front())) return print_overview();
  const auto table = builders();
  const auto builder = std::ranges::find(table, words.front(), &Builder::name);
  if (builder == table.end()) throw UsageError("unknown dataset: " + words.front());
  if (std::ranges::any_of(words, asks_for_help)) return print_help(*builder);

  const Json report = builder->build(parse_request(*builder, std::span(words).subspan(1)));
  fmt::print("{}\n", join(builder->summary(report), "\n"));
}

int report_failure(const std::exception& error) {
  const bool misuse = dynamic_cast<const UsageError*>(&error) != nullptr;
  if (misuse) fmt::print(stderr, usage, "DATASET");
  fmt::print(stderr, "qorvane-datasets: error: {}\n", error.what());
  return misuse ? 2 : 1;
}

}  // namespace
}  // namespace qorvane::app

int main(int argc, char** argv) {
  try {
    qorvane::app::run({argv + 1, argv + argc});
  } catch (const std::exception& error) {
    qorvane::exit_process(qorvane::app::report_failure(error));
  }
  qorvane::exit_process(0);
}
