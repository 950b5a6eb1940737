// Test builds only: model-file keys of the audio-language-model families
// written by their fixture writers, edited, opened as a model load opens them
// (the encoder-decoder families' key files), and read with every error line
// captured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/seams/key_file.h"
#include "encdec/encdec_test_support.h"

namespace ravlin::audio_llm::test {

using encdec::test::drop;
using encdec::test::Edit;
using encdec::test::KeyFile;
using encdec::test::retype;
using encdec::test::shorten;

using test_seams::set_bool;
using test_seams::set_i32;
using test_seams::set_str;
using test_seams::set_u32;

// A call's status and every line it logged at error level.
struct Logged {
    ravlin_status status = RAVLIN_OK;
    std::vector<std::string> errors;
};

template <typename Call>
Logged logged(Call&& call) {
    Logged out;
    out.status = test_seams::logged(call, out.errors);
    return out;
}

}  // namespace ravlin::audio_llm::test
