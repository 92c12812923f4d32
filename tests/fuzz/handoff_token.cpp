#include <cstdint>
#include <cstdlib>

#include "bridge/handoff/envelope.hpp"
#include "bridge/handoff/exchange.hpp"

using namespace qorvane;
using namespace qorvane::bridge::handoff;

namespace {

/// An envelope survives its own token and its own merge unchanged.
void check_round_trip(const Json& envelope) {
  const Projection projected = project(envelope);
  if (merge(envelope, envelope).second != 0) std::abort();
  std::string token;
  try {
    token = export_token(envelope);
  } catch (const HandoffError&) {
    return;  // too large to paste
  }
  const Json back = decode_token(token);
  if (header_digest(back) != header_digest(envelope) || project(back).status != projected.status ||
      back["events"] != envelope["events"]) {
    std::abort();
  }
}

}  // namespace

/// The input is a pasted token, or the JSON that a token carries (a mutated token seldom passes its digest).
/// Either is taken or refused with a HandoffError.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    check_round_trip(decode_token(text));
  } catch (const HandoffError&) {
  }
  if (const std::optional<Json> raw = Json::try_parse(text)) {
    try {
      check_round_trip(parse(*raw, "token"));
    } catch (const HandoffError&) {
    }
  }
  return 0;
}
