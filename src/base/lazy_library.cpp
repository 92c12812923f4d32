#include "base/lazy_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include "base/error.hpp"

namespace qorvane {

void* LazyLibrary::find(const char* name) {
  std::call_once(opened_, [this] {
    handle_ = dlopen(soname_, RTLD_LAZY | RTLD_LOCAL);
    if (!handle_) failure_ = dlerror();
  });
  if (!handle_) throw Error(fmt::format("cannot load {}: {}", soname_, failure_));
  if (void* address = dlsym(handle_, name)) return address;
  throw Error(fmt::format("{} lacks {}", soname_, name));
}

}  // namespace qorvane
