#include <cstdint>
#include <cstdlib>

#include "base/error.hpp"
#include "base/hash.hpp"
#include "extensions/organisation/policy.hpp"
#include "extensions/release/verify.hpp"

using namespace qorvane;

/// The input is a policy token, a checksum list or a document: each reader takes what it can and refuses the rest
/// with its own error.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Json verdict = extensions::organisation::verify_policy(text, base64_encode(std::string(32, 'k')), 0, 0);
  if (verdict["valid"].truthy()) std::abort();  // nobody holds that key's secret half
  try {
    for (const auto& [name, digest] : extensions::parse_checksums(text)) {
      if (name.empty() || digest.size() != 64) std::abort();
    }
  } catch (const ValueError&) {
  }
  if (const auto document = Json::try_parse(text)) {
    try {
      const std::string canonical = extensions::organisation::canonical_policy_json(*document);
      if (Json::parse(canonical) != *document) std::abort();
    } catch (const ValueError&) {
    }
  }
  return 0;
}
