// Feeds a corpus to a fuzz target in builds without libFuzzer.

#include "base/files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  const auto samples = qorvane::list_dir(argv[argc - 1]);
  for (const auto& sample : samples) {
    const std::string bytes = qorvane::read_bytes(sample);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  fmt::print("replayed {} samples\n", samples.size());
  return samples.empty() ? 1 : 0;
}
