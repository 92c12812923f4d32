#include "tools/pager/language.hpp"

#include "base/text.hpp"

namespace qorvane::tools {

Language language_of(const Path& path) {
  const std::string extension = to_lower(path.extension().native());
  if (extension == ".py") return Language::python;
  if (is_one_of(extension, {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"})) return Language::script;
  if (is_one_of(extension, {".md", ".markdown"})) return Language::markdown;
  return Language::other;
}

bool starts_section(Language language, std::string_view text) {
  // Most lines of a long file are indented or begin with a letter that opens no section: a glance at their first
  // byte settles them.
  constexpr std::string_view openers[] = {"", "@dca", "efcita", "#"};
  if (text.empty() || openers[static_cast<size_t>(language)].find(text.front()) == std::string_view::npos) {
    return false;
  }
  switch (language) {
    case Language::python:
      return starts_with_any(text, {"@", "def ", "class ", "async def "});
    case Language::script:
      return starts_with_any(text,
                             {"export ", "function ", "class ", "interface ", "type ", "const ", "async function "});
    case Language::markdown:
      return starts_with_any(text, {"# ", "## ", "### "});
    case Language::other:
      break;
  }
  return false;
}

}  // namespace qorvane::tools
