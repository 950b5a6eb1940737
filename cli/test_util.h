// Helpers shared by the ravlin-cli tests.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "wav.h"

namespace ravlin_cli::test {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string tmpl = (base / "ravlin-cli-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// What `fn` writes to the stream it is given.
inline std::string capture(const std::function<void(FILE*)>& fn) {
    FILE* f = std::tmpfile();
    fn(f);
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// A 16 kHz stereo 16-bit AIFF file holding 16 frames whose COMM chunk claims
// `claimed_frames`: dr_wav takes its frame count from that chunk.
inline std::vector<uint8_t> aiff_bytes(uint32_t claimed_frames) {
    std::vector<uint8_t> b;
    auto u16 = [&b](uint32_t v) {
        b.push_back((v >> 8) & 0xff);
        b.push_back(v & 0xff);
    };
    auto u32 = [&](uint32_t v) {
        u16(v >> 16);
        u16(v & 0xffff);
    };
    auto tag = [&b](const char* t) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(t[i]));
    };
    const uint32_t frames = 16, data_bytes = frames * 4;
    tag("FORM");
    u32(4 + 26 + 16 + data_bytes);
    tag("AIFF");
    tag("COMM");
    u32(18);
    u16(2);  // channels
    u32(claimed_frames);
    u16(16);  // bits per sample
    // 16000 as an 80-bit extended float: exponent 16383 + 13, mantissa 16000 << 50.
    for (uint8_t c : {0x40, 0x0C, 0xFA, 0, 0, 0, 0, 0, 0, 0}) b.push_back(c);
    tag("SSND");
    u32(8 + data_bytes);
    u32(0);  // offset
    u32(0);  // block size
    for (uint32_t i = 0; i < frames * 2; ++i) u16(0x1000);
    return b;
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct ProgramResult {
    int exit_code = -1;  // 128 + signal when killed by one
    std::string out;
    std::string err;
};

// Runs the built ravlin-cli with `args`; `shell_prefix` runs before it in the same shell
// (for example a ulimit). With `seconds`, the program is killed after that long (exit 137).
inline ProgramResult run_cli(const std::vector<std::string>& args, const std::string& shell_prefix = "",
                             int seconds = 0) {
    TempDir dir;
    std::string cmd = shell_prefix;
    cmd += "exec ";
    if (seconds > 0) cmd += "timeout -s KILL " + std::to_string(seconds) + " ";
    cmd += shell_quote(RAVLIN_CLI_PATH);
    for (const std::string& a : args) {
        cmd += ' ';
        cmd += shell_quote(a);
    }
    cmd += " >" + shell_quote(dir.file("out")) + " 2>" + shell_quote(dir.file("err"));
    const int status = std::system(("sh -c " + shell_quote(cmd)).c_str());
    ProgramResult r;
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) r.exit_code = 128 + WTERMSIG(status);
    r.out = read_text(dir.file("out"));
    r.err = read_text(dir.file("err"));
    return r;
}

// Runs the program in this process (so scripted test families are seen), capturing
// what it writes to stdout and stderr.
inline ProgramResult run_main(std::vector<std::string> words) {
    words.insert(words.begin(), "ravlin-cli");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ProgramResult r;
    r.exit_code = cli_main(static_cast<int>(argv.size()), argv.data());
    std::fflush(stdout);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

}  // namespace ravlin_cli::test
