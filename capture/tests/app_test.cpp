// The run's logic over scripted layers: arguments, standard input, paths by type,
// still-image and video checks, frame sampling and the failure report.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "app/capture.h"
#include "tests/fakes.h"

namespace capture::test {
namespace {

// The whole error output expected when a check of the program's own fails, line end included.
const std::string kFail1 = "capture-decode-or-locale-failed:1\n";

// Builds the seven items a run expects: program, type, language, then x, y, w and h as text, so
// that malformed numbers can be passed too.
std::vector<std::string> args_with(const std::string& type, const std::string& x,
                                   const std::string& y, const std::string& w,
                                   const std::string& h) {
  return {"capture", type, "en-US", x, y, w, h};
}

// Runs the whole program once per crop, so a row covers both the parsing of the four texts and the
// range checks on their values.
TEST(Arguments, CropItemsAndRanges) {
  struct Case {
    std::vector<std::string> crop;
    bool ok;
  };
  // The sums x + w and y + h may pass 1 by a millionth: 0.5 + 0.5000005 = 1.0000005 is accepted,
  // 0.5 + 0.500002 = 1.000002 is not. The sides w and h have a lower bound of 0.1, which itself is
  // allowed.
  const Case cases[] = {
      {{"0", "0", "1", "1"}, true},
      {{"0.95", "0", "0.05", "1"}, false},        // w below 0.1
      {{"0.5", "0", "0.5000005", "1"}, true},     // sum within 1.000001
      {{"0.5", "0", "0.500002", "1"}, false},
      {{"0", "0.5", "1", "0.5000005"}, true},
      {{"0", "0.5", "1", "0.500002"}, false},
      {{" 0", "0", "1", "1"}, false},             // leading space
      {{"0 ", "0", "1", "1"}, false},             // trailing space
      {{"0", "0", "1x", "1"}, false},             // trailing letter
      {{"0", "0", "", "1"}, false},
      {{"0", "0", "\t1", "1"}, false},
      {{"5e-1", "0", "5e-1", "1"}, true},
      {{"0x1p-1", "0", "0x1p-1", "1"}, true},     // hexadecimal form
      {{"-0", "-0", "1", "1"}, true},             // negative zero counts as 0
      {{"0", "0", "-0", "1"}, false},             // ... but is below 0.1 as w
      {{"0", "0", "1", "-0"}, false},
      {{"-0.01", "0", "0.5", "1"}, false},
      {{"0", "1.01", "0.5", "0.5"}, false},
      {{"nan", "0", "1", "1"}, false},
      {{"0", "0", "inf", "1"}, false},
      {{"1e999", "0", "1", "1"}, false},
      {{"0", "0", "0.1", "0.1"}, true},
      {{"0", "0", "1.5", "1"}, false},
  };
  for (const auto& c : cases) {
    FakeRun f;
    const int status = f.run(args_with("png", c.crop[0], c.crop[1], c.crop[2], c.crop[3]));
    SCOPED_TRACE(c.crop[0] + "|" + c.crop[1] + "|" + c.crop[2] + "|" + c.crop[3]);
    if (c.ok) {
      EXPECT_EQ(status, 0);
      // A still image gives one line of output.
      EXPECT_EQ(f.output.lines().size(), 1u);
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(f.error.text, kFail1);
      EXPECT_EQ(f.input.reads, 0u) << "standard input is read only after the checks";
      EXPECT_TRUE(f.output.text.empty());
    }
  }
}

TEST(Arguments, ItemCountMustBeSeven) {
  for (size_t n : {1u, 6u, 8u}) {
    std::vector<std::string> args = {"capture", "png", "en", "0", "0", "1", "1", "extra"};
    // Cuts the eight items down to n: 1 leaves just the program name, 6 drops the height, and 8
    // keeps the surplus item.
    args.resize(n);
    FakeRun f;
    EXPECT_EQ(f.run(args), 2);
    EXPECT_EQ(f.error.text, kFail1);
    EXPECT_EQ(f.input.reads, 0u);
    EXPECT_TRUE(f.output.text.empty());
  }
}

// The values are exact in binary, so they can be compared without a tolerance; "0x1p-2" is 1 / 4 =
// 0.25. The four differ in spelling to cover plain, exponent and hexadecimal forms.
TEST(Arguments, ParsedValues) {
  const std::vector<std::string> args = {"capture", "png", "en", "0.25", "5e-1", "0.5", "0x1p-2"};
  const Crop c = parse_arguments(args);
  EXPECT_EQ(c.x, 0.25);
  EXPECT_EQ(c.y, 0.5);
  EXPECT_EQ(c.w, 0.5);
  EXPECT_EQ(c.h, 0.25);
  EXPECT_FALSE(parse_number("1,5").has_value());
  // Negative zero compares equal to zero, so only the sign bit shows that the parser kept it.
  EXPECT_TRUE(std::signbit(*parse_number("-0")));
}

TEST(Input, LimitsAndChunks) {
  {  // exactly the limit, in several reads
    // The second argument caps each read at 3 bytes, so ten bytes need at least four reads.
    // read_input() gets a limit of 10 and a chunk of 4, and must neither stop at a short read nor
    // refuse a full limit.
    MemoryInput in(std::vector<uint8_t>(10, 7), 3);
    EXPECT_EQ(read_input(in, 10, 4).size(), 10u);
  }
  {  // one byte over
    MemoryInput in(std::vector<uint8_t>(11, 7), 3);
    EXPECT_THROW(read_input(in, 10, 4), CaptureError);
  }
  {  // empty
    MemoryInput in({});
    try {
      read_input(in);
      FAIL();
    } catch (const CaptureError& e) {
      EXPECT_EQ(e.code(), 1);
    }
  }
  {  // a read error keeps its own code
    MemoryInput in(std::vector<uint8_t>(5, 1));
    // The fake hands out its five bytes first and throws where the end of the stream would be, so
    // the error arrives after data has already been collected.
    in.fail_code = -5;
    try {
      read_input(in);
      FAIL();
    } catch (const CaptureError& e) {
      EXPECT_EQ(e.code(), -5);
    }
  }
}

// Serves `size` zero bytes without holding them.
class ZeroInput : public ByteReader {
 public:
  explicit ZeroInput(size_t size) : left_(size) {}
  // Returns 0 once the size is used up, which is the end of the stream, and notes the largest
  // request so the test can check how much is asked for at a time.
  size_t read(uint8_t* buf, size_t capacity) override {
    max_request = std::max(max_request, capacity);
    const size_t n = std::min(capacity, left_);
    std::memset(buf, 0, n);
    left_ -= n;
    return n;
  }
  size_t max_request = 0;

