#include "base/lenient_json.hpp"

#include "base/regex.hpp"

namespace qorvane {

Json json_between(std::string_view reply, char open, char close) {
  const size_t first = reply.find(open);
  const size_t last = reply.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return {};
  return Json::parse_or_null(reply.substr(first, last - first + 1));
}

Json fenced_object(std::string_view reply) {
  static const Regex fenced(R"(```(?:json)?\s*(\{.*?\})\s*```)", Regex::dotall);
  const auto block = fenced.search(reply);
  return json_between(block ? block->view(1) : reply, '{', '}');
}

std::string first_text(const Json& object, std::initializer_list<std::string_view> keys, std::string_view fallback) {
  for (const std::string_view key : keys) {
    if (object[key].truthy()) return object[key].text();
  }
  return std::string(fallback);
}

Strings present_texts(const Json::Array& items) {
  Strings texts;
  for (const Json& item : items) {
    if (!is_blank(item.text())) texts.push_back(trim(item.text()));
  }
  return texts;
}

}  // namespace qorvane
