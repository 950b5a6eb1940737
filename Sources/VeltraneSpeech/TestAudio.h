#pragma once
// Audio files for tests, made at test time with espeak-ng, sox and ffmpeg in a fresh folder that is
// removed when the process ends.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace VeltraneSpeech::TestAudio {

struct Files {
    bool made = false;
    std::filesystem::path folder;
    std::filesystem::path speechWav;  // 22050 Hz mono: pause, a sentence, pause, the sentence again
    std::filesystem::path speechM4a;  // the same as AAC in an M4A container
    std::filesystem::path toneWav;    // 2.5 s of 44100 Hz stereo tone
    std::filesystem::path silenceWav; // 1.5 s of 22050 Hz silence
    std::filesystem::path text;       // not audio
    std::filesystem::path playlist;   // an HLS playlist naming the speech file
};

// The words the speech says.
inline constexpr const char* sentence = "hello world. this is a test of the speech recognizer.";

inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline const Files& files() {
    static const Files made = [] {
        Files f;
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-speech-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return f;
        f.folder = pattern;
        static const std::filesystem::path cleanup = f.folder;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(cleanup, ignored);
        });
        const auto at = [&](const char* name) { return f.folder / name; };
        f.speechWav = at("speech.wav");
        f.speechM4a = at("speech.m4a");
        f.toneWav = at("tone.wav");
        f.silenceWav = at("pause.wav");
        f.text = at("notes.txt");
        f.playlist = at("list.m3u8");
        const std::string q = "'";
        f.made = run("espeak-ng -v en-us+m3 -s 140 -w " + q + at("said.wav").string() + q + " '" + sentence + "'") &&
                 run("sox -n -r 22050 -c 1 -b 16 " + q + f.silenceWav.string() + q + " trim 0 1.5") &&
                 run("sox " + q + f.silenceWav.string() + q + " " + q + at("said.wav").string() + q + " " + q +
                     f.silenceWav.string() + q + " " + q + at("said.wav").string() + q + " " + q +
                     f.speechWav.string() + q) &&
                 run("ffmpeg -nostdin -loglevel error -y -i " + q + f.speechWav.string() + q + " -c:a aac -b:a 64k " +
                     q + f.speechM4a.string() + q) &&
                 run("sox -n -r 44100 -c 2 -b 16 " + q + f.toneWav.string() + q + " synth 2.5 sine 440");
        std::ofstream(f.text) << "hello, this is not audio\n";
        std::ofstream(f.playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:5.0,\nspeech.wav\n#EXT-X-ENDLIST\n";
        return f;
    }();
    return made;
}

}  // namespace VeltraneSpeech::TestAudio
