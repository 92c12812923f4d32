# The official origins. The defaults lie under the reserved .example domain; a build that keeps them
# starts on the local backend profile and never contacts one unasked.

set(QORVANE_SITE_ORIGIN "https://qorvane.example" CACHE STRING "The main site: default gateway and sign-in check")
set(QORVANE_API_ORIGIN "https://api.qorvane.example" CACHE STRING "The official API origin")
set(QORVANE_OMBREL_ORIGIN "https://ombrel.example" CACHE STRING "The Ombrel web origin")
set(QORVANE_ACCOUNTS_ORIGIN "https://accounts.qorvane.example" CACHE STRING "Where the device sign-in happens")

foreach(origin QORVANE_SITE_ORIGIN QORVANE_API_ORIGIN QORVANE_OMBREL_ORIGIN QORVANE_ACCOUNTS_ORIGIN)
  if(NOT ${origin} MATCHES "^https://[^/]+$")
    message(FATAL_ERROR "${origin} must be an HTTPS origin without a path")
  endif()
  set_property(SOURCE src/gateway/origins.cpp APPEND PROPERTY COMPILE_DEFINITIONS ${origin}="${${origin}}")
endforeach()
