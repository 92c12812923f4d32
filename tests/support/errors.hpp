#pragma once

#include <string>

#include "base/error.hpp"

namespace qorvane::test {

/// The message of the `Expected` that `work` throws; empty when it returns.
template <class Expected = Error, class Work>
std::string error_of(Work&& work) {
  try {
    work();
    return "";
  } catch (const Expected& error) {
    return error.what();
  }
}

}  // namespace qorvane::test
