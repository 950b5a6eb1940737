/*
 * Builds the exceptions for typed JSON reading and writing, composing the what() text from the
 * coding path and the description. The named factories fix the kind and pass the rest on to the
 * DecodingError constructor.
 */
#include "VeltraneKernel/JSON/CodingErrors.h"

namespace VeltraneKernel {

// For example the keys words, index 1 and start give "words.1.start"; an empty path gives an empty
// label.
std::string codingPathLabel(const CodingPath& path) {
    std::string out;
    for (const auto& key : path) {
        if (!out.empty()) out += '.';
        out += key.intValue ? std::to_string(*key.intValue) : key.stringValue;
    }
    return out;
}

namespace {
std::string decodingWhat(const CodingPath& path, const std::string& description) {
    std::string label = codingPathLabel(path);
    // An error at the root has no label, so the description stands without a leading ": ".
    return label.empty() ? description : label + ": " + description;
}
}  // namespace

// The base class is initialized first, so its message reads the path and description before the
// members below move them away.
DecodingError::DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription,
                             std::optional<CodingKey> missingKey)
    : std::runtime_error(decodingWhat(codingPath, debugDescription)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)),
      missingKey_(std::move(missingKey)) {}

DecodingError DecodingError::typeMismatch(CodingPath path, std::string description) {
    return DecodingError(Kind::typeMismatch, std::move(path), std::move(description));
}

DecodingError DecodingError::valueNotFound(CodingPath path, std::string description) {
    return DecodingError(Kind::valueNotFound, std::move(path), std::move(description));
}

// The only factory that fills missingKey. The path names the object searched, and the absent key
// is kept apart from it.
DecodingError DecodingError::keyNotFound(CodingKey key, CodingPath path, std::string description) {
    return DecodingError(Kind::keyNotFound, std::move(path), std::move(description), std::move(key));
}

DecodingError DecodingError::dataCorrupted(CodingPath path, std::string description) {
    return DecodingError(Kind::dataCorrupted, std::move(path), std::move(description));
}

EncodingError::EncodingError(CodingPath codingPath, std::string debugDescription)
    : std::runtime_error(decodingWhat(codingPath, debugDescription)),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

}  // namespace VeltraneKernel
