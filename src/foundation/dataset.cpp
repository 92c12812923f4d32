/*
 * Turns the log files under a request's roots into shuffled training and validation rows, writes
 * them as JSON lines and lays out the report as text. `read_logs` yields the records and their
 * counts, `Shuffler::split` divides rows, and `write_rows` returns the path of each file it
 * stores. `summarize` works from the report alone, so that must carry the members its figures
 * name, besides `train_path` and `val_path`.
 */
#include "foundation/dataset.hpp"

namespace qorvane::foundation::dataset {
namespace {

/// Links to directories are not entered below a root.
void find_files(const Path& path, std::string_view filename, Strings& found) {
  // Resolved, so that a file reached through two roots or a link is one string for `unique_items`
  // to merge.
  if (path.filename() == filename && is_file(path)) found.push_back(real_path(path));
  if (!is_dir(path)) return;
  for (const Path& entry : list_dir(path)) {
    // A link that bears the wanted name is still followed, so a linked log counts.
    if (entry.filename() == filename || !is_link(entry)) find_files(entry, filename, found);
  }
}

}  // namespace

Logs read_logs(const std::vector<Path>& roots, std::string_view filename) {
  Strings files;
  for (const Path& root : roots) find_files(expand_user(root.native()), filename, files);
  files = unique_items(files);

  Logs logs{.files = files.size()};
  for (const auto& file : files) {
    // An unreadable file adds no lines, yet stays in the count of files.
    const std::string text = read_text(file).value_or("");
    for (const auto line : line_views(text)) {
      if (is_blank(line)) continue;
      ++logs.lines;
      if (auto record = Json::try_parse(line); record && record->is_object())
        logs.records.push_back(std::move(*record));
    }
  }
  // A line adds one record or none: 10 lines with 7 objects leave 3. Valid JSON such as `[1]`
  // counts here too.
  logs.malformed = logs.lines - logs.records.size();
  return logs;
}

// Advances the generator, so equal results need the same calls in the same order, not just the
// same rows.
void Shuffler::shuffle(Json::Array& rows) { std::ranges::shuffle(rows, generator_); }

Split Shuffler::split(Json::Array rows, double val_frac) {
  shuffle(rows);
  // 25 rows at 0.1 give 2 for validation and 23 for training; 9 rows give none for validation. The
  // clamp keeps the cut within the rows.
  const auto cut =
      rows.begin() + static_cast<ptrdiff_t>(static_cast<double>(rows.size()) * std::clamp(val_frac, 0.0, 1.0));
  return {.train = {cut, rows.end()}, .val = {rows.begin(), cut}};
}

std::string write_rows(const Request& request, std::string_view filename, const Json::Array& rows) {
  std::string text;
  for (const Json& row : rows) text += row.dump() + '\n';
  make_dirs(request.out_dir);
  const Path path = (request.out_dir / filename).lexically_normal();
  write_atomic(path, text, {.mode = 0600, .sync = false});
  return path;
}

Strings histogram(std::string_view heading, const Json& counts, size_t name_width) {
  constexpr int64_t full_bar = 40;
  int64_t total = 0;
  for (const auto& [name, count] : counts.members()) total += count.as_int();
  Strings lines{fmt::format("{}:", heading)};
  for (const auto& [name, count] : counts.members()) {
    // Multiplied before dividing, as the integer quotient alone would be 0: 3 of 8 gives 120 / 8 =
    // 15 blocks. The floor of 1 avoids dividing by zero when the counts are all 0.
    const auto bar = static_cast<size_t>(full_bar * count.as_int() / std::max<int64_t>(1, total));
    lines.push_back(fmt::format("  {:<{}} {:>6}  {}", name, name_width, count.as_int(), repeat("█", bar)));
  }
  return lines;
}

Strings summarize(std::string_view title, const Json& report, std::vector<Figure> figures, const Strings& details) {
  std::vector<std::pair<std::string_view, std::string>> values;
  for (const auto& [name, value] : report.members()) values.emplace_back(name, value.text());
  // Both shared figures join before the width is measured, so their labels line up with the
  // builder's own.
  figures.insert(figures.begin(), {"scanned files", "{files_scanned}"});
  figures.push_back({"train / val", "{train} / {val}"});
  size_t width = 0;
  for (const Figure& figure : figures) width = std::max(width, figure.label.size());

  Strings lines{fmt::format("── {} dataset ──", title)};
  for (const auto& [label, value] : figures)
    lines.push_back(fmt::format("{:<{}} : {}", label, width, fill(value, values)));
  lines.insert(lines.end(), details.begin(), details.end());
  lines.insert(lines.end(), {"→ " + report["train_path"].str(), "→ " + report["val_path"].str()});
  return lines;
}

}  // namespace qorvane::foundation::dataset
