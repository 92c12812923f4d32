#pragma once

#include <string>
#include <utility>

#include "base/error.hpp"

namespace qorvane::workflow {

/// The one error of a workflow language's parser. Its text is the message, " at " and the offset in code points.
class SourceParseError : public Error {
 public:
  SourceParseError(std::string message, size_t index)
      : Error(message + " at " + std::to_string(index)), message_(std::move(message)), index_(index) {}
  const std::string& message() const { return message_; }
  size_t index() const { return index_; }

 private:
  std::string message_;
  size_t index_;
};

}  // namespace qorvane::workflow
