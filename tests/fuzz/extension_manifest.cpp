#include <cstdint>
#include <cstdlib>

#include "base/error.hpp"
#include "base/files.hpp"
#include "extensions/manifest.hpp"
#include "extensions/package/manifest_rules.hpp"

using namespace qorvane;

namespace {

/// An extension directory whose manifest each input replaces.
const Path& extension_dir() {
  static const Path directory = [] {
    Path made = make_temp_dir("fuzz-manifest-") / "ext";
    make_dirs(made);
    write_bytes(made / "main.py", "");
    return made;
  }();
  return directory;
}

int sign(int value) { return (value > 0) - (value < 0); }

void check_versions(const std::string& version) {
  if (extensions::compare_extension_versions(version, version) != 0) std::abort();
  for (const std::string_view other : {"1.10", "0.0.0", "1.32.5b5", ""}) {
    if (sign(extensions::compare_extension_versions(version, other)) !=
        -sign(extensions::compare_extension_versions(other, version))) {
      std::abort();
    }
  }
}

}  // namespace

/// The input is an `extension.json`: loading takes it or refuses it with a ValueError, the install rules judge it
/// without throwing, and it writes back to what it was.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  write_bytes(extension_dir() / "extension.json", text);
  try {
    if (extensions::read_manifest(extension_dir()).tool_prefix.empty()) std::abort();
  } catch (const ValueError&) {
  }
  const std::optional<Json> manifest = Json::try_parse(text);
  if (!manifest) return 0;
  extensions::validate_manifest(*manifest, "ext");
  extensions::check_compatibility(*manifest, "1.2.3");
  check_versions((*manifest)["version"].text());
  check_versions((*manifest)["minCliVersion"].text());
  if (Json::parse(extensions::manifest_text(*manifest)) != *manifest) std::abort();
  return 0;
}
