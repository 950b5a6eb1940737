// Text recognition through Tesseract: language lists per level, data files named
// only by the recognizer's own list, recognized lines and boxes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/failure.h"
#include "platform/still_decoder.h"
#include "platform/tesseract_recognizer.h"
#include "tests/fixtures.h"

namespace capture::test {
namespace {

Image text_image() {
  ImageDecoder decoder;
  // The PNG bytes are static, so the file is read once per process, while the decode is repeated
  // on each call. The thumbnail is dereferenced and returned by value, so the caller's image
  // doesn't depend on the local decoder.
  static const auto bytes = read_file(text_png());
  return *decoder.open(bytes)->thumbnail(0, 1600);
}

TEST(Recognizer, LanguageListsFromInstalledData) {
  const std::string dir = scratch_dir() + "/tessdata";
  std::filesystem::create_directories(dir + "/deu.traineddata");  // a folder is not data
  // Listing needs only that the files exist: one byte each is enough here, and the same stub makes
  // the load at the end of the test fail. "xyz" stands for a data file that has no identifier in
  // the recognizer's list.
  for (const char* name : {"rus", "eng", "chi_sim", "fra", "xyz"}) {
    std::ofstream(dir + "/" + name + ".traineddata") << "x";
  }
  TesseractRecognizer r(dir);
  using V = std::vector<std::string>;
  // The files were created as rus, eng, chi_sim, fra, yet the result runs en, fr, zh, ru, so the
  // order is the recognizer's own. Fast leaves out Chinese and Russian although their files are
  // present.
  EXPECT_EQ(r.supported_languages(RecognitionLevel::Fast), (V{"en-US", "fr-FR"}));
  EXPECT_EQ(r.supported_languages(RecognitionLevel::Accurate),
            (V{"en-US", "fr-FR", "zh-Hans", "ru-RU"}));
  EXPECT_TRUE(TesseractRecognizer(scratch_dir() + "/none").supported_languages(
                  RecognitionLevel::Accurate).empty());
  // Identifiers outside the list, or offered only at the other level, load nothing.
  for (const auto& [level, id] : {std::pair{RecognitionLevel::Fast, "ru-RU"},
                                  std::pair{RecognitionLevel::Accurate, "eng"},
                                  std::pair{RecognitionLevel::Accurate, "../eng"},
                                  std::pair{RecognitionLevel::Accurate, "xyz"}}) {
    try {
      // Returning normally is the failure here, so ADD_FAILURE follows the call. "eng" names a
      // data file that exists, but it is no language identifier and must be refused like the path
      // "../eng".
      r.recognize(Image(4, 4), {level, id, 0});
      ADD_FAILURE() << id;
    } catch (const CaptureError& e) {
      EXPECT_EQ(e.code(), kRecognizerDataError);
    }
  }
  // A listed language whose data cannot be loaded.
  try {
    // ru-RU passes the list check at this level because rus.traineddata exists. Its content is a
    // single "x", so the error has to come from loading, and it carries the same code as an
    // unknown identifier.
    r.recognize(Image(4, 4), {RecognitionLevel::Accurate, "ru-RU", 0});
    ADD_FAILURE();
  } catch (const CaptureError& e) {
    EXPECT_EQ(e.code(), kRecognizerDataError);
  }
}

TEST(Recognizer, InstalledEnglishAtBothLevels) {
  TesseractRecognizer r(TesseractRecognizer::default_data_dir());
  for (const auto level : {RecognitionLevel::Fast, RecognitionLevel::Accurate}) {
    const auto langs = r.supported_languages(level);
    ASSERT_FALSE(langs.empty());
    EXPECT_EQ(langs.front(), "en-US");
  }
  EXPECT_EQ(r.name(), "tesseract");
  EXPECT_EQ(r.revision(), 1);
}

TEST(Recognizer, ReadsRenderedSentence) {
  TesseractRecognizer r(TesseractRecognizer::default_data_dir());
  const Image img = text_image();
  for (const auto level : {RecognitionLevel::Fast, RecognitionLevel::Accurate}) {
    const auto lines = r.recognize(img, {level, "en-US", 0.009f});
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(lines[0].best);
    // A substring is enough, so small recognition differences at either end of the sentence don't
    // fail the test.
    EXPECT_NE(lines[0].best->text.find("quick brown fox"), std::string::npos) << lines[0].best->text;
    EXPECT_GT(lines[0].best->confidence, 0.5f);
    EXPECT_LE(lines[0].best->confidence, 1.0f);
    const NormalizedRect& b = lines[0].box;  // bottom-left origin
    EXPECT_GT(b.x, 0.0);
    EXPECT_LT(b.x, 0.1);
    EXPECT_GT(b.width, 0.5);
    // Text drawn with its baseline at y=115 of 200: the box's bottom is above 1 - 115/200.
    EXPECT_GT(b.y, 0.25);
    // 1 - 115/200 is 0.425, so the window from 0.25 to 0.45 takes in the baseline and leaves room
    // below it for descenders such as the q in "quick". A box measured from the wrong edge risks
    // falling outside.
    EXPECT_LT(b.y, 0.45);
    EXPECT_GT(b.height, 0.1);
    EXPECT_LT(b.height, 0.4);
  }
}

TEST(Recognizer, MinimumTextHeightAndBlankImage) {
  TesseractRecognizer r(TesseractRecognizer::default_data_dir());
  // A minimum text height of 0.5 is more than the 0.4 that ReadsRenderedSentence allows for this
  // sentence's box, so the line is dropped and the result is empty rather than an error.
  EXPECT_TRUE(r.recognize(text_image(), {RecognitionLevel::Fast, "en-US", 0.5f}).empty());
  Image blank(300, 100);
  // Each byte becomes 255, the fourth one of every pixel included, which gives plain white.
  std::fill(blank.pixels.begin(), blank.pixels.end(), 255);
  EXPECT_TRUE(r.recognize(blank, {RecognitionLevel::Fast, "en-US", 0.009f}).empty());
}

}  // namespace
}  // namespace capture::test
