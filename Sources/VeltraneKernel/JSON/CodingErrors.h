#pragma once
// Errors raised while reading or writing typed JSON, with the coding path of the failing value.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace VeltraneKernel {

// One step of a coding path: a member name, or an array element (then `intValue` holds its index).
struct CodingKey {
    std::string stringValue;
    std::optional<std::int64_t> intValue;

    static CodingKey key(std::string name) { return CodingKey{std::move(name), std::nullopt}; }
    static CodingKey index(std::int64_t i) { return CodingKey{"Index " + std::to_string(i), i}; }

    bool operator==(const CodingKey&) const = default;
};

using CodingPath = std::vector<CodingKey>;

// The coding path's label: each key as its integer value when it has one, else its string, joined with ".".
std::string codingPathLabel(const CodingPath& path);

class DecodingError : public std::runtime_error {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription,
                  std::optional<CodingKey> missingKey = std::nullopt);

    static DecodingError typeMismatch(CodingPath path, std::string description);
    static DecodingError valueNotFound(CodingPath path, std::string description);
    static DecodingError keyNotFound(CodingKey key, CodingPath path, std::string description);
    static DecodingError dataCorrupted(CodingPath path, std::string description);

    Kind kind() const { return kind_; }
    const CodingPath& codingPath() const { return codingPath_; }
    const std::string& debugDescription() const { return debugDescription_; }
    // The key that was missing, for `keyNotFound`.
    const std::optional<CodingKey>& missingKey() const { return missingKey_; }

private:
    Kind kind_;
    CodingPath codingPath_;
    std::string debugDescription_;
    std::optional<CodingKey> missingKey_;
};

// A value that cannot be written as JSON (a non-finite number, a string that is not UTF-8, nesting too deep).
class EncodingError : public std::runtime_error {
public:
    EncodingError(CodingPath codingPath, std::string debugDescription);

    const CodingPath& codingPath() const { return codingPath_; }
    const std::string& debugDescription() const { return debugDescription_; }

private:
    CodingPath codingPath_;
    std::string debugDescription_;
};

}  // namespace VeltraneKernel
