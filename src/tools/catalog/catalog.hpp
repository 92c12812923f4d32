#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qorvane::tools {

/// The short names, shared between products, under which some tools are shown to the model.
class Catalog {
 public:
  Catalog() = default;
  /// Throws ValueError for an entry without a name.
  explicit Catalog(const Json& document);
  /// The shipped catalogue, read once. Empty, and tried again next time, when it cannot be loaded.
  static const Catalog& load();

  /// The canonical name of one of our tools, if it has one.
  std::optional<std::string> canonical(std::string_view tool) const;

 private:
  std::map<std::string, std::string, std::less<>> canonical_;
};

/// What a call is shown as: the tool's canonical name, else the name as called.
std::string display_name(std::string_view tool);

}  // namespace qorvane::tools
