/*
 * Evaluates, clamps and converts numbers that are either constant or bound to a signal. value()
 * runs a fixed chain: clamp the signal to 0...1, invert, apply the curve, map onto the range, then
 * smooth from the previous value. The object keeps no running state, so the caller passes the
 * previous result back in for smoothing to work.
 */
#include "VeltraneKernel/Style/BindableNumber.h"

#include <cmath>

#include "VeltraneKernel/Style/StyleFields.h"

namespace VeltraneKernel {

namespace {
// Takes a pointer so that both needsClock overloads share one test; null stands for an absent
// number.
bool movesNow(const BindableNumber* number, bool isPlaying) {
    return number != nullptr && number->bind && (isPlaying || *number->bind == SignalName::timePhase);
}
}  // namespace

bool BindableNumber::needsClock(std::span<const std::optional<BindableNumber>> numbers, bool isPlaying) {
    for (const auto& number : numbers)
        if (number && movesNow(&*number, isPlaying)) return true;
    return false;
}

bool BindableNumber::needsClock(std::span<const BindableNumber* const> numbers, bool isPlaying) {
    for (const BindableNumber* number : numbers)
        if (movesNow(number, isPlaying)) return true;
    return false;
}

double BindableNumber::value(const SignalSource* signals, std::optional<double> previous) const {
    if (!bind) return constant;
    double lo = min.value_or(0);
    std::optional<double> x = signals != nullptr ? signals->signalValue(*bind) : std::nullopt;
    if (!x) return lo;
    double v = *x >= 1 ? 1 : (*x >= 0 ? *x : 0);  // NaN fails both tests
    // Inversion comes before the curve, and the order matters: 0.25 becomes 0.75, which ease turns
    // into 0.84375, whereas easing first would give 0.15625 and then the same only for symmetric
    // curves; exp would differ.
    if (invert.value_or(false)) v = 1 - v;
    switch (curve.value_or(Curve::linear)) {
        case Curve::linear: break;
        case Curve::ease: v = v * v * (3 - 2 * v); break;
        case Curve::exp: v = v * v; break;
    }
    double hi = max.value_or(1);
    // The range may run backwards: with min 10 and max 0, a v of 0.25 gives 0.25 * -10 + 10 = 7.5.
    double target = v * (hi - lo) + lo;
    // Written as a negated test so that a NaN smoothing also returns the target directly.
    if (!previous || !smoothing || !(*smoothing > 0)) return target;
    double s = *smoothing;
    // k is the share of the gap closed per call: 0.7 for a smoothing of 0.3. The floor of 0.01
    // keeps the number moving when smoothing is 1 or more.
    double k = (s < 1 && 1 - s > 0.01) ? 1 - s : 0.01;
    return *previous + (target - *previous) * k;
}

BindableNumber BindableNumber::clamped(double lo, double hi) const {
    BindableNumber out = *this;
    out.constant = StyleFields::clamp(constant, lo, hi);
    if (min) out.min = StyleFields::clamp(*min, lo, hi);
    if (max) out.max = StyleFields::clamp(*max, lo, hi);
    return out;
}

BindableNumber BindableNumber::decode(const JSONNode& node) {
    if (auto number = node.json().doubleValue()) return BindableNumber(*number);
    // Not a number: the object form, whose failure is the one reported.
    node.object();
    // The one required key; the others may be missing or null.
    std::string bind = node.decode<std::string>("bind");
    double min = node.decodeIfPresent<double>("min").value_or(0);
    double max = node.decodeIfPresent<double>("max").value_or(1);
    BindableNumber out(std::move(bind), min, max);
    out.curve = node.decodeIfPresent<Curve>("curve");
    out.smoothing = node.decodeIfPresent<double>("smoothing");
    out.invert = node.decodeIfPresent<bool>("invert");
    return out;
}

void BindableNumber::encode(JSONWriter& writer) const {
    if (!bind) {
        writer.number(constant);
        return;
    }
    // The range is written even when absent, with the same defaults that value() uses. The
    // constant is left out, since decoding sets it from min.
    writer.beginObject()
        .field("bind", *bind)
        .field("min", min.value_or(0))
        .field("max", max.value_or(1))
        .field("curve", curve)
        .field("smoothing", smoothing)
        .field("invert", invert)
        .endObject();
}

}  // namespace VeltraneKernel
