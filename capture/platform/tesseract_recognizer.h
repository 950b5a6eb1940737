// Text recognition through Tesseract 5 (LSTM engine, no dictionary).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/layers.h"

namespace tesseract {
class TessBaseAPI;
}

namespace capture {

// One language the recognizer offers: its identifier and the data file it loads.
struct RecognizerLanguage {
  const char* identifier;   // "en-US"
  const char* traineddata;  // "eng" for eng.traineddata
  bool latin;               // offered at the fast level
};

class TesseractRecognizer : public TextRecognizer {
 public:
  // `data_dir` holds the *.traineddata files.
  explicit TesseractRecognizer(std::string data_dir);
  ~TesseractRecognizer() override;

  // TESSDATA_PREFIX when set, else the system's tessdata folder.
  static std::string default_data_dir();

  static constexpr int kRevision = 1;

  std::string name() const override { return "tesseract"; }
  int revision() const override { return kRevision; }
  // Fast: the installed Latin-script languages; accurate: every installed language.
  std::vector<std::string> supported_languages(RecognitionLevel level) override;
  std::vector<TextObservation> recognize(const Image& image,
                                         const RecognitionRequest& request) override;

 private:
  const RecognizerLanguage* installed(RecognitionLevel level, const std::string& id) const;
  tesseract::TessBaseAPI& engine(const RecognizerLanguage& language);

  std::string data_dir_;
  // Loaded language data, kept for the process: loading takes far longer than a page.
  std::map<std::string, std::unique_ptr<tesseract::TessBaseAPI>> engines_;
};

}  // namespace capture
