#include "base/json.hpp"

#include <cstdlib>

// Whatever parses must read back the same from every form it is written in.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qorvane::Json;
  const auto value = Json::try_parse({reinterpret_cast<const char*>(data), size});
  if (!value) return 0;
  if (Json::parse(value->pretty()) != *value || Json::parse(value->dump({.sorted = true, .ascii = true})) != *value)
    std::abort();
  return 0;
}
