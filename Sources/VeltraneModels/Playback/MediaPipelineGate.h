#pragma once
// Which content-processing pipelines may run for an item of a media kind: music never, audiobooks
// smart speed always, transcription only by the route the person opted into and segment detection
// never, everything else all of them.

#include <optional>
#include <string_view>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneModels/Library/MediaKind.h"
#include "VeltraneModels/Playback/PlaybackValues.h"

namespace VeltraneModels::MediaPipelineGate {

enum class Pipeline { kavri, onDeviceTranscription, smartSpeed, segmentDetection };
inline constexpr auto pipelineTexts = VeltraneKernel::enumTable<Pipeline>(
    "Pipeline", {{Pipeline::kavri, "kavri"},
                 {Pipeline::onDeviceTranscription, "onDeviceTranscription"},
                 {Pipeline::smartSpeed, "smartSpeed"},
                 {Pipeline::segmentDetection, "segmentDetection"}});
constexpr decltype(pipelineTexts)& rawTextTable(Pipeline) { return pipelineTexts; }
inline constexpr auto allPipelines = pipelineTexts.cases();

// The person's choice of transcription for audiobooks: none, on the hub, or on the device.
enum class AudiobookTranscription { off, kavri, onDevice };
inline constexpr auto audiobookTranscriptionTexts = VeltraneKernel::enumTable<AudiobookTranscription>(
    "AudiobookTranscription", {{AudiobookTranscription::off, "off"},
                               {AudiobookTranscription::kavri, "kavri"},
                               {AudiobookTranscription::onDevice, "onDevice"}});
constexpr decltype(audiobookTranscriptionTexts)& rawTextTable(AudiobookTranscription) {
    return audiobookTranscriptionTexts;
}
inline constexpr std::string_view audiobookTranscriptionPreferenceKey = "media.audiobookTranscription";

// The stored choice: off when absent or not exactly a raw text.
constexpr AudiobookTranscription audiobookTranscription(std::optional<std::string_view> storedValue) {
    if (!storedValue) return AudiobookTranscription::off;
    return audiobookTranscriptionTexts.fromRawValue(*storedValue).value_or(AudiobookTranscription::off);
}

// `choice` is the person's audiobook transcription choice.
constexpr bool allows(Pipeline pipeline, MediaKind kind, AudiobookTranscription choice) {
    switch (kind) {
        case MediaKind::music: return false;
        case MediaKind::audiobook:
            switch (pipeline) {
                case Pipeline::kavri: return choice == AudiobookTranscription::kavri;
                case Pipeline::onDeviceTranscription: return choice == AudiobookTranscription::onDevice;
                case Pipeline::smartSpeed: return true;
                case Pipeline::segmentDetection: return false;
            }
            return false;
        case MediaKind::podcast:
        case MediaKind::other: return true;
    }
    return false;
}

}  // namespace VeltraneModels::MediaPipelineGate

template <>
struct std::hash<VeltraneModels::MediaPipelineGate::Pipeline>
    : VeltraneModels::RawTextHash<VeltraneModels::MediaPipelineGate::Pipeline> {};
template <>
struct std::hash<VeltraneModels::MediaPipelineGate::AudiobookTranscription>
    : VeltraneModels::RawTextHash<VeltraneModels::MediaPipelineGate::AudiobookTranscription> {};
