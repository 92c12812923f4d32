// The snapshot store reads what the last retention pass left beside it. Whatever that file holds, reading it never
// crashes, and a file that is not exactly as its writer left it is never taken at its word: every conversation
// stored and every blob they use survive the next append within the limits, and nothing outside the store goes.
//
// In the input, "@<path>@" stands for the stamp of that path below the store, "mtime size inode", and "@writer@"
// for the mark of the last writer, so that a file can match the store it lies beside. "@sum@" seals it as its writer
// would: such a file may say anything of the store, and then only the store's outside is sure to be kept.

#include <cstdlib>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "context/snapshot/store.hpp"

namespace {

using namespace qorvane;

struct Fixture {
  Fixture() {
    const context::SnapshotLimits loose{.max_conversations = 10, .max_bytes = 1 << 30};
    context::ContextSnapshotStore store(model, loose);
    for (const char* conversation : {"a", "b"}) {
      store.append_call(
          "s", conversation,
          {.system_prompt = "prompt", .messages = Json::array({conversation}), .tool_schemas = Json::array()});
    }
    store.settle();
    for (const auto& entry : fs::recursive_directory_iterator(model)) {
      if (entry.is_regular_file() && !entry.path().filename().native().starts_with('.'))
        kept.push_back(entry.path().lexically_relative(model));
    }
    write_bytes(outside, "{}");
  }
  ~Fixture() { remove_tree(base); }

  const Path base = make_temp_dir("retention-fuzz");
  const Path model = base / "model";
  const Path root = base / "store";
  const Path outside = base / "outside.json";
  std::vector<Path> kept;
};

std::string stamp_text(const Path& path) {
  const auto stamp = file_stamp(path);
  return stamp ? fmt::format("{} {} {}", stamp->mtime_ns, stamp->size, stamp->inode) : "";
}

/// The input with each placeholder replaced by what it stands for in the store at `root`.
std::string filled(std::string_view input, const Path& root) {
  std::string text;
  for (size_t at = 0; at < input.size();) {
    const size_t open = input.find('@', at), close = open == input.npos ? open : input.find('@', open + 1);
    if (close == input.npos) {
      text += input.substr(at);
      break;
    }
    text += input.substr(at, open - at);
    const std::string_view name = input.substr(open + 1, close - open - 1);
    if (name == "sum") {
      text += sha256_hex(text.substr(0, text.rfind("\nsum ") + 1));
    } else {
      text += name == "writer" ? try_read_bytes(root / ".writer").value_or("") : stamp_text(root / name);
    }
    at = close + 1;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture fixture;
  remove_tree(fixture.root);
  fs::copy(fixture.model, fixture.root, fs::copy_options::recursive);
  write_bytes(fixture.root / ".retention", filled({reinterpret_cast<const char*>(data), size}, fixture.root));

  context::ContextSnapshotStore(fixture.root, {.max_conversations = 10, .max_bytes = 1 << 30})
      .append_call("t", "c",
                   {.system_prompt = "prompt", .messages = Json::array({"c"}), .tool_schemas = Json::array()});
  const bool sealed =
      std::string_view(reinterpret_cast<const char*>(data), size).find("@sum@") != std::string_view::npos;
  for (const Path& path : fixture.kept) {
    if (!sealed && !is_file(fixture.root / path)) std::abort();
  }
  if (!is_file(fixture.outside)) std::abort();
  return 0;
}
