// Writes the inputs of `make demo` into a folder: a 16 kHz mono WAV of a spoken-range
// tone (the recording when no speech synthesizer is at hand) and a Whisper model of the
// tiny size with a random encoder and a scripted decoder: whatever it hears, it writes
// one timed sentence (the words are the script's; the run is real).
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/wav_writer.h"
#include "fixtures/whisper_fixture.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];
    try {
        ravlin::fixtures::write_wav(dir + "/demo.wav", ravlin::fixtures::sine(2.0, 220.0));
        // Prompt <|startoftranscript|> <|en|> <|transcribe|> at positions 0-2; a position
        // picks the token that follows it: <|0.00|>, the sentence byte by byte, <|3.00|>
        // and end-of-text.
        const int32_t first_timestamp = 50364, end_of_text = 50257;
        const std::string sentence = " A generated model wrote this sentence.";
        std::vector<std::pair<int, int32_t>> script = {{2, first_timestamp}};
        for (size_t i = 0; i < sentence.size(); ++i)
            script.emplace_back(3 + static_cast<int>(i), static_cast<unsigned char>(sentence[i]));
        const int after = 3 + static_cast<int>(sentence.size());
        script.emplace_back(after, first_timestamp + 150);
        script.emplace_back(after + 1, end_of_text);
        ravlin::fixtures::GgufWriter whisper;
        ravlin::fixtures::whisper_gguf_scripted(whisper, ravlin::fixtures::WhisperGeometry::tiny(), script, GGML_TYPE_F16);
        whisper.set_str("general.name", "whisper tiny, scripted decoder (demo)").set_str("general.license", "MIT");
        whisper.write(dir + "/whisper-tiny-demo.gguf");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    std::printf("%s/demo.wav\n%s/whisper-tiny-demo.gguf\n", dir.c_str(), dir.c_str());
    return 0;
}
