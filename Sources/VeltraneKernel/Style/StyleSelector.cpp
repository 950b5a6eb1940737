/*
 * Turns selector text into a Selector and tests selectors and conditions against a StyleContext.
 * Parsing splits the text at spaces, classify turns a token into one clause, and apply folds the
 * clauses from left to right into a single Selector; one invalid token rejects the whole text.
 * Matching compares the fields that are present with the context and treats ids that begin with a
 * scope name and a dot specially. The hash at the end has to agree with StyleContext's equality.
 */
#include "VeltraneKernel/Style/StyleSelector.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

#include "VeltraneKernel/Style/StyleFields.h"

namespace VeltraneKernel {

// ---- StyleCondition ----------------------------------------------------------------------------------

bool StyleCondition::matches(const StyleContext& context) const {
    // Written so that a NaN on either side passes.
    if (minWidth && *minWidth > context.width) return false;
    // With a maximum of 700, a width of 699.5 passes and 700 fails, so two bands that meet at 700
    // never both accept the same numeric width.
    if (maxWidth && context.width >= *maxWidth) return false;
    if (colorScheme && *colorScheme != context.colorScheme) return false;
    if (dynamicType && *dynamicType != context.dynamicType) return false;
    // The idiom is derived from the width, and a NaN width counts as compact, so unlike the bounds
    // this test can fail on NaN.
    if (idiomClass && *idiomClass != context.idiomClass()) return false;
    return true;
}

StyleCondition StyleCondition::decode(const JSONNode& node) { return StyleFields::decode<StyleCondition>(node); }
void StyleCondition::encode(JSONWriter& writer) const { StyleFields::encode(*this, writer); }

// ---- Selector parsing --------------------------------------------------------------------------------

namespace {

// Both names serve as values of a scope token and as id prefixes. A further scope would need its
// own test in classify, matches and catalogID.
constexpr std::string_view settingsScope = "settings";
constexpr std::string_view onboardingScope = "onboarding";

// The non-empty pieces between the separators.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
    // The pieces are views into text, so its buffer must outlive them; the clauses copy what they
    // keep into strings.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        // The last piece sets end to text.size(), so start passes the size and the loop stops.
        start = end + 1;
    }
    return out;
}

using States = std::set<std::string, std::less<>>;

// What one token says.
struct IdPartClause {
    std::string id;
    std::optional<std::string> part;
    States states;
};
struct NamedClause {  // a placement, canvas or area with states
    // Tells apply which optional string of the selector receives the name, so three token forms
    // can share one clause type.
    std::optional<std::string> Selector::*field;
    std::string name;
    States states;
};
struct ScopeClause {
    std::string scope;
};
struct StatesClause {
    States states;
};
struct WildcardClause {};
using TokenClause = std::variant<IdPartClause, NamedClause, ScopeClause, StatesClause, WildcardClause>;

States statesOf(const std::vector<std::string_view>& parts, std::size_t from) {
    States states;
    for (std::size_t i = from; i < parts.size(); ++i) states.emplace(parts[i]);
    return states;
}

// The first non-empty piece is the name and the rest are states: "canvas:main:drag" gives main
// with the state drag, and "#:x" gives x.
std::optional<TokenClause> named(std::optional<std::string> Selector::*field, std::string_view rest) {
    auto parts = pieces(rest, ':');
    if (parts.empty()) return std::nullopt;
    return NamedClause{field, std::string(parts[0]), statesOf(parts, 1)};
}

// The prefixes must be tested before the general form, which would otherwise read "canvas:main" as
// the id canvas with the state main.
std::optional<TokenClause> classify(std::string_view token) {
    if (token == "*") return WildcardClause{};
    if (token.starts_with("#")) return named(&Selector::placementID, token.substr(1));
    if (token.starts_with("canvas:")) return named(&Selector::canvas, token.substr(7));
    if (token.starts_with("area:")) return named(&Selector::area, token.substr(5));
    if (token.starts_with("scope:")) {
        std::string_view scope = token.substr(6);
        if (scope != settingsScope && scope != onboardingScope) return std::nullopt;
        return ScopeClause{std::string(scope)};
    }
    auto parts = pieces(token, ':');
    if (parts.empty()) return std::nullopt;
    if (token.starts_with(":")) return StatesClause{statesOf(parts, 0)};
    IdPartClause clause{{}, std::nullopt, statesOf(parts, 1)};
    std::string_view element = parts[0];
    // Only the first slash divides, so "button/label/icon" has the part "label/icon". A slash
    // inside a state is not seen, because only parts[0] is searched.
    if (std::size_t slash = element.find('/'); slash != std::string_view::npos) {
        if (slash == 0 || slash + 1 == element.size()) return std::nullopt;
        clause.id = element.substr(0, slash);
        clause.part = std::string(element.substr(slash + 1));
    } else {
        clause.id = element;
    }
    return clause;
}

