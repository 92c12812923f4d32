/*
 * Calls the image and video tools through the runtime registry and checks the JSON they return; a
 * failure arrives as an error field. Where a service is needed, a LoopbackServer plays the
 * gateway: its URL goes into QORVANE_BACKEND before the call, and its recorded requests show what
 * the tool sent. The video tests first have ffmpeg make a short clip, so it must be installed.
 */
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "runtime/tool_registry.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"
#include "web/tools.hpp"

namespace qorvane::web {
namespace {

using test::LoopbackServer;
using testing::HasSubstr;
using Reply = LoopbackServer::Reply;

class Media : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so tests that share a process register the tools
  // again each time.
  Media() { register_web_tools(); }

  Json call(const std::string& name, const Json& args) { return runtime::get_registry().invoke(name, args, ctx); }

  runtime::ToolCtx ctx{.agent_id = "primary", .session_id = "session"};
};

TEST_F(Media, DescribeSendsTheImageAndTheQuestionToTheGatewaysVisionService) {
  const LoopbackServer gateway(std::vector<Reply>{{.body = R"({"text": "A red square.", "model": "seer-1"})"}});
  env::set("QORVANE_BACKEND", gateway.url());
  const std::string png = "\x89PNG\r\n\x1a\nfake";
  test::put_file("shot.png", png);
  const Json answer = call("image.describe", Json::object({{"path", "shot.png"}, {"question", "what is this?"}}));
  ASSERT_TRUE(answer["ok"].as_bool()) << answer;
  EXPECT_EQ(answer["result"].str(), "A red square.");
  EXPECT_EQ(answer["model"].str(), "seer-1");
  const auto sent = gateway.requests().at(0);
  EXPECT_EQ(sent.method + " " + sent.path, "POST /api/vision");
  EXPECT_EQ(sent.json()["question"].str(), "what is this?");
  // The payload is the file's 12 bytes unchanged, 8 of PNG signature and 4 of "fake", which make
  // 16 base64 characters without padding.
  EXPECT_EQ(sent.json()["images"][0].str(), "data:image/png;base64,iVBORw0KGgpmYWtl");

  test::put_file("notes.pdf", "%PDF-1.4\n");
  EXPECT_THAT(call("image.describe", Json::object({{"path", "notes.pdf"}}))["error"].str(), HasSubstr("image.to_text"));
  EXPECT_THAT(call("image.describe", Json::object({{"path", "gone.png"}}))["error"].str(), HasSubstr("does not exist"));
}

TEST_F(Media, WithoutAGatewayTheToolsSaySoPlainly) {
  std::string url;
  {
    // The server lives only for this block. Its URL is then well formed, but nothing listens
    // behind it any more, so the connection itself fails.
    const LoopbackServer gone(std::vector<Reply>{{}});
    url = gone.url();
  }
  env::set("QORVANE_BACKEND", url);
  test::put_file("shot.png", "png");
  const std::string error = call("image.describe", Json::object({{"path", "shot.png"}}))["error"].str();
  EXPECT_THAT(error,
              HasSubstr("image.describe: vision service needs the gateway (" + url + "), which cannot be reached"));

  // This gateway can be reached but answers 404, which has to give a different message from the
  // one for a gateway that is gone.
  const LoopbackServer old(std::vector<Reply>{{.status = 404, .body = "no such page"}});
  env::set("QORVANE_BACKEND", old.url());
  EXPECT_THAT(call("image.describe", Json::object({{"path", "shot.png"}}))["error"].str(),
              HasSubstr("needs a gateway with that service"));
}

TEST_F(Media, FramesComeFromTheVideoWithTheirTimesAndNoModelCall) {
  const RunResult made = run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "testsrc=duration=6:size=160x120:rate=10", "-pix_fmt", "yuv420p", "clip.mp4"});
  ASSERT_TRUE(made.ok()) << made.err;
  const Json frames =
      call("video.frames", Json::object({{"path", "clip.mp4"}, {"start", "0:01"}, {"end", "5"}, {"max_frames", 4}}));
  ASSERT_TRUE(frames["ok"].as_bool()) << frames;
  const auto& list = frames["frames"].items();
  ASSERT_GE(list.size(), 2u);
  EXPECT_LE(list.size(), 4u);
  // The range starts at 1 s and the comparison is strict, so beginning at 0.9 lets a frame at
  // exactly 1.0 pass. Each later frame must then come after the one before it.
  double last = 0.9;
  for (const Json& frame : list) {
    EXPECT_GT(frame["time"].as_double(), last);
    EXPECT_LT(frame["time"].as_double(), 5.0);
    last = frame["time"].as_double();
    EXPECT_TRUE(read_bytes(frame["path"].str()).starts_with("\xff\xd8"));  // a JPEG
  }
  // Without an end the range runs to the end of the 6 s clip, so a start of 7 leaves it empty and
  // the message shows 0:07-0:06.
  EXPECT_EQ(call("video.frames", Json::object({{"path", "clip.mp4"}, {"start", "7"}}))["error"].str(),
            "video.frames: the range 0:07-0:06 holds nothing of a video of 0:06");
  EXPECT_THAT(call("video.frames", Json::object({{"path", "missing.mp4"}}))["error"].str(),
              HasSubstr("video.frames: "));
}

TEST_F(Media, SpeechKeepsTheVideosTimesAndAShortRangeIsWatchedWhole) {
  const RunResult made = run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "testsrc=duration=8:size=160x120:rate=10", "-f", "lavfi", "-i",
                                      "sine=frequency=440:duration=8", "-shortest", "-pix_fmt", "yuv420p", "talk.mp4"});
  ASSERT_TRUE(made.ok()) << made.err;
  const LoopbackServer gateway([](const LoopbackServer::Request& request) {
    if (request.path == "/api/transcribe") {
      // These times count from the start of the range, 0:02, so 0.5 and 1.5 become 2.5 and 3.5 s
      // in the video and are shown rounded as 0:03 and 0:04. The spaces around the word are
      // trimmed.
      return Reply{.body = R"({"segments": [{"start": 0.5, "end": 1.5, "text": " hello "}]})"};
    }
    return Reply{.body = R"({"text": "A test pattern with a tone.", "model": "watcher"})"};
  });
  env::set("QORVANE_BACKEND", gateway.url());

  const Json speech = call("video.to_text", Json::object({{"path", "talk.mp4"}, {"start", "0:02"}, {"end", "6"}}));
  ASSERT_TRUE(speech["ok"].as_bool()) << speech;
  EXPECT_EQ(speech["result"].str(), "[0:03-0:04] hello");  // 2 s into the range is 2.5 s into the video
  const Json sent = gateway.requests().at(0).json();
  EXPECT_EQ(sent["offset"].as_double(), 2.0);
  EXPECT_TRUE(sent["audio"].str().starts_with("data:audio/wav;base64,UklGR"));  // RIFF

  // No range is given, so all 8 s count as short enough for the clip itself to be sent.
  const Json watched = call("video.describe", Json::object({{"path", "talk.mp4"}, {"question", "what plays?"}}));
  ASSERT_TRUE(watched["ok"].as_bool()) << watched;
  EXPECT_TRUE(watched["watched"].as_bool());
  // The gateway has already recorded the speech request, so the newest entry is the one to look
  // at.
  EXPECT_EQ(gateway.requests().back().path, "/api/video");
  EXPECT_TRUE(gateway.requests().back().json()["video"].str().starts_with("data:video/mp4;base64,"));
}

}  // namespace
}  // namespace qorvane::web
