/*
 * Turns a decoration's optional fields into bounded numbers for drawing and answers whether it has
 * an effect, is bound to a signal or needs a clock. A default is put in first and the bounds are
 * applied afterwards, so written, bound and default values pass the same limits. Merging and JSON
 * go to the generic StyleFields functions, and a macro gives each nested record the same
 * forwarding members.
 */
#include "VeltraneKernel/Style/PlacementDecoration.h"

#include <array>

#include "VeltraneKernel/Style/StyleFields.h"

namespace VeltraneKernel {

using StyleFields::atLeast;
using StyleFields::clamp;
using StyleFields::pointer;
using Decoration = PlacementDecoration;

namespace {
// The fallback replaces only an absent number. A present one that evaluates to NaN passes through,
// and the caller's bound has to deal with it.
double evaluated(const std::optional<BindableNumber>& number, double fallback, const SignalSource* signals) {
    return number ? number->value(signals) : fallback;
}

// The shadow's radius, x, y and opacity, the glow's radius and intensity, the border's width.
std::array<const BindableNumber*, 7> watchedNumbers(const Decoration& d) {
    // The braces set every slot to null, and slots of absent records stay null, so users of the
    // list must accept null entries. The ripple's numbers are left out on purpose of the list:
    // adding one here changes both `hasBinding` and `needsClock`.
    std::array<const BindableNumber*, 7> numbers{};
    if (d.shadow) {
        numbers[0] = pointer(d.shadow->radius);
        numbers[1] = pointer(d.shadow->x);
        numbers[2] = pointer(d.shadow->y);
        numbers[3] = pointer(d.shadow->opacity);
    }
    if (d.glow) {
        numbers[4] = pointer(d.glow->radius);
        numbers[5] = pointer(d.glow->intensity);
    }
    if (d.border) numbers[6] = pointer(d.border->width);
    return numbers;
}
}  // namespace

// ---- resolved values ---------------------------------------------------------------------------------

double Decoration::Glow::resolvedIntensity(const SignalSource* signals) const {
    return clamp(evaluated(intensity, 0.6, signals), 0, 1);
}

double Decoration::Border::resolvedWidth(const SignalSource* signals) const {
    return atLeast(evaluated(width, 1, signals), 0);
}

// Counts outside the range move to the nearer end: 0 gives 1 and 20 gives 8.
std::int64_t Decoration::Ripple::resolvedCount() const { return clamp(count.value_or(3), std::int64_t{1}, 8); }
double Decoration::Ripple::resolvedSpacing() const { return atLeast(spacing.value_or(18), 2); }
double Decoration::Ripple::resolvedDuration() const { return atLeast(duration.value_or(1.4), 0.2); }
double Decoration::Ripple::resolvedFade() const { return clamp(fade.value_or(1), 0, 1); }

Decoration::Ripple::Trigger Decoration::Ripple::resolvedTrigger() const {
    if (trigger) return *trigger;
    // A rate that stands still during a pause stops the ripple with playback. A constant rate, or
    // one bound to a signal that moves on while paused, falls through to `always`.
    if (emitRate && emitRate->isBound() && !emitRate->changesWhilePaused()) return Trigger::whilePlaying;
    return Trigger::always;
}

double Decoration::Ripple::resolvedWidth(const SignalSource* signals) const {
    return atLeast(evaluated(width, 2, signals), 0.5);
}

double Decoration::Ripple::resolvedEmitRate(const SignalSource* signals) const {
    return atLeast(evaluated(emitRate, 0.6, signals), 0);
}

// ---- tests on a whole decoration ---------------------------------------------------------------------

bool Decoration::isEffective() const {
    // These records count by presence alone, even with no field set. A clip is different: a corner
    // radius without a visible shape has no effect.
    if (shadow || glow || border || background || ripple) return true;
    if (clip && clip->shape && *clip->shape != Clip::Shape::none) return true;
    return inset && *inset != 0;  // NaN counts, -0 does not
}

bool Decoration::hasBinding() const {
    auto numbers = watchedNumbers(*this);
    return StyleFields::anyBound(numbers);
}

bool Decoration::needsClock(bool isPlaying) const {
    auto numbers = watchedNumbers(*this);
    // The span only views the local array, so it is valid no longer than this call.
    return BindableNumber::needsClock(std::span<const BindableNumber* const>(numbers), isPlaying);
}

// ---- merging and JSON --------------------------------------------------------------------------------

Decoration Decoration::merging(const Decoration& overlay) const { return StyleFields::merging(*this, overlay); }

std::optional<Decoration> Decoration::resolve(const std::optional<Decoration>& base,
                                              const std::optional<Decoration>& overlay) {
    return StyleFields::resolve(base, overlay);
}

Decoration Decoration::decode(const JSONNode& node) { return StyleFields::decode<Decoration>(node); }
void Decoration::encode(JSONWriter& writer) const { StyleFields::encode(*this, writer); }

// The argument may be a qualified name such as Background::Gradient. The return type needs the
// Decoration:: prefix because it stands before the member's scope is entered; parameters and
// bodies find the record without it.
#define VK_DECORATION_RECORD(Record)                                                                                  \
    Decoration::Record Decoration::Record::merging(const Record& overlay) const {                                     \
        return StyleFields::merging(*this, overlay);                                                                  \
    }                                                                                                                 \
    Decoration::Record Decoration::Record::decode(const JSONNode& node) { return StyleFields::decode<Record>(node); } \
    void Decoration::Record::encode(JSONWriter& writer) const { StyleFields::encode(*this, writer); }

// A nested record that declares these three members needs a line here, or uses of them fail to
// link.
VK_DECORATION_RECORD(Shadow)
VK_DECORATION_RECORD(Glow)
VK_DECORATION_RECORD(Border)
VK_DECORATION_RECORD(Background)
VK_DECORATION_RECORD(Background::Gradient)
VK_DECORATION_RECORD(Clip)
VK_DECORATION_RECORD(Ripple)

#undef VK_DECORATION_RECORD

}  // namespace VeltraneKernel
