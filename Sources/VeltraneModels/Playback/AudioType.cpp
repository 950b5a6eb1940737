/*
 * Gives the setting's titles and moves it to and from a JSON object with one text field.
 */
#include "VeltraneModels/Playback/AudioType.h"

#include "VeltraneKernel/JSON/LenientJSON.h"

namespace VeltraneModels {

std::string_view title(AudioTypeDefault choice) {
    switch (choice) {
        case AudioTypeDefault::automatic: return "Automatic";
        case AudioTypeDefault::spoken: return "Pause";
        case AudioTypeDefault::music: return "Lower volume";
    }
    // Reached only by a value outside the enumerators, which gets an empty title.
    return {};
}

AudioTypeSettings AudioTypeSettings::decode(const VeltraneKernel::JSONNode& node) {
    AudioTypeSettings settings;
    // A text that matches no choice, such as "loud", becomes automatic here; a missing field
    // leaves the initial automatic.
    if (const std::string* text = VeltraneKernel::LenientJSON::string(node.object(), "whenOtherAudioPlays"))
        settings.whenOtherAudioPlays = audioTypeDefaultTexts.fromRawValue(*text).value_or(AudioTypeDefault::automatic);
    return settings;
}

void AudioTypeSettings::encode(VeltraneKernel::JSONWriter& writer) const {
    writer.beginObject().field("whenOtherAudioPlays", whenOtherAudioPlays).endObject();
}

}  // namespace VeltraneModels
