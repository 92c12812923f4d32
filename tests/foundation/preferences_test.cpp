/*
 * Checks the preferences that each terminal keeps in its own file, and how they combine with the
 * account's settings and the launch options. A new terminal takes its first values from a sibling
 * file, updates merge into what is on disk at that moment, and saved settings are pushed back into
 * the runtime configuration. Model selection is then resolved through the layers, with a provider
 * kept only beside the model it was chosen for.
 */
#include "foundation/preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "foundation/runtime_config.hpp"
#include "foundation/settings.hpp"
#include "support/sandbox.hpp"

namespace qorvane::foundation::preferences {
namespace {

void put_other_terminal(const std::string& id, std::string_view content, std::chrono::hours age) {
  const Path file = test::put_file(preference_path().replace_filename(id + "_preferences.json"), content);
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

TEST(Preferences, ANewTerminalInheritsChoicesButNotWhereRequestsGo) {
  put_other_terminal("newest", R"({"backend_profile": "lab"})", 1h);
  EXPECT_TRUE(seed_new_terminal().empty());
  EXPECT_FALSE(path_exists(preference_path()));

  reset_cache();
  put_other_terminal("future", R"({"version": 2, "model": "unknown"})", 2h);
  put_other_terminal("older", R"({"model": "m", "model_route": "mine"})", 3h);
  put_other_terminal("oldest", R"({"mode": "review"})", 4h);
  // One file is the source, not a blend: newest has nothing to inherit, future has another
  // version, and older is taken without its model_route. The mode in oldest is therefore not
  // added.
  EXPECT_EQ(seed_new_terminal().dump(), R"({"model": "m"})");
  EXPECT_EQ(load().dump(), R"({"version": 1, "model": "m"})");
  EXPECT_TRUE(seed_new_terminal().empty());
}

TEST(Preferences, AnUpdateKeepsWhatAnotherProcessWrote) {
  set_value("mode", "a");
  test::put_file(preference_path(), R"({"agent": "x", "ui": {"theme": "dark", "max_loops": 3}})");
  set_ui_preference("budget.system.share", 0.3);
  EXPECT_THROW(set_ui_preference("max_loops", 5), KeyError);
  // The earlier mode does not come back, because the update starts from the file and not from what
  // this process remembers. max_loops, which is refused as a preference, is also dropped from the
  // stored ui values.
  EXPECT_EQ(load_json(preference_path()),
            Json::parse(R"({"version": 1, "agent": "x", "ui": {"theme": "dark", "budget.system.share": 0.3}})"));
}

TEST(Preferences, SavedSettingsComeBackInAnyOrder) {
  set_ui_preference("budget.thread.compact_target", 0.92);
  set_ui_preference("budget.thread.compact_background", 0.95);
  set_ui_preference("budget.thread.compact_foreground", 0.99);
  set_ui_preference("theme", "neon");
  // A target of 0.92 is refused while background still has its lower default, so restoring the
  // values one by one in saved order could fail. An invalid value such as the theme neon is
  // skipped without stopping the others.
  restore_saved_settings();
  EXPECT_EQ(config_number("budget.thread.compact_target"), 0.92);
  EXPECT_EQ(config_text("theme"), "auto");
}

TEST(ModelSelection, TheLaunchWinsOverTheTerminalAndThatOverTheAccount) {
  save_config(Json::object({{"model", "account"}}));
  set_model_selection(" m1 ", "p1");
  EXPECT_EQ(get_selected_model() + "/" + get_selected_provider(), "m1/p1");
  set_model_selection("m2");
  EXPECT_EQ(get_selected_model() + "/" + get_selected_provider(), "m2/");
  set_model_selection("", "p2");
  // A provider given without a model is not kept, so the answer comes from the account alone.
  EXPECT_EQ(get_selected_model() + "/" + get_selected_provider(), "account/");
  set_model_selection("m3", "p3");
  set_launch_model("m3");
  EXPECT_EQ(get_selected_model() + "/" + get_selected_provider(), "m3/p3");
  set_launch_model("launch");
  EXPECT_EQ(get_selected_model() + "/" + get_selected_provider(), "launch/") << "p3 is m3's provider";
}

TEST(ModelSelection, TheAccountsSettingsAreReadAgainAfterAnyChangeOfThem) {
  const Path file = account_path(AccountPath::config_file);
  save_config(Json::object({{"model", "aa"}}));
  EXPECT_EQ(get_selected_model(), "aa");
  // Another program edits it in place, to the same size, and sets its time back.
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  write_bytes(file, replace_all(read_bytes(file), "aa", "bb"));
  const std::array<timespec, 2> times{before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times.data(), 0), 0);
  // Size and modification time now equal those from before the edit. A cache that compared just
  // these two would still answer aa; the status change time is what utimensat() cannot set back.
  EXPECT_EQ(get_selected_model(), "bb");
  remove_file(file);
  EXPECT_EQ(get_selected_model(), "");
  test::put_file(file, R"({"model": "cc"})");
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(get_selected_model(), "cc");
  // Reading the selection is what tightened the file again after the chmod to 0644.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
}

}  // namespace
}  // namespace qorvane::foundation::preferences
