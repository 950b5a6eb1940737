// The capture program end to end: standard streams, exit status, JSON lines with
// real decoding and recognition.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "tests/fixtures.h"

namespace capture::test {
namespace {

// Runs the built program with its input piped from a shell command, then checks the exit status,
// standard error and each output line parsed as JSON. Successful runs print one line per frame,
// and those of the full-image tests go through expect_frame_shape. The failing runs here end with
// status 2 and this one error line.
const std::string kFail1 = "capture-decode-or-locale-failed:1\n";

// The single quotes let the path hold spaces; a single quote inside it would end the quoting.
std::string cat(const std::string& path) { return "cat '" + path + "'"; }

void expect_frame_shape(const nlohmann::json& j) {
  const std::set<std::string> keys = {"engine", "height", "lines", "orientation",
                                      "thumbnail", "timeMs", "width"};
  std::set<std::string> got;
  for (const auto& [k, v] : j.items()) got.insert(k);
  // Comparing whole sets catches an extra key as well as a missing one.
  EXPECT_EQ(got, keys);
  EXPECT_TRUE(j["height"].is_number_integer());
  EXPECT_TRUE(j["width"].is_number_integer());
  EXPECT_TRUE(j["timeMs"].is_number_integer());
  EXPECT_EQ(j["orientation"], 1);
  // regex_match must cover the whole string, so the engine has to end in en-US even for runs given
  // en-GB or en.
  EXPECT_TRUE(std::regex_match(j["engine"].get<std::string>(),
                               std::regex(R"(tesseract-1-(fast|accurate)/linux-\d+\.\d+\.\d+/en-US)")))
      << j["engine"];
  // A JPEG starts with FF D8 FF, which is exactly these four base64 characters.
  EXPECT_EQ(j["thumbnail"].get<std::string>().rfind("/9j/", 0), 0u);  // base64 of a JPEG
  for (const auto& line : j["lines"]) {
    EXPECT_EQ(line.size(), 3u);
    EXPECT_TRUE(line["text"].is_string());
    EXPECT_GE(line["confidence"].get<double>(), 0);
    EXPECT_LE(line["confidence"].get<double>(), 1);
    ASSERT_EQ(line["bbox"].size(), 4u);
  }
}

TEST(Program, ArgumentCountFailsWithoutReadingInput) {
  // The input command would fail the run with another code if it were read.
  for (size_t n : {6u, 8u}) {
    std::vector<std::string> a = {"png", "en", "0", "0", "1", "1", "x"};
    // n counts the program name, so 5 and 7 arguments are passed, one on either side of the 6 it
    // takes.
    a.resize(n - 1);
    const Outcome o = run_program(a, cat(text_png()));
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, kFail1);
    EXPECT_TRUE(o.out.empty());
  }
}

TEST(Program, StillImageLine) {
  const Outcome o = run_program({"jpg", "en-GB", "0", "0", "1", "1"}, cat(orientation_jpeg()));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.err.empty());
  ASSERT_EQ(o.lines().size(), 1u);
  EXPECT_EQ(o.out.back(), '\n');
  const auto j = nlohmann::json::parse(o.lines()[0]);
  expect_frame_shape(j);
  EXPECT_EQ(j["width"], 900);  // upright
  EXPECT_EQ(j["height"], 200);
  EXPECT_EQ(j["timeMs"], 0);
  ASSERT_EQ(j["lines"].size(), 1u);
  EXPECT_NE(j["lines"][0]["text"].get<std::string>().find("quick brown fox"), std::string::npos);
  EXPECT_NE(o.lines()[0].find("-fast\\/linux-"), std::string::npos);  // "/" written escaped
}

TEST(Program, CropOfStillImage) {
  // The left half of the sentence image, read as PNG although named jpeg.
  const Outcome o = run_program({"jpeg", "en", "0", "0", "0.5", "1"}, cat(text_png()));
  ASSERT_EQ(o.status, 0) << o.err;
  const auto j = nlohmann::json::parse(o.lines().at(0));
  // Half of 900. The cut is under 1600 on its longer side, so it is not scaled.
  EXPECT_EQ(j["width"], 450);
  EXPECT_EQ(j["height"], 200);
}

TEST(Program, RotatedMovieFrames) {
  // Stored turned a quarter clockwise; the track matrix turns it back.
  const std::string turned = fixture(
      "sentence-turned.mov", "ffmpeg -nostdin -y -loglevel error -loop 1 -framerate 10 -t 1.2 -i " +
                                 text_png() + " -vf transpose=1 -c:v libx264 -pix_fmt yuv420p {out}");
  // Copying the stream leaves the pixels turned and only records the rotation, so the program has
  // to apply it for the text to be readable.
  const std::string mov =
      fixture("sentence.mov", "ffmpeg -nostdin -y -loglevel error -i " + turned +
                                  " -c copy -metadata:s:v:0 rotate=90 {out}");
  const Outcome o = run_program({"mov", "en-US", "0", "0", "1", "1"}, cat(mov));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.err.empty());
  const auto lines = o.lines();
  // Frames are taken every half second while inside the clip; the next, 1.5 s, lies past its 1.2
  // s.
  ASSERT_EQ(lines.size(), 3u);  // 0, 0.5 and 1.0 s
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto j = nlohmann::json::parse(lines[i]);
    expect_frame_shape(j);
    EXPECT_EQ(j["timeMs"], int(i) * 500);
    EXPECT_EQ(j["width"], 900);  // turned upright
    EXPECT_EQ(j["height"], 200);
    ASSERT_FALSE(j["lines"].empty());
    EXPECT_NE(j["lines"][0]["text"].get<std::string>().find("brown fox"), std::string::npos);
  }
}

TEST(Program, StandardInputLimits) {
  const Outcome empty = run_program({"png", "en", "0", "0", "1", "1"}, "");
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err, kFail1);
  // One byte more than 256 MiB (268435456).
  const Outcome over = run_program({"png", "en", "0", "0", "1", "1"}, "head -c 268435457 /dev/zero");
  EXPECT_EQ(over.status, 2);
  EXPECT_EQ(over.err, kFail1);
  // The type is compared case-sensitively, so "PNG" is refused although the bytes are a valid PNG.
  const Outcome type = run_program({"PNG", "en", "0", "0", "1", "1"}, cat(text_png()));
  EXPECT_EQ(type.status, 2);
  EXPECT_EQ(type.err, kFail1);
}

TEST(Program, UnknownLocaleFails) {
  // Without a hyphen the whole "en_US" is taken as the language, and no supported language matches
  // it.
  const Outcome o = run_program({"png", "en_US", "0", "0", "1", "1"}, cat(text_png()));
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, kFail1);
  EXPECT_TRUE(o.out.empty());
}

}  // namespace
}  // namespace capture::test
