# Where releases come from and whose signatures count. The defaults lie under the reserved .example
# domain, and the keys are empty: a build that keeps them checks for no update and accepts no signed package.
# Each has an environment variable of the same name that overrides it, for tests and private mirrors; the keys
# only in a build that asks for it (the test presets do), since whoever sets the environment would otherwise
# decide which packages and policies are genuine.

set(QORVANE_DOWNLOAD_BASE "https://downloads.qorvane.example" CACHE STRING "The update mirror's base URL")
set(QORVANE_ENTERPRISE_API "https://org.qorvane.example" CACHE STRING "The organisation service's base URL")
set(QORVANE_RELEASE_PUBLIC_KEY "" CACHE STRING
  "The organisation release key: standard base64 of its 32 bytes, or of its 44-byte DER form")
set(QORVANE_POLICY_KEYS "" CACHE STRING "The maker's policy-signing keys, as kid=base64 pairs joined by ';'")

option(QORVANE_KEYS_FROM_ENVIRONMENT "Let the environment replace the release and policy keys (test builds)" OFF)
if(QORVANE_KEYS_FROM_ENVIRONMENT)
  set_property(SOURCE src/extensions/release/settings.cpp APPEND PROPERTY COMPILE_DEFINITIONS
    QORVANE_KEYS_FROM_ENVIRONMENT=1)
endif()

foreach(setting QORVANE_DOWNLOAD_BASE QORVANE_ENTERPRISE_API QORVANE_RELEASE_PUBLIC_KEY QORVANE_POLICY_KEYS)
  set_property(SOURCE src/extensions/release/settings.cpp APPEND PROPERTY COMPILE_DEFINITIONS
    ${setting}="${${setting}}")
endforeach()
