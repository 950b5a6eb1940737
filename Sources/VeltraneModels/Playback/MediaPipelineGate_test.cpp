/*
 * Checks which pipelines a media kind may run and how a stored transcription choice is read. Each
 * row of the first table puts one kind and choice to all four pipelines, so a change to one rule
 * shows whether it touched its neighbours.
 */
#include "VeltraneModels/Playback/MediaPipelineGate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace VeltraneModels::MediaPipelineGate {
namespace {

// The choice matters for audiobooks alone: it opens one transcription route at a time and leaves
// smart speed on. For music, even an explicit choice opens nothing.
TEST(MediaPipelineGate, AllowsPipelinesPerKindAndChoice) {
    using AT = AudiobookTranscription;
    struct Case {
        MediaKind kind;
        AT choice;
        bool kavri, onDevice, smartSpeed, segments;
    } cases[] = {
        {MediaKind::podcast, AT::off, true, true, true, true},
        {MediaKind::podcast, AT::kavri, true, true, true, true},
        {MediaKind::other, AT::off, true, true, true, true},
        {MediaKind::music, AT::off, false, false, false, false},
        {MediaKind::music, AT::kavri, false, false, false, false},
        {MediaKind::music, AT::onDevice, false, false, false, false},
        {MediaKind::audiobook, AT::off, false, false, true, false},
        {MediaKind::audiobook, AT::kavri, true, false, true, false},
        {MediaKind::audiobook, AT::onDevice, false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(VeltraneKernel::rawValue(c.kind)) + " with " +
                     std::string(VeltraneKernel::rawValue(c.choice)));
        EXPECT_EQ(allows(Pipeline::kavri, c.kind, c.choice), c.kavri);
        EXPECT_EQ(allows(Pipeline::onDeviceTranscription, c.kind, c.choice), c.onDevice);
        EXPECT_EQ(allows(Pipeline::smartSpeed, c.kind, c.choice), c.smartSpeed);
        EXPECT_EQ(allows(Pipeline::segmentDetection, c.kind, c.choice), c.segments);
    }
}

// Near misses such as "Kavri", "ondevice" and "on" turn transcription off instead of failing or
// picking the closest choice.
TEST(MediaPipelineGate, StoredChoiceReadsAsOffUnlessExact) {
    struct Case {
        std::optional<std::string_view> stored;
        AudiobookTranscription expected;
    } cases[] = {
        {"kavri", AudiobookTranscription::kavri}, {"onDevice", AudiobookTranscription::onDevice},
        {"off", AudiobookTranscription::off},     {std::nullopt, AudiobookTranscription::off},
        {"Kavri", AudiobookTranscription::off},   {"ondevice", AudiobookTranscription::off},
        {"on", AudiobookTranscription::off},      {"", AudiobookTranscription::off},
    };
    for (const Case& c : cases)
        EXPECT_EQ(audiobookTranscription(c.stored), c.expected) << c.stored.value_or("(absent)");
    EXPECT_EQ(audiobookTranscriptionPreferenceKey, "media.audiobookTranscription");
}

}  // namespace
}  // namespace VeltraneModels::MediaPipelineGate
