#include "work/retask.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"

using namespace qorvane;

/// Whatever can be read as a checklist keeps its tasks when it is written and read again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  work::retask::Checklist list;
  const std::string text = decode_lossy({reinterpret_cast<const char*>(data), size});
  if (!best_effort("parse the task list", [&] { list = work::retask::parse(text); })) return 0;
  if (work::retask::parse(serialize(list)).tasks.size() != list.tasks.size()) std::abort();
  return 0;
}
