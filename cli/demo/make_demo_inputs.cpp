// Writes the inputs of `make demo` into a folder: a 16 kHz mono WAV of a spoken-range
// tone and a GGUF model header naming its family, name and licence.
#include <cstdio>
#include <exception>
#include <string>

#include "fixtures/gguf_writer.h"
#include "fixtures/wav_writer.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];
    try {
        ravlin::fixtures::write_wav(dir + "/demo.wav", ravlin::fixtures::sine(2.0, 220.0));
        ravlin::fixtures::GgufWriter()
            .set_str("general.architecture", "whisper")
            .set_str("general.name", "ravlin demo model")
            .set_str("general.license", "MIT")
            .write(dir + "/demo.gguf");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    std::printf("%s/demo.wav\n%s/demo.gguf\n", dir.c_str(), dir.c_str());
    return 0;
}
