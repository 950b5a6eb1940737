#pragma once
// Enumerations coded by raw texts. One table per enumeration holds every case with its text, in case
// order: it maps both ways, lists the cases, orders values by their texts and reads and writes them as
// JSON strings. An enumeration names its table through `rawTextTable`, found by argument-dependent
// lookup (a free function next to a namespace-level enumeration, a hidden friend for one declared in a
// class), and then has JSONCoding, `VeltraneKernel::rawValue(value)` and `fromRawValue<E>(text)`:
//
//   enum class Mood { calm, tense };
//   inline constexpr auto moodTexts = enumTable<Mood>("Mood", {{Mood::calm, "calm"}, {Mood::tense, "tense"}});
//   constexpr decltype(moodTexts)& rawTextTable(Mood) { return moodTexts; }
//   Mood strict = node.decode<Mood>("mood");                           // "Calm": data corrupted at "mood"
//   Mood lenient = moodTexts.decode(node.member("mood"), Mood::calm);  // an unknown text reads as calm
//
// Inside a class: `static constexpr auto moodTexts = ...;` and `friend constexpr decltype(moodTexts)&
// rawTextTable(Mood) { return moodTexts; }`. A stored text with a fallback reads as
// `moodTexts.fromRawValue(text).value_or(Mood::calm)`. A case or a text listed twice, or an empty text,
// stops the build. `<` on an enumeration compares underlying values: order by raw text with
// RawTextOrder (sorts, sets, maps) or the table's `compare`.

#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneKernel {

template <class E>
struct EnumCase {
    E value;
    std::string_view text;
};

namespace detail {
// Not constexpr: reaching it while a table is built at compile time stops the build.
void enumTableListsACaseOrATextTwiceOrAnEmptyText();
[[noreturn]] void enumValueWithoutRawText(const JSONWriter& writer, std::string_view typeName, long long value);
[[noreturn]] void unknownRawText(const JSONNode& node, std::string_view typeName, const std::string& text);
}  // namespace detail

template <class E, std::size_t N>
class EnumTable {
    static_assert(std::is_enum_v<E>, "an EnumTable maps the cases of an enumeration");

public:
    // `typeName` goes into decoding errors ("cannot initialize Mood from invalid String value x").
    consteval EnumTable(std::string_view typeName, const EnumCase<E> (&rows)[N]) : typeName_(typeName) {
        for (std::size_t i = 0; i < N; ++i) {
            if (rows[i].text.empty()) detail::enumTableListsACaseOrATextTwiceOrAnEmptyText();
            for (std::size_t j = 0; j < i; ++j) {
                if (rows[j].value == rows[i].value || rows[j].text == rows[i].text)
                    detail::enumTableListsACaseOrATextTwiceOrAnEmptyText();
            }
            cases_[i] = rows[i].value;
            texts_[i] = rows[i].text;
        }
    }

    constexpr std::string_view typeName() const { return typeName_; }
    // Every case, in table order.
    constexpr const std::array<E, N>& cases() const { return cases_; }

    // The case's text; empty for a value the table does not list.
    constexpr std::string_view rawValue(E value) const {
        for (std::size_t i = 0; i < N; ++i)
            if (cases_[i] == value) return texts_[i];
        return {};
    }
    // The case with exactly this text (letter case included), else nullopt.
    constexpr std::optional<E> fromRawValue(std::string_view text) const {
        for (std::size_t i = 0; i < N; ++i)
            if (texts_[i] == text) return cases_[i];
        return std::nullopt;
    }
    // By raw text, code unit by code unit.
    constexpr std::strong_ordering compare(E a, E b) const { return rawValue(a) <=> rawValue(b); }

    // A JSON string that names a case. Another text fails as data corrupted at the node, another JSON
    // type as a type mismatch, null as value not found.
    E decode(const JSONNode& node) const {
        std::string text = node.string();
        if (auto value = fromRawValue(text)) return *value;
        detail::unknownRawText(node, typeName_, text);
    }
    // The same, except that a text naming no case reads as `fallback`.
    E decode(const JSONNode& node, E fallback) const { return fromRawValue(node.string()).value_or(fallback); }
    // The case's text as a JSON string; a value the table does not list cannot be written.
    void encode(E value, JSONWriter& writer) const {
        std::string_view text = rawValue(value);
        if (text.empty())
            detail::enumValueWithoutRawText(writer, typeName_,
                                            static_cast<long long>(static_cast<std::underlying_type_t<E>>(value)));
        writer.string(text);
    }

private:
    std::string_view typeName_;
    std::array<E, N> cases_{};
    std::array<std::string_view, N> texts_{};
};

// A table with the number of cases counted from the list.
template <class E, std::size_t N>
consteval EnumTable<E, N> enumTable(std::string_view typeName, const EnumCase<E> (&rows)[N]) {
    return EnumTable<E, N>(typeName, rows);
}

// An enumeration that names its table.
template <class E>
concept RawTextEnum = std::is_enum_v<E> && requires(E value) {
    { rawTextTable(value).rawValue(value) } -> std::convertible_to<std::string_view>;
};

template <RawTextEnum E>
constexpr std::string_view rawValue(E value) {
    return rawTextTable(value).rawValue(value);
}

template <RawTextEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
    return rawTextTable(E{}).fromRawValue(text);
}

// Orders values by their raw texts.
struct RawTextOrder {
    template <RawTextEnum E>
    constexpr bool operator()(E a, E b) const {
        return rawTextTable(a).compare(a, b) < 0;
    }
};

// Read strictly and written through the enumeration's table.
template <RawTextEnum E>
struct JSONCoding<E> {
    static E decode(const JSONNode& node) { return rawTextTable(E{}).decode(node); }
    static void encode(E value, JSONWriter& writer) { rawTextTable(value).encode(value, writer); }
};

}  // namespace VeltraneKernel
