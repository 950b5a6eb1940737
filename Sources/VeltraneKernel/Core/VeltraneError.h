#pragma once
// The kit's error record: a dotted code, a message, a severity and, where known, the position
// inside the JSON document at which the problem lies. Thrown by the operations that fail.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VeltraneKernel/Core/EnumTable.h"

namespace VeltraneKernel {

// One step from the document root: a member name or a zero-based array index.
class PathComponent {
public:
    static PathComponent key(std::string name) { return PathComponent(std::move(name)); }
    static PathComponent index(std::int64_t i) { return PathComponent(i); }

    bool isKey() const { return std::holds_alternative<std::string>(value_); }
    const std::string* keyValue() const { return std::get_if<std::string>(&value_); }
    std::optional<std::int64_t> indexValue() const;

    // A key as its string, an index n as "[n]".
    std::string description() const;

    bool operator==(const PathComponent&) const = default;

    static PathComponent decode(const JSONNode& node);
    void encode(JSONWriter& writer) const;

private:
    explicit PathComponent(std::variant<std::string, std::int64_t> v) : value_(std::move(v)) {}
    std::variant<std::string, std::int64_t> value_;
    friend struct std::hash<PathComponent>;
};

struct DocumentPosition {
    std::vector<PathComponent> path;

    static DocumentPosition root() { return {}; }

    DocumentPosition appending(PathComponent component) const;
    DocumentPosition appending(std::string key) const { return appending(PathComponent::key(std::move(key))); }
    DocumentPosition appending(const char* key) const { return appending(PathComponent::key(key)); }
    DocumentPosition appending(std::int64_t index) const { return appending(PathComponent::index(index)); }
    DocumentPosition appending(int index) const { return appending(PathComponent::index(index)); }

    // "$" for the root, else e.g. a[0].b or [0].a (keys are not quoted or escaped).
    std::string description() const;

    bool operator==(const DocumentPosition&) const = default;

    static DocumentPosition decode(const JSONNode& node);
    void encode(JSONWriter& writer) const;
};

class VeltraneError : public std::exception {
public:
    enum class Severity { error, warning };
    static constexpr auto severityTexts =
        enumTable<Severity>("Severity", {{Severity::error, "error"}, {Severity::warning, "warning"}});
    static constexpr auto allSeverities = severityTexts.cases();
    friend constexpr decltype(severityTexts)& rawTextTable(Severity) { return severityTexts; }
    static std::string_view rawValue(Severity severity);
    static std::optional<Severity> severityFromRawValue(std::string_view rawValue);

    std::string code;
    std::string message;
    Severity severity = Severity::error;
    std::optional<DocumentPosition> position;

    VeltraneError(std::string code, std::string message, Severity severity,
                  std::optional<DocumentPosition> position = std::nullopt);

    // "error [json.notAnObject] top-level value is not an object at a.b[0]"
    std::string description() const;
    // The description as of the call.
    const char* what() const noexcept override;

    bool operator==(const VeltraneError& other) const;

    static VeltraneError decode(const JSONNode& node);
    void encode(JSONWriter& writer) const;

private:
    mutable std::string what_;
};

}  // namespace VeltraneKernel

template <>
struct std::hash<VeltraneKernel::PathComponent> {
    std::size_t operator()(const VeltraneKernel::PathComponent& c) const noexcept;
};

template <>
struct std::hash<VeltraneKernel::DocumentPosition> {
    std::size_t operator()(const VeltraneKernel::DocumentPosition& p) const noexcept;
};
