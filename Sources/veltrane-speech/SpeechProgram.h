#pragma once
// The veltrane-speech command line: probe or install a locale's speech model, or transcribe one
// audio file, printing one JSON object on standard output. Exit status 0, or 2 on any failure.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneSpeech/SpeechAnalyzerTranscriber.h"

namespace VeltraneSpeechProgram {

// Where the program writes; each call is one write of whole lines.
struct Streams {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
};

// The element after the first element equal to `flag`; absent when the flag is missing or last.
std::optional<std::string> argument(std::string_view flag, const std::vector<std::string>& args);

// The whole program for `args` (without the program path); returns the exit status.
int main(const std::vector<std::string>& args, VeltraneSpeech::SpeechAnalyzerTranscriber::Platform platform,
         const Streams& streams);

}  // namespace VeltraneSpeechProgram
