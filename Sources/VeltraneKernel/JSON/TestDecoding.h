#pragma once
// For tests: the decoding error a read throws, as a test failure when it throws none.

#include <gtest/gtest.h>

#include <string_view>

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneKernel {

template <class Read>
DecodingError decodingFailure(Read&& read, std::string_view input) {
    try {
        read();
    } catch (const DecodingError& e) {
        return e;
    }
    ADD_FAILURE() << "read without error: " << input;
    return DecodingError::dataCorrupted({}, "");
}

template <class T>
DecodingError decodeFailure(std::string_view text) {
    return decodingFailure([&] { JSONDecoder().decode<T>(text); }, text);
}

}  // namespace VeltraneKernel
