// Command decomposition, the secret gate, the redactor and the decoding of dumps accept any text.

#include "safety/classifiers.hpp"
#include "safety/command_parse.hpp"
#include "safety/credential_encodings.hpp"
#include "safety/display_redaction.hpp"
#include "safety/redactor.hpp"
#include "safety/secret_guard.hpp"

using namespace qorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (safety::effective_commands(text).front() != trim(text)) std::abort();
  safety::always_asks(text);
  if (contains(safety::input_error(text), "unavailable")) std::abort();
  safety::redact_sensitive_text(text);

  size_t end = 0;
  for (const auto& finding : safety::scan_text(text)) {
    if (finding.start < end || finding.end <= finding.start || finding.end > size) std::abort();
    end = finding.end;
  }
  // Whatever a decoded piece is found to hold, its span lies within the text.
  const auto everything = [](std::string_view bytes) {
    return safety::Spans{{0, bytes.size()}, {bytes.size() / 2, bytes.size() / 2 + 1}};
  };
  for (const auto& [from, to] : safety::encoded_spans(text, everything)) {
    if (from >= to || to > size) std::abort();
  }
  return 0;
}
