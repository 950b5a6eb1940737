// The legacy "silero-16k" file: header checks and weight reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <fstream>
#include <limits>

#include "arch/silero_vad/legacy.h"
#include "arch/silero_vad/test_fixtures.h"

namespace ravlin::silero_vad::testing {
namespace {

// Header and weight failures share this line, so in the table below the scoped trace is what tells
// a failing case apart.
const char* const k_bad = "silero_vad: invalid or unsupported Silero .bin";

// Lowest byte first: 20 becomes 20, 0, 0, 0.
std::vector<uint8_t> u32_bytes(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

TEST(SileroLegacy, HeaderTable) {
    // edit changes the fields before the file is serialised and edit_bytes changes the finished
    // bytes. Either may be null and is then skipped.
    struct Case {
        const char* what;
        std::function<void(LegacyFile&)> edit;
        std::function<void(std::vector<uint8_t>&)> edit_bytes;
        bool accepted;
    };
    // Legacy names carry the "_model." prefix, and find needs the full name.
    auto tensor = [](const char* name) { return std::string("_model.") + name; };
    const std::vector<Case> cases = {
        {"standard 5.1.2", nullptr, nullptr, true},
        {"version 6.2.0", [](LegacyFile& f) { f.version[0] = 6, f.version[1] = 2, f.version[2] = 0; }, nullptr, true},
        {"records in reverse order", [](LegacyFile& f) { std::reverse(f.tensors.begin(), f.tensors.end()); },
         nullptr, true},
        {"version 6.2.1", [](LegacyFile& f) { f.version[0] = 6, f.version[1] = 2, f.version[2] = 1; }, nullptr, false},
        {"version 5.2.0", [](LegacyFile& f) { f.version[0] = 5, f.version[1] = 2, f.version[2] = 0; }, nullptr, false},
        {"wrong magic", [](LegacyFile& f) { f.magic = 0x46554747; }, nullptr, false},
        {"tag length 9", [](LegacyFile& f) { f.tag_len = 9; }, nullptr, false},
        {"other tag", [](LegacyFile& f) { f.tag = "silero-08k"; }, nullptr, false},
        {"frame size 256", [](LegacyFile& f) { f.geometry[0] = 256; }, nullptr, false},
        {"last geometry word 2", [](LegacyFile& f) { f.geometry[18] = 2; }, nullptr, false},
        {"head bias with a dimension of 1",
         [&](LegacyFile& f) { f.find(tensor("decoder.decoder.2.bias"))->dims = {1}; }, nullptr, false},
        {"conv weight with other dimensions",
         [&](LegacyFile& f) { f.find(tensor("encoder.1.reparam_conv.weight"))->dims = {3, 64, 128}; }, nullptr, false},
        {"four dimensions",
         [&](LegacyFile& f) {
             // BinTensorSpec has room for three dimensions, so a record with four can match no
             // entry, whatever its element count.
             LegacyTensor* t = f.find(tensor("decoder.rnn.bias_ih"));
             t->dims = {512, 1, 1, 1};
         },
         nullptr, false},
        {"element type 2", [&](LegacyFile& f) { f.find(tensor("decoder.rnn.bias_hh"))->type = 2; }, nullptr, false},
        {"unknown name", [&](LegacyFile& f) { f.find(tensor("decoder.rnn.bias_hh"))->name = "_model.decoder.rnn.bias_xx"; },
         nullptr, false},
        {"empty name", [&](LegacyFile& f) { f.find(tensor("decoder.rnn.bias_hh"))->name = ""; }, nullptr, false},
        {"name of 129 bytes", [&](LegacyFile& f) { f.find(tensor("decoder.rnn.bias_hh"))->name = std::string(129, 'a'); },
         nullptr, false},
        {"name twice",
         [&](LegacyFile& f) { f.tensors.push_back(*f.find(tensor("decoder.rnn.bias_hh"))); }, nullptr, false},
        {"tensor missing",
         [&](LegacyFile& f) {
             // The other 14 records stay valid, so the refusal comes from the missing one.
             f.tensors.erase(std::remove_if(f.tensors.begin(), f.tensors.end(),
                                            [](const LegacyTensor& t) { return t.name == "_model.decoder.rnn.weight_ih"; }),
                             f.tensors.end());
         },
         nullptr, false},
        {"last record one byte short", nullptr, [](std::vector<uint8_t>& b) { b.pop_back(); }, false},
        {"one stray byte", nullptr, [](std::vector<uint8_t>& b) { b.push_back(0); }, false},
        {"three stray bytes", nullptr, [](std::vector<uint8_t>& b) { b.insert(b.end(), 3, 0); }, false},
        {"a record header without its name",
         nullptr,
         [](std::vector<uint8_t>& b) {
             // Appends four words, 16 bytes, after the valid records and then stops, so the file
             // ends inside a record.
             for (uint32_t v : {1u, 20u, 0u, 4u})
                 for (uint8_t x : u32_bytes(v)) b.push_back(x);
         },
         false},
        {"header only", nullptr, [](std::vector<uint8_t>& b) { b.resize(106); }, false},
        {"three bytes", nullptr, [](std::vector<uint8_t>& b) { b.resize(3); }, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LegacyFile f;
        if (c.edit) c.edit(f);
        // Serialising sits between the two edits: field edits must be in place before it, and byte
        // edits need its result.
        std::vector<uint8_t> b = f.bytes();
        if (c.edit_bytes) c.edit_bytes(b);
        const std::string path = dir.file("m.bin");
        {
            // The inner scope closes the stream, so the bytes are on disk before the parser opens
            // the path. Truncation matters because the cases reuse one file name and a shorter
            // file must not keep an old tail.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        }
        // A fresh capture for each case, so a message from an earlier refusal cannot satisfy this
        // one.
        LogCapture log;
        BinHeader h;
        const ravlin_status st = parse_bin_header(path, h);
        if (c.accepted) {
            EXPECT_EQ(st, RAVLIN_OK) << all_lines(log);
            // An accepted file yields one record for each table entry, also when the file lists
            // them in reverse.
            EXPECT_EQ(h.records.size(), 15u);
        } else {
            EXPECT_EQ(st, RAVLIN_ERR_GGUF_LOAD);
            EXPECT_TRUE(log.contains(k_bad)) << all_lines(log);
        }
    }
    LogCapture log;
    BinHeader h;
    // A file that cannot be opened gives the same status and message as a malformed one.
    EXPECT_EQ(parse_bin_header(dir.file("absent.bin"), h), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains(k_bad));
}

// Copies the data out through the backend call, which also works when the tensor is not in host
// memory. The tensor must exist and be F32, since the buffer is sized at one float per element.
std::vector<float> tensor_values(const Model& m, const char* name) {
    const ggml_tensor* t = ggml_get_tensor(m.weight_ctx, name);
    std::vector<float> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

TEST(SileroLegacy, WeightsWidenF16AndRefuseNonFinite) {
    TempDir dir;
    LegacyFile f;
    LegacyTensor* ih = f.find("_model.decoder.rnn.weight_ih");
    // Switches a single tensor to F16, so the file mixes both element types; head.bias below
    // covers the F32 path.
    ih->type = 1;
    // Rounding through F16 before writing lets the widened weights be compared for exact equality.
    for (float& v : ih->values) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));  // exactly representable
    f.write(dir.file("f16.bin"));
    {
        ravlin_model* model = nullptr;
        ASSERT_EQ(load_legacy(dir.file("f16.bin"), &model), RAVLIN_OK);
        Loaded l;
        l.adopt(model);
        EXPECT_EQ(tensor_values(l.m(), "lstm.weight_ih"), ih->values);
        EXPECT_EQ(tensor_values(l.m(), "head.bias"), f.find("_model.decoder.decoder.2.bias")->values);
        // 258 is 2 x 129: a real and an imaginary filter for each of the 129 frequency bins.
        EXPECT_EQ(ggml_get_tensor(l.m().weight_ctx, "frontend.stft_basis")->ne[1], 258);
        // The record list from the header phase is needed only until the weights are read, and is
        // empty afterwards.
        EXPECT_TRUE(l.m().legacy_records.empty());
        EXPECT_EQ(l.m().roles, uint32_t(RAVLIN_ROLE_VAD));
        EXPECT_EQ(l.m().variant, "silero-vad-v5.1.2");
    }
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        LegacyFile g;
        // One bad element in one tensor is enough to refuse the whole file.
        g.find("_model.encoder.2.reparam_conv.bias")->values[7] = bad;
        g.write(dir.file("bad.bin"));
        ravlin_model* model = nullptr;
        ASSERT_EQ(load_from_bin_header(dir.file("bad.bin").c_str(), &model), RAVLIN_OK);  // header accepts it
        // Capturing starts after the header phase, so the message found below must come from
        // reading the weights.
        LogCapture log;
        ravlin_model_load_params p;
        ravlin_model_load_params_init(&p);
        EXPECT_EQ(load_from_bin_weights(p, model), RAVLIN_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.contains(k_bad));
        // A failed weight load does not free the model; the caller still owns it.
        ravlin_model_free(model);
    }
}

}  // namespace
}  // namespace ravlin::silero_vad::testing
