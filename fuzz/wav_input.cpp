// WAV files through ravlin-cli's reader, from a memory file system.
#include <cstdint>
#include <string>
#include <vector>

#include "input_file.h"
#include "wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ravlin_fuzz::InputFile file("input.wav");
    std::vector<float> samples;
    std::string error;
    const bool ok = ravlin_cli::load_wav_mono_16k(file.write(data, size), samples, error);
    // Success and failure are told apart by the error text alone.
    if (ok == !error.empty() || ok == samples.empty()) __builtin_trap();
    return 0;
}
