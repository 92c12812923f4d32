#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

/// Compile diagnostics of both workflow languages: a stable code, a cleaned message, a place in the
/// source where one can be found safely, and notes such as "did you mean" suggestions. They are built
/// from the grammars' message texts, so those texts are an interface.
namespace qorvane::workflow {

/// A place in a source. Line and column are 1-based, the column and the offset count code points; a
/// locus without a line stands for the whole file.
struct Locus {
  std::string file;
  std::optional<int64_t> line;
  std::optional<int64_t> column;
  int64_t offset = -1;

  bool located() const { return line.has_value(); }
};

struct Note {
  std::string message;
  std::optional<Locus> locus;
};

struct FixIt {
  std::string kind;
  Locus locus;
  std::string text;
};

enum class Phase { parse, sema, include };

struct Diagnostic {
  std::string code;
  std::string severity = "error";
  Phase phase = Phase::parse;
  std::string message;
  Locus locus;
  std::vector<Note> notes;
  std::vector<FixIt> fixits;
};
using Diagnostics = std::vector<Diagnostic>;

/// One line each, as compilers print them: "<file>:<line>:<column>: error: <message> [<code>]".
std::string render_plain(const Diagnostics& diagnostics);
/// For the model, from the JSON form: the one-line form of each diagnostic, each followed by its notes
/// ("  note: did you mean 'high'?").
std::string render_for_model(const Json& diagnostics);
/// The caret form for people. `sources` maps a file to its text, for the quoted lines.
std::string render_pretty(const Diagnostics& diagnostics, std::string_view language = "zrt",
                          const std::map<std::string, std::string>& sources = {});
/// The form for the model and other programs: `code`, `severity`, `phase`, `message`, `locus`, `notes`, `fixits`.
Json to_jsonable(const Diagnostics& diagnostics);

/// The candidate most like `name` (similarity at least 0.6; the greatest among equals), if any.
std::optional<std::string> suggest(std::string_view name, const Strings& candidates);

/// The text with its trailing " at <offset>" cut off, and line breaks and tabs written as "\n", "\r", "\t".
std::string parse_message(std::string_view error_text, size_t offset);

// ZRT

struct ZrtParseFailure {
  std::string text;  ///< the error's whole text, ending in " at <offset>"
  size_t offset = 0;
};

/// At most one parse diagnostic, then one for each validation message, in order. `ast` is the parsed
/// tree, for suggestions.
Diagnostics zrt_compile_diagnostics(const std::string& path, std::string_view source,
                                    const std::optional<ZrtParseFailure>& parse_error, const Strings& validation_errors,
                                    const Json& ast);

// ZRN: the flowchart language builds its compile diagnostics from these.

struct ZrnNodeOutputs {
  std::string id;
  Strings outputs;
};

Diagnostic zrn_parse_diagnostic(const std::string& path, std::string_view source, const std::string& error_text,
                                size_t offset);
/// One file-level diagnostic for each error of the include resolver.
Diagnostics zrn_include_diagnostics(const std::string& path, const Strings& errors);
/// One for each validation message. A file with `@include` statements gets file-level loci only, since
/// spliced statements come from other files. `nodes` are the statements' nodes after splicing.
Diagnostics zrn_sema_diagnostics(const std::string& path, std::string_view source, const Strings& messages,
                                 bool has_include, const std::vector<ZrnNodeOutputs>& nodes);

}  // namespace qorvane::workflow