 private:
  size_t left_;
};

// Checks the default limit on both sides of its edge: the full size reaches the decoder, one more
// byte fails before anything is opened.
TEST(Input, FullSizeLimitOnStandardInput) {
  for (const size_t size : {kInputLimit, kInputLimit + 1}) {
    FakeRun f;
    ZeroInput zeros(size);
    Services s = f.services();
    // Takes over the fakes of f and replaces just the input, so f still holds the output and the
    // counters after the run.
    Services with_zeros{zeros, s.output, s.error, s.stills, s.movies, s.graphics, s.recognizer,
                        s.system};
    const std::vector<std::string> args = {"capture", "png", "en", "0", "0", "1", "1"};
    const int status = run(args, with_zeros);
    EXPECT_EQ(zeros.max_request, kReadChunk);
    if (size == kInputLimit) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(f.stills.opened, 1);
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(f.error.text, kFail1);
      EXPECT_EQ(f.stills.opened, 0);
    }
  }
}

TEST(Paths, ByTypeArgument) {
  struct Case {
    const char* type;
    int still_opens;
    int movie_opens;
    Container container;
  };
  // Types are matched by exact spelling, so "PNG" is refused. In rows that open no movie the
  // container column merely repeats the preset.
  const Case cases[] = {
      {"png", 1, 0, Container::QuickTime},  {"jpg", 1, 0, Container::QuickTime},
      {"jpeg", 1, 0, Container::QuickTime}, {"mov", 0, 1, Container::QuickTime},
      {"mp4", 0, 1, Container::Mpeg4},      {"PNG", 0, 0, Container::QuickTime},
      {"gif", 0, 0, Container::QuickTime},  {"", 0, 0, Container::QuickTime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    FakeRun f;
    // The preset differs from what "mp4" expects, so that row passes only if the run hands Mpeg4
    // to the reader.
    f.movies.container = Container::QuickTime;
    const int status = f.run(args_with(c.type, "0", "0", "1", "1"));
    EXPECT_EQ(f.stills.opened, c.still_opens);
    EXPECT_EQ(f.movies.opened, c.movie_opens);
    EXPECT_GT(f.input.reads, 0u) << "standard input is read before the type is examined";
    if (c.still_opens + c.movie_opens == 0) {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(f.error.text, kFail1);
    } else {
      EXPECT_EQ(status, 0) << f.error.text;
      EXPECT_EQ(f.movies.container, c.container);
    }
  }
}

TEST(Still, ChecksBeforeDecoding) {
  struct Case {
    const char* what;
    void (*setup)(FakeStills&);
    bool ok;
  };
  // Two limits apply: 16384 for a side and 16,000,000 for the pixels. 16384 x 976 is 15,990,784
  // and passes, 4000 x 4000 is the limit itself, and 4001 x 4000 is 16,004,000 and fails. 16385 x
  // 1 has few pixels but too long a side.
  const Case cases[] = {
      {"plain", [](FakeStills&) {}, true},
      {"not opened", [](FakeStills& s) { s.opens = false; }, false},
      {"two images", [](FakeStills& s) { s.count = 2; }, false},
      {"no images", [](FakeStills& s) { s.count = 0; }, false},
      {"no properties", [](FakeStills& s) { s.has_properties = false; }, false},
      {"no width", [](FakeStills& s) { s.properties.pixel_width.reset(); }, false},
      {"no height", [](FakeStills& s) { s.properties.pixel_height.reset(); }, false},
      {"zero width", [](FakeStills& s) { s.properties.pixel_width = 0; }, false},
      {"16384 wide", [](FakeStills& s) { s.properties = {16384, 976}; }, true},
      {"16385 wide", [](FakeStills& s) { s.properties = {16385, 1}; }, false},
      {"16385 high", [](FakeStills& s) { s.properties = {1, 16385}; }, false},
      {"4000x4000", [](FakeStills& s) { s.properties = {4000, 4000}; }, true},
      {"4001x4000", [](FakeStills& s) { s.properties = {4001, 4000}; }, false},
      {"decoding fails", [](FakeStills& s) { s.image.reset(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRun f;
    // The rows change the claimed properties but leave the decoded image at 100 x 100, so large
    // claims cost no memory.
    c.setup(f.stills);
    const int status = f.run(args_with("jpg", "0", "0", "1", "1"));
    if (c.ok) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(f.stills.asked_side, 1600);
      ASSERT_EQ(f.output.lines().size(), 1u);
      EXPECT_NE(f.output.text.find("\"timeMs\":0,"), std::string::npos);
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(f.error.text, kFail1);
      EXPECT_TRUE(f.output.text.empty());
      // This is the one failing row that has to reach the decoder. The others must be refused on
      // count and properties alone, before a thumbnail is requested.
      if (std::string(c.what) != "decoding fails") {
        EXPECT_EQ(f.stills.thumbnails, 0);
      }
    }
  }
}

// Frames are taken every half second from 0 and stay below the duration, which makes the count
// twice the duration rounded up: 1.01 s gives 2.02 and so 3 frames, 1.0 s gives 2. Exactly 300 s
// is still accepted.
TEST(Video, FrameCountFromDuration) {
  struct Case {
    double duration;
    int64_t frames;  // -1: the run fails with code 1
  };
  const Case cases[] = {
      {0.2, 1},   {0.5, 1},   {1.0, 2},     {1.01, 3},  {299.9, 600}, {300.0, 600},
      {300.01, -1}, {0.0, -1}, {-1.0, -1},
      {std::numeric_limits<double>::quiet_NaN(), -1},
      {std::numeric_limits<double>::infinity(), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    FakeRun f;
    f.movies.duration = c.duration;
    // Tiny frames keep the rows with 600 of them quick.
    f.movies.size = {8, 8};
    const int status = f.run(args_with("mov", "0", "0", "1", "1"));
    if (c.frames < 0) {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(f.error.text, kFail1);
      // A bad duration has to be noticed before the first frame is requested.
      EXPECT_TRUE(f.movies.requested.empty());
      continue;
    }
    EXPECT_EQ(status, 0);
    ASSERT_EQ(int64_t(f.movies.requested.size()), c.frames);
    ASSERT_EQ(int64_t(f.output.lines().size()), c.frames);
    for (size_t i = 0; i < f.movies.requested.size(); ++i) {
      // Multiples of one half are exact in a double, so equality holds without a tolerance.
      EXPECT_EQ(f.movies.requested[i], double(i) * 0.5);
    }
    const std::string last = f.output.lines().back();
    // The comma ends the number, so 1000 cannot match the start of 10000. For 1.01 s the last of 3
    // frames is at (3 - 1) * 500 = 1000.
    EXPECT_NE(last.find("\"timeMs\":" + std::to_string((c.frames - 1) * 500) + ","),
              std::string::npos);
  }
}

TEST(Video, MovieChecks) {
  struct Case {
    const char* what;
    void (*setup)(FakeMovies&);
    const char* failure;  // empty: success
  };
  // The size limits are those of still images. A fractional size such as 10.5 x 10 is accepted,
  // and an error thrown while loading the duration keeps its own code instead of becoming 1.
  const Case cases[] = {
      {"plain", [](FakeMovies&) {}, ""},
      {"protected", [](FakeMovies& m) { m.is_protected = true; }, "1"},
      {"no video track", [](FakeMovies& m) { m.tracks = 0; }, "1"},
      {"zero width", [](FakeMovies& m) { m.size = {0, 10}; }, "1"},
      {"16385 high", [](FakeMovies& m) { m.size = {10, 16385}; }, "1"},
      {"16384x976", [](FakeMovies& m) { m.size = {16384, 976}; }, ""},
      {"over 16M pixels", [](FakeMovies& m) { m.size = {4001, 4000}; }, "1"},
      {"fractional size", [](FakeMovies& m) { m.size = {10.5, 10}; }, ""},
      {"duration load error", [](FakeMovies& m) { m.duration_error = -5; }, "-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRun f;
    c.setup(f.movies);
    const int status = f.run(args_with("mp4", "0", "0", "1", "1"));
    // An empty failure text starts with its terminating zero, which marks a row that should
    // succeed.
    if (*c.failure == 0) {
      EXPECT_EQ(status, 0) << f.error.text;
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(f.error.text, std::string("capture-decode-or-locale-failed:") + c.failure + "\n");
      EXPECT_TRUE(f.output.text.empty());
    }
  }
}

TEST(Video, FailedFourthFrameKeepsEarlierLines) {
  FakeRun f;
  f.movies.duration = 10;
  // Counted from 0, so the fourth request fails. Ten seconds would give 20 frames; the three lines
  // already written, for 0, 500 and 1000 ms, must remain in the output.
  f.movies.failing_frame = 3;
  f.movies.frame_error = -1094995529;
  EXPECT_EQ(f.run(args_with("mov", "0", "0", "1", "1")), 2);
  const auto lines = f.output.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("\"timeMs\":1000,"), std::string::npos);
  EXPECT_EQ(f.error.text, "capture-decode-or-locale-failed:-1094995529\n");
}

// Negative platform codes pass unchanged, while 0 and 1 are moved up by 1000. A platform's 1
// therefore does not print the same line as the program's own code 1.
TEST(Failure, Line) {
  EXPECT_EQ(failure_line(1), kFail1);
  EXPECT_EQ(failure_line(-12), "capture-decode-or-locale-failed:-12\n");
  EXPECT_EQ(platform_code(0), 1000);
  EXPECT_EQ(platform_code(1), 1001);
  EXPECT_EQ(platform_code(-2), -2);
}

}  // namespace
}  // namespace capture::test
