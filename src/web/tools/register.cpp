#include "web/tools.hpp"
#include "web/tools/families.hpp"

namespace qorvane::web {

void register_web_tools() { register_fetch_tools(); }

}  // namespace qorvane::web
