#include "gateway/origins.hpp"

#include "base/text.hpp"

namespace qorvane::gateway {

constexpr std::string_view QORVANE_BASE = QORVANE_SITE_ORIGIN;
constexpr std::string_view ACCOUNTS_BASE = QORVANE_ACCOUNTS_ORIGIN;
constexpr std::string_view OMBREL_BASE = QORVANE_OMBREL_ORIGIN;

bool is_official_origin(std::string_view origin) {
  return is_one_of(origin, {QORVANE_SITE_ORIGIN, QORVANE_API_ORIGIN, QORVANE_OMBREL_ORIGIN});
}

bool origins_are_placeholders() { return QORVANE_BASE.ends_with(".example"); }

}  // namespace qorvane::gateway
