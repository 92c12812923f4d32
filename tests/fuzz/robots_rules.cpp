#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/url.hpp"
#include "web/robots.hpp"

using namespace qorvane;

/// The first line is the path, the rest a robots.txt. Any input gets an answer, a path written with
/// escapes gets the answer of the path as it stands, and an empty rule for every agent that comes first allows all.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t end = text.find('\n');
  const std::string path = text.substr(0, end);
  const std::string rules = end == std::string::npos ? "" : text.substr(end + 1);
  const bool allowed = web::robots_allow(rules, path);
  const bool plain = path.find('%') == std::string::npos;
  if (plain && web::robots_allow(rules, net::percent_encode(path, "/")) != allowed) std::abort();
  if (!web::robots_allow("User-agent: *\nDisallow:\n" + rules, path)) std::abort();
  return 0;
}
