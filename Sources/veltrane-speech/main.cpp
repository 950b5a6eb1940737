// veltrane-speech: on-device speech recognition from the command line.

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "SpeechProgram.h"

namespace {

// One write of the whole text (continued only when the system takes part of it).
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const VeltraneSpeechProgram::Streams streams{[](std::string_view s) { writeAll(STDOUT_FILENO, s); },
                                                 [](std::string_view s) { writeAll(STDERR_FILENO, s); }};
    return VeltraneSpeechProgram::main(args, VeltraneSpeech::SpeechAnalyzerTranscriber::Platform::system(), streams);
}
