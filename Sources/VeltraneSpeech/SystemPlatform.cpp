/*
 * Supplies the transcriber's default platform: the pocketsphinx recognizer with the packaged
 * models, and FFmpeg for audio.
 */
#include "VeltraneSpeech/FFmpegAudio.h"
#include "VeltraneSpeech/PocketsphinxSpeech.h"
#include "VeltraneSpeech/SpeechAnalyzerTranscriber.h"

namespace VeltraneSpeech {

SpeechAnalyzerTranscriber::Platform SpeechAnalyzerTranscriber::Platform::system() {
    // Static, so the references returned below stay valid between calls.
    static PocketsphinxSpeechPlatform speech(ModelCatalogue::packaged());
    static FFmpegAudioPlatform audio;
    return Platform{speech, audio};
}

}  // namespace VeltraneSpeech
