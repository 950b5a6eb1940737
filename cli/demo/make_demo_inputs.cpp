// Writes the inputs of `make demo` into a folder: a 16 kHz mono WAV of a spoken-range
// tone (the recording when no speech synthesizer is at hand) and a Whisper model of the
// tiny size with random weights (its transcripts are meaningless; its run is real).
#include <cstdio>
#include <exception>
#include <string>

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
        ravlin::fixtures::GgufWriter whisper;
        ravlin::fixtures::whisper_gguf_model(whisper, ravlin::fixtures::WhisperGeometry::tiny());
        whisper.set_str("general.name", "whisper tiny, random weights (demo)").set_str("general.license", "MIT");
        whisper.write(dir + "/whisper-tiny-random.gguf");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    std::printf("%s/demo.wav\n%s/whisper-tiny-random.gguf\n", dir.c_str(), dir.c_str());
    return 0;
}
