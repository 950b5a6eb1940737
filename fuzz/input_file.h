// Each fuzz input as a file, the way the programs meet their input: one path per
// process, rewritten for every input, on a memory file system when there is one
// (where forward seeks past the end never fail).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ravlin_fuzz {

class InputFile {
public:
    explicit InputFile(const std::string& name) {
        const char* dir = std::getenv("FUZZ_INPUT_DIR");
        std::filesystem::path base = dir && *dir ? dir : std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        path_ = (base / ("ravlin-fuzz-" + std::to_string(::getpid()) + "-" + name)).string();
    }
    ~InputFile() { std::remove(path_.c_str()); }

    // Writes `size` bytes of `data` (after `prefix`) and returns the path.
    const std::string& write(const uint8_t* data, size_t size, const std::string& prefix = "") {
        FILE* f = std::fopen(path_.c_str(), "wb");
        if (!f) std::abort();
        if (std::fwrite(prefix.data(), 1, prefix.size(), f) != prefix.size() ||
            (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0)
            std::abort();
        return path_;
    }

private:
    std::string path_;
};

}  // namespace ravlin_fuzz
