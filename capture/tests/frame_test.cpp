// The per-image step over scripted layers: crop rectangle, scaling, language
// selection, recognized lines and their limits, thumbnail and the JSON line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/frame.h"
#include "app/json.h"
#include "tests/fakes.h"

namespace capture::test {
namespace {

// Calls the crop and language functions directly with tables of cases, and drives the whole image
// step through a scripted set of fakes. A frame test sets up a FakeRun's recognizer or graphics,
// then calls frame_json, output or run, then reads the JSON text and what the fakes recorded.
// Scripting must come before the call, since the fakes answer during it. The table tests build a
// fresh FakeRun for each case, so recorded requests and drawn sizes belong to that case alone.
TEST(Crop, RectangleInWholePixels) {
  struct Case {
    Crop crop;
    int width, height;
    PixelRect want;
  };
  // Left and top edges round down, right and bottom edges round up: 25 to 76 gives width 51. In
  // the third row the bottom edge must come out as exactly 6. Adding the fractions first, 0.2 +
  // 0.4, gives slightly more than 0.6 in double arithmetic, and rounding ten times that up would
  // give 7 and a height of 5.
  const Case cases[] = {
      {{0.25, 0, 0.5, 1}, 101, 10, {25, 0, 51, 10}},  // 25.25 down, 75.75 up
      {{0, 0, 1, 1}, 640, 480, {0, 0, 640, 480}},
      {{0.1, 0.2, 0.3, 0.4}, 10, 10, {1, 2, 3, 4}},
      {{0.5, 0.5, 0.5000005, 0.5000005}, 1000, 1000, {500, 500, 501, 501}},  // edge past the image
  };
  for (const auto& c : cases) {
    const PixelRect r = crop_rect(c.crop, c.width, c.height);
    EXPECT_EQ(r.x, c.want.x);
    EXPECT_EQ(r.y, c.want.y);
    EXPECT_EQ(r.width, c.want.width);
    EXPECT_EQ(r.height, c.want.height);
  }
}

TEST(Crop, CutScaledToLongerSide) {
  struct Case {
    int width, height;
    Crop crop;
    int want_w, want_h;
  };
  // The longer side is brought down to 1600 and smaller cuts keep their size. In the last row the
  // right edge rounds up to 1601, so the rectangle is 801 wide until the column outside the image
  // is cut off.
  const Case cases[] = {
      {101, 10, {0.25, 0, 0.5, 1}, 51, 10},
      {3200, 800, {0, 0, 1, 1}, 1600, 400},
      {801, 3200, {0, 0, 1, 1}, 400, 1600},  // 400.5 truncated
      {16000, 1000, {0, 0, 1, 1}, 1600, 100},
      {1, 1, {0, 0, 1, 1}, 1, 1},
      {1600, 1600, {0.5, 0.5, 0.5000005, 0.5000005}, 800, 800},  // part outside dropped
  };
  for (const auto& c : cases) {
    FakeGraphics g;
    const Image out = cropped(g, gradient(c.width, c.height), c.crop);
    EXPECT_EQ(out.width, c.want_w) << c.width << "x" << c.height;
    EXPECT_EQ(out.height, c.want_h) << c.width << "x" << c.height;
  }
  FakeGraphics g;
  const Image out = cropped(g, gradient(101, 10), {0.25, 0, 0.5, 1});
  EXPECT_EQ(out.row(0)[0], 25);  // first kept column
  // Four bytes make a pixel, so this is the red of output column 50. The cut starts at source
  // column 25, and 25 + 50 = 75 shows that nothing was shifted or scaled.
  EXPECT_EQ(out.row(0)[50 * 4], 75);
}

TEST(Crop, SizeLimitsAndFailures) {
  FakeGraphics g;
  // Only 16385 pixels in all, so this one fails on its side length. The next has short sides but
  // 16,004,000 pixels, while the 16000x1000 image above, with 16,000,000, is accepted.
  EXPECT_THROW(cropped(g, gradient(16385, 1), {0, 0, 1, 1}), CaptureError);
  EXPECT_THROW(cropped(g, gradient(4001, 4000), {0, 0, 1, 1}), CaptureError);
  EXPECT_THROW(cropped(g, Image(), {0, 0, 1, 1}), CaptureError);
  // Set last because the flag stays on in the fake; set earlier, it could make the size checks
  // pass for the wrong reason.
  g.draw_fails = true;
  EXPECT_THROW(cropped(g, gradient(10, 10), {0, 0, 1, 1}), CaptureError);
}

TEST(Language, PartAndCandidate) {
  struct Case {
    const char* locale;
    const char* part;
    const char* candidate;
  };
  // The part is the first non-empty piece between hyphens, or the whole locale when there is none,
  // as for "-". An underscore does not split. The Chinese mapping applies to lower-case "zh" only,
  // so "ZH-TW" stays as it is.
  const Case cases[] = {
      {"zh-TW", "zh", "zh-Hant"},      {"zh-HK", "zh", "zh-Hant"},  {"zh-MO", "zh", "zh-Hant"},
      {"zh-Hant-CN", "zh", "zh-Hant"}, {"zh-hant", "zh", "zh-Hant"}, {"zh", "zh", "zh-Hans"},
      {"zh-CN", "zh", "zh-Hans"},      {"zh-SG", "zh", "zh-Hans"},  {"ZH-TW", "ZH", "ZH-TW"},
      {"en-GB", "en", "en-GB"},        {"en_US", "en_US", "en_US"}, {"--fr--CA", "fr", "--fr--CA"},
      {"-", "-", "-"},                 {"", "", ""},
  };
  for (const auto& c : cases) {
    const std::string part = language_part(c.locale);
    EXPECT_EQ(part, c.part) << c.locale;
    EXPECT_EQ(language_candidate(c.locale, part), c.candidate) << c.locale;
  }
}

TEST(Language, Select) {
  const std::vector<std::string> list = {"en-US", "fr-FR", "zh-Hans", "zh-Hant", "pt-BR"};
  struct Case {
    const char* locale;
    const char* want;  // nullptr: none
  };
  // A full match ignores case, so "EN-us" finds "en-US"; otherwise the language part decides, so
  // "fr-CA" finds "fr-FR". The empty locale must find nothing, although an empty string is a
  // prefix of every entry.
  const Case cases[] = {
      {"en-US", "en-US"}, {"EN-us", "en-US"}, {"en-GB", "en-US"},  {"en", "en-US"},
      {"en_US", nullptr}, {"fr-CA", "fr-FR"}, {"zh-TW", "zh-Hant"}, {"zh", "zh-Hans"},
      {"ZH-TW", nullptr}, {"de-DE", nullptr}, {"pt", "pt-BR"},     {"", nullptr},
  };
  for (const auto& c : cases) {
    const std::string part = language_part(c.locale);
    const auto got = select_language(list, language_candidate(c.locale, part), part);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.locale;
    } else {
      EXPECT_EQ(got.value_or("(none)"), c.want) << c.locale;
    }
  }
  EXPECT_FALSE(select_language({}, "en-US", "en").has_value());
  // zh second pass: prefix of the lower-case candidate.
  EXPECT_EQ(select_language({"zh-hans-x"}, "zh-Hans", "zh").value_or(""), "zh-hans-x");
  // The second pass compares the language part case-sensitively.
  EXPECT_FALSE(select_language({"EN-US"}, "en-GB", "en").has_value());
}

// Parsing throws on malformed output, so each caller also checks that the line is valid JSON. It
// undoes escapes and loses the written key order, which is why FieldsAndOrder searches the raw
// text.
nlohmann::json parsed_frame(FakeRun& f, const Image& image, double seconds,
                            const std::string& locale) {
  Services s = f.services();
  return nlohmann::json::parse(frame_json(s, image, seconds, locale));
}

TEST(Frame, FieldsAndOrder) {
  FakeRun f;
  f.recognizer.observations = {
      {TextCandidate{"a/b \"q\"", 0.5f}, {0.25, 0.1, 0.5, 0.2}},
      {std::nullopt, {0, 0, 1, 1}},  // no candidate: skipped
      {TextCandidate{"two", 0.9f}, {0, 0, 1, 1}},
  };
  Services s = f.services();
  const std::string text = frame_json(s, gradient(300, 200), 1.5, "en-GB");
  EXPECT_EQ(text.rfind("{\"engine\":\"tesseract-7-fast\\/linux-6.1.0\\/en-US\",\"height\":200,"
                       "\"lines\":[{\"bbox\":[0.25,",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\"text\":\"a\\/b \\\"q\\\"\""), std::string::npos);
  EXPECT_NE(text.find("],\"orientation\":1,\"thumbnail\":\""), std::string::npos);
  EXPECT_NE(text.find("\",\"timeMs\":1500,\"width\":300}"), std::string::npos);
  // The search starts at the thumbnail because the recognized text before it contains a space of
  // its own.
  EXPECT_EQ(text.find(' ', text.find("\"thumbnail\"")), std::string::npos);

  const auto j = nlohmann::json::parse(text);
  ASSERT_EQ(j.size(), 7u);
  EXPECT_EQ(j["lines"].size(), 2u);
  const auto& line = j["lines"][0];
  ASSERT_EQ(line.size(), 3u);
  EXPECT_EQ(line["text"], "a/b \"q\"");
  EXPECT_EQ(line["confidence"].get<double>(), 0.5);
  // The observation's y counts from the bottom edge and the printed one from the top, hence the
  // flip.
  EXPECT_DOUBLE_EQ(line["bbox"][1].get<double>(), 0.7);  // 1 - (0.1 + 0.2)
  EXPECT_DOUBLE_EQ(line["bbox"][2].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(line["bbox"][3].get<double>(), 0.2);
  // The float is widened, not rounded to a decimal, so the value is slightly below 0.9.
  EXPECT_EQ(j["lines"][1]["confidence"].get<double>(), double(0.9f));
  EXPECT_EQ(j["thumbnail"], base64(std::vector<uint8_t>(100, 0xAB)));
  ASSERT_EQ(f.recognizer.requests.size(), 1u);
  EXPECT_EQ(f.recognizer.requests[0].minimum_text_height, 0.009f);
}

TEST(Frame, NoTextStillPrintsFrame) {
  FakeRun f;
  const auto j = parsed_frame(f, gradient(20, 10), 0, "en-US");
  // Checked separately because empty() is also true for a JSON null.
  EXPECT_TRUE(j["lines"].is_array());
  EXPECT_TRUE(j["lines"].empty());
  EXPECT_EQ(j["timeMs"], 0);
  EXPECT_FALSE(j["thumbnail"].get<std::string>().empty());
}

TEST(Frame, TimeInMilliseconds) {
  // Milliseconds round to nearest with halves going up: 0.0005 s is 0.5 ms and prints 1, where
  // truncation would print 0.
  const std::pair<double, int64_t> cases[] = {{0, 0}, {0.5, 500}, {1.5, 1500}, {299.5, 299500},
                                              {0.0005, 1}, {0.0004, 0}};
  for (const auto& [seconds, ms] : cases) {
    FakeRun f;
    EXPECT_EQ(parsed_frame(f, gradient(4, 4), seconds, "en")["timeMs"].get<int64_t>(), ms);
  }
}

TEST(Frame, LevelSwitchAndEngine) {
  struct Case {
    const char* locale;
    const char* engine;  // nullptr: fails with code 1
  };
  const Case cases[] = {
      {"en-GB", "tesseract-7-fast/linux-6.1.0/en-US"},
      {"ja", "tesseract-7-accurate/linux-6.1.0/ja-JP"},
      {"zh-HK", "tesseract-7-accurate/linux-6.1.0/zh-Hant"},
      {"ZH-TW", nullptr},
      {"en_US", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    FakeRun f;
    if (c.engine == nullptr) {
      Services s = f.services();
      try {
        frame_json(s, gradient(4, 4), 0, c.locale);
        ADD_FAILURE();
      } catch (const CaptureError& e) {
        EXPECT_EQ(e.code(), 1);
      }
      // The failure comes from choosing the language, before anything is sent to the recognizer.
      EXPECT_TRUE(f.recognizer.requests.empty());
      continue;
    }
    EXPECT_EQ(parsed_frame(f, gradient(4, 4), 0, c.locale)["engine"], c.engine);
    ASSERT_EQ(f.recognizer.requests.size(), 1u);
    // Both sides are booleans: the level requested must agree with the level named in the engine
    // string.
    EXPECT_EQ(f.recognizer.requests[0].level == RecognitionLevel::Accurate,
              std::string(c.engine).find("accurate") != std::string::npos);
  }
}

TEST(Frame, LineLimits) {
  struct Case {
    size_t lines;
    size_t text_bytes;
    bool ok;
  };
  // Both limits are inclusive.
  const Case cases[] = {{500, 1, true}, {501, 1, false}, {1, 4096, true}, {1, 4097, false}};
  for (const auto& c : cases) {
    FakeRun f;
    // Multi-byte text: the limit counts UTF-8 bytes.
    std::string text;
    while (text.size() + 2 <= c.text_bytes) text += "\xC3\xA9";
    // Fills an odd length: 4097 bytes are 2048 two-byte letters and one "e", only 2049 characters.
    if (text.size() < c.text_bytes) text += "e";
    f.recognizer.observations.assign(c.lines, {TextCandidate{text, 1}, {0, 0, 1, 1}});
    Services s = f.services();
    if (c.ok) {
      const auto j = nlohmann::json::parse(frame_json(s, gradient(4, 4), 0, "en"));
      EXPECT_EQ(j["lines"].size(), c.lines);
    } else {
      EXPECT_THROW(frame_json(s, gradient(4, 4), 0, "en"), CaptureError);
    }
  }
}

TEST(Frame, ThumbnailSizeAndBytes) {
  struct Case {
    int width, height, tw, th;
  };
  // The longer side is at most 640 and the other is truncated, but not below 1: for 641x1 the
  // height would be 0.998 and is kept at 1, and 1000x999 gives 639.36, so 639.
  const Case cases[] = {{1600, 400, 640, 160}, {300, 200, 300, 200}, {641, 1, 640, 1},
                        {1, 1600, 1, 640}, {1000, 999, 640, 639}};
  for (const auto& c : cases) {
    FakeRun f;
    parsed_frame(f, gradient(c.width, c.height), 0, "en");
    ASSERT_FALSE(f.graphics.drawn.empty());
    EXPECT_EQ(f.graphics.drawn.back(), std::make_pair(c.tw, c.th)) << c.width << "x" << c.height;
  }
  // This limit is exclusive: 383999 bytes is the largest JPEG accepted.
  for (const auto& [size, ok] : {std::pair{383999u, true}, std::pair{384000u, false}}) {
    FakeRun f;
    f.graphics.jpeg_size = size;
    Services s = f.services();
    if (ok) {
      EXPECT_NO_THROW(frame_json(s, gradient(4, 4), 0, "en"));
    } else {
      EXPECT_THROW(frame_json(s, gradient(4, 4), 0, "en"), CaptureError);
    }
  }
}

TEST(Frame, RecognizerErrorsKeepTheirCodes) {
  for (const bool in_query : {true, false}) {
    FakeRun f;
    (in_query ? f.recognizer.languages_error : f.recognizer.recognize_error) = 1102;
    // Goes through the whole run, since the status and the error line are made there; the
    // recognizer's 1102 must reach that line and not become the general code 1.
    const int status = f.run({"capture", "png", "en", "0", "0", "1", "1"});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(f.error.text, "capture-decode-or-locale-failed:1102\n");
    EXPECT_TRUE(f.output.text.empty());
  }
}

TEST(Frame, OutputWritesLineThenLineFeed) {
  FakeRun f;
  Services s = f.services();
  output(s, gradient(4, 4), 0, "en");
  ASSERT_FALSE(f.output.text.empty());
  EXPECT_EQ(f.output.text.back(), '\n');
  // The first line feed is also the last byte, so the record cannot be split over lines.
  EXPECT_EQ(f.output.text.find('\n'), f.output.text.size() - 1);
}

}  // namespace
}  // namespace capture::test
