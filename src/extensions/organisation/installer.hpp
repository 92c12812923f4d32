#pragma once

#include <functional>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"

namespace qorvane::extensions {
class ExtensionRuntime;
}

/// Installs the organisation layer, the extension `qorvane-org` in the account's root, from the organisation
/// service: only from that service, only at the size it announced, and only with the release key's signature.
namespace qorvane::extensions::organisation {

using Log = std::function<void(const std::string& markup)>;

Path extension_path();
Path gateway_path();
bool is_installed();
std::string installed_version();

struct Installed {
  Path directory;
  Json release;  ///< the service's answer
};

/// Replaces the layer and loads it when a runtime is given; a copy that does not load gives way to the earlier
/// one again. Throws Error with the text to show.
Installed install_extension(const Log& log, ExtensionRuntime* runtime, bool force);
struct Removal {
  bool existed = false;
  std::string failure;  ///< why it could not all be deleted; empty when it went
};
Removal uninstall_extension(ExtensionRuntime* runtime);
/// Throws Error with the text to show.
Installed install_gateway(const Log& log);

}  // namespace qorvane::extensions::organisation