void apply(Selector& selector, TokenClause&& clause) {
    auto addStates = [&](States& states) { selector.states.merge(states); };
    std::visit(
        [&](auto&& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, IdPartClause>) {
                selector.id = std::move(c.id);
                // A clause without a part leaves an earlier one in place, so "a/p b" ends as id b
                // with part p.
                if (c.part) {
                    if (*c.part == "*")
                        selector.partIsWildcard = true;
                    else
                        selector.part = std::move(c.part);
                }
                addStates(c.states);
            } else if constexpr (std::is_same_v<C, NamedClause>) {
                selector.*c.field = std::move(c.name);
                addStates(c.states);
            } else if constexpr (std::is_same_v<C, ScopeClause>) {
                selector.scope = std::move(c.scope);
            } else if constexpr (std::is_same_v<C, StatesClause>) {
                addStates(c.states);
            } else {
                selector.isWildcard = true;
            }
        },
        std::move(clause));
}

// The strict size test keeps id[scope.size()] in range and lets callers take substr(scope.size() +
// 1), which at worst is empty.
bool hasScopePrefix(std::string_view id, std::string_view scope) {
    return id.size() > scope.size() && id.starts_with(scope) && id[scope.size()] == '.';
}

template <class T>
bool presentAndEqual(const std::optional<T>& contextValue, const T& wanted) {
    return contextValue && *contextValue == wanted;
}

}  // namespace

std::optional<Selector> Selector::parse(std::string_view text) {
    auto tokens = pieces(text, ' ');
    if (tokens.empty()) return std::nullopt;
    Selector selector;
    for (std::string_view token : tokens) {
        std::optional<TokenClause> clause = classify(token);
        if (!clause) return std::nullopt;
        apply(selector, std::move(*clause));
    }
    return selector;
}

// ---- Selector queries --------------------------------------------------------------------------------

bool Selector::matches(const StyleContext& context) const {
    if (scope && !presentAndEqual(context.scope, *scope)) return false;
    if (id) {
        // An id with one of these two prefixes needs the context to be in that scope, even when
        // the ids are equal as text: "settings.volume" fails against the id "settings.volume"
        // without a scope.
        if (hasScopePrefix(*id, settingsScope) && context.scope != settingsScope) return false;
        if (hasScopePrefix(*id, onboardingScope) && context.scope != onboardingScope) return false;
        bool sameID = *id == context.id;
        // The context may hold the short id. In scope settings (8 characters) "settings.volume" is
        // cut at 9 and compared as "volume"; other scope names work the same way.
        if (!sameID && context.scope) {
            const std::string& s = *context.scope;
            sameID = hasScopePrefix(*id, s) && std::string_view(*id).substr(s.size() + 1) == context.id;
        }
        if (!sameID) return false;
        if (partIsWildcard) {
            if (!context.part) return false;
        } else if (part ? !presentAndEqual(context.part, *part) : context.part.has_value()) {
            return false;
        }
    }
    if (placementID && !presentAndEqual(context.placementID, *placementID)) return false;
    if (canvas && !presentAndEqual(context.canvas, *canvas)) return false;
    if (area && !presentAndEqual(context.area, *area)) return false;
    for (const std::string& state : states)
        if (!context.states.contains(state)) return false;
    return true;
}

bool Selector::explicitlyTargets(std::string_view s) const {
    return (scope && *scope == s) || (id && hasScopePrefix(*id, s));
}

std::optional<std::string> Selector::catalogID() const {
    if (!id) return std::nullopt;
    for (std::string_view scopeName : {settingsScope, onboardingScope})
        if (hasScopePrefix(*id, scopeName)) return id->substr(scopeName.size() + 1);
    return id;
}

}  // namespace VeltraneKernel

// ---- hashing -----------------------------------------------------------------------------------------

namespace {
// The result depends on the order of the calls, so the same text in two different fields normally
// hashes differently.
std::size_t mix(std::size_t h, std::size_t v) { return (h ^ v) * 0x100000001b3ull + (h >> 29); }

std::size_t hashText(const std::optional<std::string>& text) {
    return text ? std::hash<std::string>{}(*text) : 0x9e3779b97f4a7c15ull;
}

// Equal widths hash alike (-0 as 0), and so does every NaN.
std::size_t hashWidth(double width) {
    if (std::isnan(width)) return 0x7ff8000000000000ull;
    if (width == 0) return 0;
    return std::bit_cast<std::uint64_t>(width);
}
}  // namespace

std::size_t std::hash<VeltraneKernel::StyleContext>::operator()(const VeltraneKernel::StyleContext& c) const noexcept {
    std::size_t h = std::hash<std::string>{}(c.id);
    for (const auto* text : {&c.part, &c.placementID, &c.canvas, &c.area, &c.scope}) h = mix(h, hashText(*text));
    // A std::set iterates in sorted order, so equal sets feed the same sequence whatever the order
    // of insertion.
    for (const std::string& state : c.states) h = mix(h, std::hash<std::string>{}(state));
    h = mix(h, c.states.size());
    h = mix(h, hashWidth(c.width));
    h = mix(h, static_cast<std::size_t>(c.dynamicType));
    return mix(h, static_cast<std::size_t>(c.colorScheme));
}
