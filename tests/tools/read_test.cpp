/*
 * Calls fs.read through the registry and checks both the text returned and the notes beside it.
 * The calls of a test share ctx.state, which holds the cursor, live pages, pins and the lines the
 * model can still see, so each answer depends on the reads before it and their order matters.
 * Tests also write to that state or replace the file between calls.
 */
#include <sys/stat.h>

#include "file_tools_fixture.hpp"
#include "foundation/runtime_config.hpp"
#include "tools/pager/pager.hpp"

namespace qorvane::tools {
namespace {

/// A file of three pages of three lines.
class Read : public FileTools {
 protected:
  Read() { ctx.state->set("_ctx_page_chars", 21); }

  Json read(runtime::ToolFields more = {}) {
    return runtime::get_registry().invoke("fs.read", Json::object(more).set("path", "a.txt"), ctx);
  }
  Json state() const { return ctx.state->to_json(); }
  // Sets the lines the model is taken to hold for this file. Repeated reads in these tests are
  // declined only after this record has been set.
  void let_model_see(LineRange lines) {
    ctx.state->set("_visible_reads", Json::object({{path, ranges_to_json({lines})}}));
  }

  const std::string path = put_file("a.txt", numbered_lines(9));
};

TEST_F(Read, TurningAPageLeavesItsStubAndNote) {
  const Json first = read({{"note", "too early"}});
  EXPECT_EQ(first["result"], "1→line 1\n2→line 2\n3→line 3");
  EXPECT_EQ(first["pages"], 3);
  EXPECT_EQ(first["note"], "note ignored: no page was open to summarise");

  // Moving on drops the page left behind, and the note is stored for that page, not the new one,
  // with its blanks collapsed.
  const Json second = read({{"page", "next"}, {"note", " the\n start "}});
  EXPECT_EQ(second["note"], "note recorded on page 1; page 1 dropped from your context");
  EXPECT_EQ(second["_read_ref"]["lines"], Json::array({4, 6}));
  EXPECT_THAT(live_pages(state(), path), ElementsAre(2));
  EXPECT_EQ(stub_for(state(), path, 1),
            "[a.txt page 1/3 - lines 1-3 - dropped from context; re-read with page=1]\nnote: the start");

  EXPECT_EQ(read({{"page", "PREV"}})["note"],
            "page 2 dropped from your context with no summary (pass note= next time to keep one); "
            "served from cache (file unchanged since that read)");
  // A page past the end is clamped to the last, and "next" on the last page stays there. Those two
  // deliveries of page 3, three in the loop and the one after it make six.
  EXPECT_EQ(read({{"page", 99}})["page"], 3);
  EXPECT_EQ(read({{"page", "next"}})["page"], 3);
  for (int n = 3; n < 6; ++n) read();
  EXPECT_THAT(read()["note"].str(), StartsWith("this page has now been delivered 6 times"));
}

TEST_F(Read, AThirdPinReleasesTheOldest) {
  read({{"pin", true}});
  read({{"page", 2}, {"pin", true}});
  EXPECT_THAT(read({{"page", 3}, {"pin", true}})["note"].str(),
              StartsWith("page 3 pinned; pin budget is 2: page 1 unpinned"));
  EXPECT_THAT(live_pages(state(), path), ElementsAre(2, 3));
}

TEST_F(Read, VisibleLinesAreDeclinedOnceAndTheCursorStays) {
  read();
  let_model_see({1, 7});
  const Json refused = read({{"page", "next"}});
  EXPECT_THAT(refused["error"].str(),
              StartsWith("lines 4-6 of " + path + " are already in your context above (you hold 1-7)"));
  EXPECT_EQ(refused["_advisory"], true);
  EXPECT_EQ(read({{"page", "next"}})["page"], 2);
  EXPECT_EQ(read({{"offset", 7}, {"limit", 2}})["ok"], true);
}

TEST_F(Read, AnEditedFileIsServedAndPagedAfresh) {
  read({{"page", 2}});
  let_model_see({1, 9});
  put_file(path, "new\n");
  ctx.state->update([&](Json& record) { mark_edited(record, path); });
  EXPECT_THAT(stale_files(state()), ElementsAre(path));
  EXPECT_EQ(read({{"limit", 1}})["result"], "1→new");

  ctx.state->erase("_visible_reads");
  EXPECT_THAT(read()["note"].str(), StartsWith("file changed since it was last read: pages recomputed"));
  EXPECT_THAT(stale_files(state()), IsEmpty());
}

TEST_F(Read, WindowsReturnExactLinesAndAWalkIsNoticed) {
  put_file(path, numbered_lines(100));
  const Json window = read({{"offset", 9}, {"limit", 2}, {"max_bytes", 99}});
  EXPECT_EQ(window["result"], " 9→line 9\n10→line 10");
  EXPECT_EQ(window["total_lines"], 100);
  EXPECT_EQ(window["truncated"], true);
  EXPECT_FALSE(read({{"offset", 11}, {"limit", 2}}).has("note"));
  // Windows 9-10, 11-12 and 18-19 count as one walk despite the gap of five lines, and the third
  // brings the advice. The jump to 50 does not, and its huge limit must not overflow when added to
  // the offset.
  EXPECT_THAT(read({{"offset", 18}, {"limit", 2}})["note"].str(), StartsWith("these are hand-rolled pages: 3 windows"));
  EXPECT_FALSE(read({{"offset", 50}, {"limit", INT64_MAX}}).has("note"));
  EXPECT_EQ(read({{"offset", 101}})["error"], "offset 101 is past end of file (100 lines)");

  // A line longer than the window is delivered cut, and said to be, rather than not at all.
  const Json capped = read({{"offset", 1}, {"max_bytes", 3}});
  // The three bytes count the line's text, without its number or line end.
  EXPECT_EQ(capped["result"], "1→lin … [line cut: its first 3 of 6 bytes shown]");
  EXPECT_EQ(capped["byte_truncated"], true);
  EXPECT_EQ(capped["truncated"], true) << "lines 2 to 100 follow";
}

TEST_F(Read, AFileOfOneHugeLineShowsItsHead) {
  put_file(path, std::string(200'000, 'y') + "\n");
  const Json paged = read();
  EXPECT_THAT(paged["result"].str(), AllOf(StartsWith("1→yyyy"), HasSubstr(" of 200000 bytes shown]")));
  EXPECT_EQ(paged["total_lines"], 1);
  EXPECT_EQ(paged["truncated"], false) << "no further line to continue with";
}

TEST_F(Read, OddFilesAreReadOrRefusedWithoutHanging) {
  put_file(path, "");
  EXPECT_EQ(read()["result"], "");
  EXPECT_TRUE(read()["total_lines"].is_null());
  EXPECT_EQ(read()["note"], "the file is empty");

  put_file(path, "a\r\n\xFF");
  // With paging off, plain reads have to treat bad bytes and line ends in the same way.
  foundation::set_runtime_config("paged_reads", false);
  EXPECT_EQ(read({{"line_numbers", false}})["result"], "a\n\uFFFD");

  put_file(path, "caf\xE9 in Latin-1\n");
  EXPECT_EQ(read({{"line_numbers", false}})["result"], "caf\uFFFD in Latin-1") << "text all the same";

  // A binary file is named, not spelt out.
  put_file(path, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  const Json image = read();
  EXPECT_EQ(image["result"], "binary file, 16 bytes, type PNG image");
  EXPECT_EQ(image["ok"], true);
  // Growing the file to 65 MiB, 68157440 bytes, fills it with zeros; the type still comes from the
  // first bytes.
  fs::resize_file(path, 65 << 20);
  EXPECT_EQ(read({{"limit", 1}})["result"], "binary file, 68157440 bytes, type PNG image");
  // The explicit length keeps the text after the zero byte, and that byte is what makes so short a
  // file binary.
  put_file(path, std::string("a\0b", 3));
  EXPECT_EQ(read()["result"], "binary file, 3 bytes, type data");

  remove_file(path);
  EXPECT_THAT(read()["error"].str(), HasSubstr("No such file"));
  ::mkfifo(path.c_str(), 0600);
  // Opening a pipe that has no writer would block, so the kind of file must be checked before
  // reading.
  EXPECT_THAT(read()["error"].str(), StartsWith("Not a regular file"));
}

}  // namespace
}  // namespace qorvane::tools
