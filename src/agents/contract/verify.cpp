/*
 * Tests what a child submitted against its contract and lists each shortfall in words. `verify`
 * goes through the declared outputs for presence and type, then the acceptance checks that are in
 * force, then the demand for evidence, and does not stop at the first gap. The work on values is
 * done by `Submission`, which lives for one verification, refers to the caller's JSON and
 * directory, and remembers line counts. File access passes through `file_named`, so the reading
 * rules hold for content tests and citations alike.
 */
#include <map>

#include "agents/contract/contract.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "safety/classifiers.hpp"
#include "safety/credential_content.hpp"
#include "safety/private_files.hpp"

namespace qorvane::agents {
namespace {

/// What a test found missing; no value when it passed.
using Gap = std::optional<std::string>;

// `verify` skips null values before it asks for a type, so the last word stands for objects only.
std::string_view type_word(const Json& value) {
  if (value.is_string()) return "str";
  if (value.is_bool()) return "bool";
  if (value.is_number()) return value.is_int() ? "int" : "float";
  return value.is_array() ? "list" : "dict";
}

// A value with no number form, such as a list, falls back to whether it is truthy.
bool is_nonzero(const Json& value) {
  const auto number = value.to_double();
  return number ? *number != 0 : value.truthy();
}

/// What the checks find of a file goes back to the model, a bit at a time, so they read only what its own file tools
/// may read without asking: nothing that holds credential material by its name, nothing that a private rule keeps.
bool checks_may_read(const Path& file) {
  // The name is tested as given and again as resolved, so a harmless-looking link to a credential
  // file is refused as well.
  return !safety::is_credential_path(file) && !safety::is_credential_path(real_path(file)) &&
         safety::private_files::allowed(file, safety::private_files::Operation::read);
}

// A string is parsed as JSON text, so "[1]" is valid but still a gap, being an array. Other values
// are judged as they are.
Gap json_object_gap(const Json& value) {
  const auto parsed = value.is_string() ? Json::try_parse(value.str()) : std::optional(value);
  if (!parsed) return "is not valid JSON";
  return parsed->is_object() ? Gap() : "is not a JSON object";
}

/// A child's outputs, read in the light of its working directory.
class Submission {
 public:
  Submission(const Json& outputs, const Path& cwd) : outputs_(outputs), cwd_(cwd) {}

  Gap type_gap(const ContractOutput& output) const {
    const Json& value = outputs_[output.name];
    const auto must_be = [&](bool fits, std::string_view what) {
      return fits ? Gap() : fmt::format("must be {}, got {}", what, type_word(value));
    };
    switch (output.type) {
      case OutputType::object:
        return must_be(value.is_object(), "a JSON object");
      case OutputType::array:
        return must_be(value.is_array(), "a JSON array");
      case OutputType::number:
        return must_be(value.is_number() || value.is_bool(), "a number");
      case OutputType::boolean:
        return must_be(value.is_bool(), "true or false");
      case OutputType::file:
        return file_gap(value);
      case OutputType::string:
        break;
    }
    return std::nullopt;
  }

  bool is_in_force(const AcceptanceCheck& check) const {
    // A check on an output that was not submitted is passed over. If that output is required,
    // `verify` has already reported it missing, and if it is optional, leaving it out is allowed.
    if (!check.output.empty() && !outputs_.has(check.output)) return false;
    return !check.when["nonzero"].truthy() || is_nonzero(outputs_[check.when["output"].text()]);
  }

  Gap check_gap(const AcceptanceCheck& check) {
    // Patterns are compiled only when their check runs. Catching the error here turns a bad one
    // into a gap of its own, and the remaining checks still run.
    try {
      const Gap gap = shortfall(check, outputs_[check.output]);
      return gap ? fmt::format("check failed: '{}' {}", check.output, *gap) : gap;
    } catch (const RegexError& error) {
      return fmt::format("check '{}' has an invalid pattern: {}", check.output, error.what());
    }
  }

  bool cites_anything() {
    return std::ranges::any_of(outputs_.members(),
                               [&](const Json::Member& output) { return citations(text_of(output.second)) > 0; });
  }

 private:
  /// A file that the child names and the checks may read.
  std::optional<Path> file_named(const std::string& name) const {
    // A NUL would end the path early for the operating system, which would then look at another
    // name than the one given.
    if (name.empty() || name.find('\0') != name.npos || !is_file(cwd_ / name) || !checks_may_read(cwd_ / name))
      return std::nullopt;
    return cwd_ / name;
  }

  /// A value that names a file stands for the file's content, with the secrets of the credential stores masked in it
  /// as in whatever the model reads.
  std::string text_of(const Json& value) const {
    // So a min_length of 500 on an output whose value is "out.md" measures that file's content, if
    // it may be read, and not the six characters of the name. Other strings stand for themselves.
    if (!value.is_string()) return value.dump();
    const auto file = file_named(value.str());
    return file ? safety::mask_credential_content(read_text(*file).value_or("")) : value.str();
  }

