#pragma once
// Audio files and sample-rate conversion over FFmpeg. A file is opened through our own descriptor and
// I/O context: no protocols, audio demuxers only, no nested opens, so a file argument can never reach
// a network address or another file.

#include "VeltraneSpeech/Platform.h"

namespace VeltraneSpeech {

class FFmpegAudioPlatform : public AudioPlatform {
public:
    // Demuxers a file may be read with.
    static const char* const demuxerAllowList;

    std::unique_ptr<AudioFile> openForReading(const std::string& path) override;
    std::unique_ptr<AudioConverter> makeConverter(AudioFormat from, AudioFormat to) override;
};

}  // namespace VeltraneSpeech
