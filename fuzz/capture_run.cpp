// capture's whole run over one input with the system's decoders and drawing, and a
// recognizer that finds one line anywhere (OCR itself reads no outside bytes).
// FUZZ_MOVIE 0: still images; 1: movies, the first input byte choosing between
// QuickTime (even) and MPEG-4 (odd).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/capture.h"
#include "platform/ffmpeg_movie.h"
#include "platform/graphics.h"
#include "platform/still_decoder.h"

namespace {

class Input : public capture::ByteReader {
public:
    Input(const uint8_t* data, size_t size) : data_(data), left_(size) {}
    size_t read(uint8_t* buf, size_t capacity) override {
        const size_t n = std::min(capacity, left_);
        if (n) std::memcpy(buf, data_, n);
        data_ += n;
        left_ -= n;
        return n;
    }

private:
    const uint8_t* data_;
    size_t left_;
};

class Sink : public capture::ByteWriter {
public:
    void write(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

class OneLine : public capture::TextRecognizer {
public:
    std::string name() const override { return "tesseract"; }
    int revision() const override { return 1; }
    std::vector<std::string> supported_languages(capture::RecognitionLevel) override { return {"en-US"}; }
    std::vector<capture::TextObservation> recognize(const capture::Image&, const capture::RecognitionRequest&) override {
        return {capture::TextObservation{capture::TextCandidate{"text \"line\"", 0.5f}, {0.1, 0.2, 0.5, 0.1}}};
    }
};

struct Layers {
    capture::ImageDecoder stills;
    capture::FfmpegMovieReader movies;
    capture::SwsGraphics graphics;
    OneLine recognizer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Layers* const layers = new Layers;
    std::string type = "png";
#if FUZZ_MOVIE
    if (size == 0) return 0;
    type = data[0] & 1 ? "mp4" : "mov";
    ++data;
    --size;
#endif
    Input input(data, size);
    Sink out, err;
    capture::Services services{input, out, err, layers->stills, layers->movies, layers->graphics, layers->recognizer,
                               "linux-6.1.0"};
    const std::vector<std::string> args = {"capture", type, "en-US", "0.05", "0.1", "0.9", "0.8"};
    const int status = capture::run(args, services);
    // Either lines on standard output or one failure line on standard error.
    if ((status == 0) == out.text.empty() || (status == 0) != err.text.empty()) __builtin_trap();
    return 0;
}
