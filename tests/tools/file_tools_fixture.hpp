#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/tool_registry.hpp"
#include "support/sandbox.hpp"
#include "tools/register.hpp"

namespace qorvane::tools {

using test::put_file;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

/// "line 1" to "line <count>", each ended by LF.
inline std::string numbered_lines(int count) {
  std::string text;
  for (int n = 1; n <= count; ++n) text += fmt::format("line {}\n", n);
  return text;
}

/// One field of each entry of a list result.
inline Strings column(const Json& result, std::string_view field, std::string_view list = "result") {
  Strings values;
  for (const Json& entry : result[list].items()) values.push_back(entry[field].text());
  return values;
}

/// Calls the file tools through the registry, as the engine does.
class FileTools : public testing::Test {
 protected:
  FileTools() {
    register_file_tools();
    ctx.cwd = current_dir();
  }

  Json call(const std::string& tool, runtime::ToolFields args) {
    return runtime::get_registry().invoke(tool, Json::object(args), ctx);
  }

  Json edit(const char* path, const char* from, const char* to, bool all = false) {
    return call("fs.edit", {{"path", path}, {"old_string", from}, {"new_string", to}, {"replace_all", all}});
  }

  /// `user` is shown the preview of each write or deletion that needs approval, and decides.
  void ask(const std::function<bool(const std::string& preview)>& user) {
    const auto approval = [user](const std::string&, const std::string& preview, const std::string&) {
      return user(preview);
    };
    ctx.deps = std::make_shared<runtime::LoopDeps>(
        runtime::LoopDeps{.request_file_write_approval = approval, .request_file_delete_approval = approval});
  }

  runtime::ToolCtx ctx;
};

}  // namespace qorvane::tools
