// Command decomposition, the secret gate and the redactor accept any text.

#include "safety/classifiers.hpp"
#include "safety/command_parse.hpp"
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
  return 0;
}