  int64_t line_count(const std::string& name) {
    // The zero goes in first and stays when the name is no readable file, which makes every
    // citation of it fail. Later citations of the same name reuse the entry without reading the
    // file again.
    const auto [entry, added] = line_counts_.try_emplace(name, 0);
    if (const auto file = added ? file_named(name) : std::nullopt) {
      const std::string content = try_read_bytes(*file).value_or("");
      // A last line without a newline still counts: "a\nb" and "a\nb\n" both have 2 lines, and an
      // empty file has 0.
      entry->second = std::ranges::count(content, '\n') + (content.empty() || content.ends_with('\n') ? 0 : 1);
    }
    return entry->second;
  }

  // Counts the matches whose line exists, repeats included. With a file of 10 lines,
  // "src/a.cpp:10" counts, while ":0" and ":11" do not. The path needs an extension, so
  // "Makefile:3" is not seen as a citation. `\G` lets a match begin right where the last one
  // ended, where the look-behind alone would refuse it.
  int64_t citations(const std::string& text) {
    // The look-behind keeps a long run of path characters from being tried at each of them.
    static const Regex citation(R"((?:\G|(?<![\w./\\-]))([\w./\\-]+\.[A-Za-z0-9_]+):([0-9]+))");
    return std::ranges::count_if(citation.find_all(text), [&](const Regex::Match& match) {
      const int64_t line = parse_int(match.view(2)).value_or(0);
      return line >= 1 && line <= line_count(match.str(1));
    });
  }

  Gap file_gap(const Json& value) const {
    const auto file = file_named(value.text());
    // `file_named` gives no value for an absent file and for a forbidden one. Telling them apart
    // keeps the child from being told to write a file that is already there.
    if (!file && !value.text().empty() && is_file(cwd_ / value.text())) {
      return fmt::format("names {}, which holds credential material or is private: no check reads it", value.literal());
    }
    if (!file) {
      return fmt::format("names {}, which is not a file that exists; write the file, then submit its path",
                         value.literal());
    }
    if (file_stamp(*file).value_or(FileStamp{}).size == 0) return fmt::format("names an empty file ({})", value.text());
    return std::nullopt;
  }

  Gap citation_gap(const Json& demand, const Json& value) {
    // The demand may name another output that holds the number: with "total" as the demand and
    // total = 4 submitted, four citations are needed. Zero, or a value that gives no number, still
    // demands one.
    const Json& count = demand.is_string() && outputs_.has(demand.str()) ? outputs_[demand.str()] : demand;
    const int64_t needed = std::max<int64_t>(1, Json(count.to_double()).as_int(1));
    const int64_t found = citations(text_of(value));
    if (found >= needed) return std::nullopt;
    return fmt::format(
        "cites {} real path:line location(s), needs {} (a citation whose line does not exist in the file does not "
        "count)",
        found, needed);
  }

  Gap shortfall(const AcceptanceCheck& check, const Json& value) {
    const std::string wanted = check.value.text();
    switch (check.kind) {
      case CheckKind::file_exists:
        if (!value.truthy()) return "is empty, so no file to check";
        return file_named(value.text()) ? Gap() : fmt::format("points at {}, which does not exist", value.literal());
      case CheckKind::contains:
        return contains(text_of(value), wanted) ? Gap() : "does not contain " + check.value.literal();
      case CheckKind::matches:
        return Regex(wanted).test(text_of(value)) ? Gap() : fmt::format("does not match /{}/", wanted);
      case CheckKind::min_length: {
        const auto length = static_cast<int64_t>(char_count(text_of(value)));
        const int64_t needed = check.value.to_int().value_or(0);
        return length >= needed ? Gap() : fmt::format("is {} characters, needs {}", length, needed);
      }
      case CheckKind::json_object:
        return json_object_gap(value);
      case CheckKind::line_ref:
        break;
    }
    return citation_gap(check.value, value);
  }

  const Json& outputs_;
  const Path& cwd_;
  std::map<std::string, int64_t> line_counts_;
};

}  // namespace

Verdict verify(const Contract& contract, const Json& submitted, const Path& cwd) {
  Submission submission(submitted, cwd);
  Verdict verdict;
  for (const ContractOutput& output : contract.outputs) {
    // Null and the empty string both count as not submitted: a gap for a required output, nothing
    // for an optional one. Only submitted outputs raise `checked`, so a missing one adds a gap
    // without adding to the count.
    if (const Json& value = submitted[output.name]; !value.is_null() && value != "") {
      ++verdict.checked;
      if (const Gap gap = submission.type_gap(output))
        verdict.gaps.push_back(fmt::format("output '{}' {}", output.name, *gap));
    } else if (output.required) {
      verdict.gaps.push_back(fmt::format("missing required output '{}' ({})", output.name, to_string(output.type)));
    }
  }
  for (const AcceptanceCheck& check : contract.acceptance) {
    if (!submission.is_in_force(check)) continue;
    ++verdict.checked;
    if (const Gap gap = submission.check_gap(check)) verdict.gaps.push_back(*gap);
  }
  if (!contract.evidence.empty()) {
    ++verdict.checked;
    if (!submission.cites_anything())
      verdict.gaps.emplace_back(
          "evidence required: no citation in the submission resolves to a real path:line location");
  }
  return verdict;
}

}  // namespace qorvane::agents
