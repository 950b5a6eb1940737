/*
 * Recognizes lines of text in an image with Tesseract and reports each with its confidence and its
 * place as fractions of the page. A request's language and level are looked up in a fixed table,
 * the matching engine is loaded on first use and kept in a map, and the page goes to it as gray
 * pixels. The listing of languages looks at the data files on disk, while recognition goes by the
 * table and learns of a missing file when the engine fails to load. Engines are reused from one
 * page to the next, so each run clears its page and results before it returns or throws.
 */
#include "platform/tesseract_recognizer.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "app/failure.h"
#include "platform/graphics.h"

namespace capture {
namespace {

// The recognizer's languages, in the order they are offered.
constexpr RecognizerLanguage kLanguages[] = {
    {"en-US", "eng", true},     {"fr-FR", "fra", true},     {"it-IT", "ita", true},
    {"de-DE", "deu", true},     {"es-ES", "spa", true},     {"pt-BR", "por", true},
    {"nl-NL", "nld", true},     {"pl-PL", "pol", true},     {"sv-SE", "swe", true},
    {"da-DK", "dan", true},     {"nb-NO", "nor", true},     {"fi-FI", "fin", true},
    {"cs-CZ", "ces", true},     {"ro-RO", "ron", true},     {"tr-TR", "tur", true},
    {"id-ID", "ind", true},     {"vi-VT", "vie", true},     {"zh-Hans", "chi_sim", false},
    {"zh-Hant", "chi_tra", false}, {"ko-KR", "kor", false},  {"ja-JP", "jpn", false},
    {"ru-RU", "rus", false},    {"uk-UA", "ukr", false},    {"th-TH", "tha", false},
    {"ar-SA", "ara", false},
};

constexpr int kAccurateScale = 2;  // the accurate level reads the image at twice its size

// The accurate level takes each entry of the table; the fast level takes just those marked latin,
// so "ja-JP" is offered at the first and refused at the second.
bool offered(const RecognizerLanguage& l, RecognitionLevel level) {
  return level == RecognitionLevel::Accurate || l.latin;
}

// Null counts as empty text. For text of nothing but white space the first loop removes it all,
// and the result is the empty string that makes recognize() skip the line.
std::string trimmed(const char* text) {
  std::string s = text == nullptr ? "" : text;
  const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t start = 0;
  while (start < s.size() && space(s[start])) ++start;
  return s.substr(start);
}

std::vector<uint8_t> gray(const Image& image) {
  std::vector<uint8_t> out(size_t(image.width) * size_t(image.height));
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* p = image.row(y);
    for (int x = 0; x < image.width; ++x, p += 4) {
      // The weights add up to 1000 and the 500 rounds to nearest, so white gives (255000 + 500) /
      // 1000 = 255 and the result fits a byte. The fourth byte of a pixel is not used.
      out[size_t(y) * size_t(image.width) + size_t(x)] =
          uint8_t((p[0] * 299u + p[1] * 587u + p[2] * 114u + 500u) / 1000u);
    }
  }
  return out;
}

}  // namespace

TesseractRecognizer::TesseractRecognizer(std::string data_dir) : data_dir_(std::move(data_dir)) {
  // This setting of Leptonica's is global to the process, not tied to this object.
  setMsgSeverity(L_SEVERITY_NONE);
}

TesseractRecognizer::~TesseractRecognizer() {
  for (auto& [name, api] : engines_) api->End();
}

std::string TesseractRecognizer::default_data_dir() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  // A variable that is set but empty is treated like one that is not set.
  if (prefix != nullptr && *prefix != '\0') return prefix;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

std::vector<std::string> TesseractRecognizer::supported_languages(RecognitionLevel level) {
  std::vector<std::string> out;
  for (const auto& l : kLanguages) {
    if (!offered(l, level)) continue;
    struct stat st {};
    const std::string path = data_dir_ + "/" + l.traineddata + ".traineddata";
    // The disk is asked on each call, so a data file added while the process runs is listed the
    // next time. Folders with a matching name are left out.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(l.identifier);
  }
  return out;
}

const RecognizerLanguage* TesseractRecognizer::installed(RecognitionLevel level,
                                                         const std::string& id) const {
  for (const auto& l : kLanguages) {
    if (id == l.identifier && offered(l, level)) return &l;
  }
  return nullptr;
}

tesseract::TessBaseAPI& TesseractRecognizer::engine(const RecognizerLanguage& language) {
  // Looking up a new name inserts an empty slot. The destructor calls End() through each entry, so
  // a failed load has to erase its slot before throwing.
  auto& slot = engines_[language.traineddata];
  if (slot) return *slot;
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // No dictionaries for language correction where Tesseract lets them be switched off
  // (its LSTM model still loads its own word lists); its messages go nowhere.
  const std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg",
                                          "load_punc_dawg",   "load_number_dawg",
                                          "load_unambig_dawg", "load_bigram_dawg",
                                          "debug_file"};
  const std::vector<std::string> values = {"0", "0", "0", "0", "0", "0", "/dev/null"};
  // Names and values are matched by position, so the two lists must keep the same length and
  // order.
  if (api->Init(data_dir_.c_str(), language.traineddata, tesseract::OEM_LSTM_ONLY, nullptr, 0,
                &names, &values, false) != 0) {
    engines_.erase(language.traineddata);
    throw CaptureError(kRecognizerDataError);
  }
  api->SetPageSegMode(tesseract::PSM_AUTO);
  slot = std::move(api);
  return *slot;
}

std::vector<TextObservation> TesseractRecognizer::recognize(const Image& image,
                                                            const RecognitionRequest& request) {
  const RecognizerLanguage* language = installed(request.level, request.language);
  if (language == nullptr) throw CaptureError(kRecognizerDataError);
  tesseract::TessBaseAPI& api = engine(*language);

  std::optional<Image> scaled;
  if (request.level == RecognitionLevel::Accurate) {
    // Results are divided by the size of the page that was read, so doubling it leaves the
    // reported fractions on the same scale.
    scaled = scale_image(image, image.width * kAccurateScale, image.height * kAccurateScale);
  }
  const Image& page = scaled ? *scaled : image;
  const std::vector<uint8_t> pixels = gray(page);
  // One byte per pixel with no padding, so a row is as many bytes long as the page is wide.
  api.SetImage(pixels.data(), page.width, page.height, 1, page.width);
  if (api.Recognize(nullptr) != 0) {
    api.Clear();
    throw CaptureError(kRecognizerRunError);
  }

  const double W = page.width;
  const double H = page.height;
  std::vector<TextObservation> out;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    do {
      // In a do-while loop, continue goes to the condition, so a skipped line still moves the
      // iterator on.
      if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
      const double height = (bottom - top) / H;
      if (height < request.minimum_text_height) continue;
      std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      std::string text = trimmed(raw.get());
      if (text.empty()) continue;
      const float confidence =
          std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
      // Tesseract counts rows from the top, the result measures y from the bottom edge. On a page
      // 200 high, a line from row 20 to row 60 gets height 0.2 and y = 1 - 0.3 = 0.7.
      out.push_back({TextCandidate{std::move(text), confidence},
                     NormalizedRect{left / W, 1 - bottom / H, (right - left) / W, height}});
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  // The iterator points into the engine's results, so it has to go before Clear() frees them.
  it.reset();
  api.Clear();
  return out;
}

}  // namespace capture
