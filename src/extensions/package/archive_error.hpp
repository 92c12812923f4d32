#pragma once

#include <archive.h>

#include <string>

namespace qorvane::extensions {

/// libarchive's message for the last failure, which it does not always have.
inline std::string archive_error(archive* handle) {
  const char* text = archive_error_string(handle);
  return text ? text : "unknown error";
}

}  // namespace qorvane::extensions
