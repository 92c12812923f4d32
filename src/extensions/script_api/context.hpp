#pragma once

#include "extensions/extension_runtime.hpp"

namespace qorvane::extensions {

/// The object that an extension's `setup` is given. It keeps the services as they are now.
script::Value extension_context(ExtensionRuntime& runtime, const Extension& extension, const Services& services);

}  // namespace qorvane::extensions
