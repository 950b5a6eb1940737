/*
 * Writes small legacy model files to a temporary path, parses them, and checks the status, the
 * parsed fields and the exact log text. Most tests start from base_file, change one thing, and go
 * through parse_bytes, which leaves the file on disk so that the streaming tests can read the
 * tensor data from it afterwards. The fixture routes the library's log into a member, and last()
 * gives the message of the latest failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/legacy_writer.h"
#include "fixtures/whisper_fixture.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "legacy/bin_loader.h"

namespace fx = ravlin::fixtures;
using ravlin::bin_loader::WhisperBinModel;

namespace {

// Receives the log lines through the user pointer of the log callback, which has to be a plain
// function.
struct Logged {
    std::vector<std::string> lines;
};
void collect(ravlin_log_level, const char* text, void* ud) { static_cast<Logged*>(ud)->lines.emplace_back(text); }

// A minimal file that parses: 80 bands of 201 filter values, three vocabulary pieces and two
// tensors of 16 and 8 bytes. Several tests depend on these sizes and on the order of the tensors.
fx::LegacyWhisperFile base_file() {
    fx::LegacyWhisperFile f;
    f.filters.assign(80 * 201, 0.5f);
    // The third piece needs an explicit length, as it has a zero byte in the middle that would end
    // a C string.
    f.vocab = {"a", "bc", std::string("\xff\x00z", 3)};
    f.tensors.push_back(fx::legacy_tensor("encoder.conv1.bias", {1, 4}, {1, 2, 3, 4}));
    f.tensors.push_back(fx::legacy_tensor("w", {2, 2}, {5, 6, 7, 8}, GGML_TYPE_F16));
    return f;
}

class BinLoaderTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side from overwriting each other's
        // file.
        path = (std::filesystem::temp_directory_path() / ("ravlin_bin_" + std::to_string(::getpid()) + ".bin")).string();
        ravlin_log_set(collect, &log);
    }
    void TearDown() override {
        // The callback holds a pointer to the log member, so it is removed before the fixture is
        // destroyed.
        ravlin_log_set(nullptr, nullptr);
        std::filesystem::remove(path);
    }

    // The file is closed before the parse, so buffered bytes are on disk. Clearing the log ties
    // last() to this call, not to an earlier one.
    ravlin_status parse_bytes(const std::vector<uint8_t>& bytes, WhisperBinModel& m) {
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        log.lines.clear();
        return ravlin::bin_loader::parse_whisper_bin(path.c_str(), m);
    }
    std::string last() const { return log.lines.empty() ? "" : log.lines.back(); }

    std::string path;
    Logged log;
};

}  // namespace

TEST_F(BinLoaderTest, ParsesHeaderVocabularyAndTensorTable) {
    WhisperBinModel m;
    ASSERT_EQ(parse_bytes(fx::legacy_bytes(base_file()), m), RAVLIN_OK) << last();
    EXPECT_TRUE(m.multilingual);
    // 51865 - 51765 - 1, the last term because the model is multilingual.
    EXPECT_EQ(m.n_languages, 99);
    EXPECT_EQ(m.hparams.n_audio_state, 64);
    EXPECT_EQ(m.mel_filters.size(), 80u * 201u);
    ASSERT_EQ(m.vocab.size(), 3u);
    EXPECT_EQ(m.vocab[2], std::string("\xff\x00z", 3));
    ASSERT_EQ(m.tensors.size(), 2u);
    EXPECT_EQ(m.tensors[0].name, "encoder.conv1.bias");
    EXPECT_EQ(m.tensors[0].n_dims, 2);
    EXPECT_EQ(m.tensors[0].ne, (std::array<int64_t, 4>{1, 4, 1, 1}));
    EXPECT_EQ(m.tensors[0].nbytes, 16u);
    EXPECT_EQ(m.tensors[1].nbytes, 8u);
    // Between the two payloads lie the 16 bytes of the first, three header integers, two extents
    // and the one-letter name: 37 bytes in all.
    EXPECT_EQ(m.tensors[1].offset, m.tensors[0].offset + 16 + 3 * 4 + 2 * 4 + 1);
}

TEST_F(BinLoaderTest, VocabularySizesGiveLanguageCounts) {
    // These are all the vocabulary sizes the parser accepts. The first two give the same language
    // count because the multilingual flag takes up the extra token.
    const std::vector<std::tuple<int32_t, bool, int32_t>> cases = {{51864, false, 99}, {51865, true, 99}, {51866, true, 100}};
    for (const auto& [n_vocab, multilingual, languages] : cases) {
        auto f = base_file();
        f.hparams[0] = n_vocab;
        WhisperBinModel m;
        ASSERT_EQ(parse_bytes(fx::legacy_bytes(f), m), RAVLIN_OK) << n_vocab;
        EXPECT_EQ(m.multilingual, multilingual);
        EXPECT_EQ(m.n_languages, languages);
    }
}

TEST_F(BinLoaderTest, RefusesMalformedFiles) {
    // An edit is applied to a fresh base file. An empty message means that only the status is
    // compared.
    struct Case {
        const char* what;
        std::function<void(fx::LegacyWhisperFile&)> edit;
        ravlin_status status;
        std::string message;
    };
    // Writes the header as given with a zero-filled payload of any size, so shape, type and data
    // can disagree on purpose.
    auto raw_tensor = [](std::string name, int32_t ttype, std::vector<int32_t> ne, size_t nbytes) {
        return fx::LegacyTensor{std::move(name), ttype, std::move(ne), std::vector<uint8_t>(nbytes)};
    };
    // The hparams indices follow the parser's field order: 3 is the audio heads, 4 the audio
    // layers, 5 the text context, 9 the mels and 10 the ftype. Limits are probed from both sides
    // where it matters: a name of 256 bytes passes and 257 fails, and ftype 1001 passes as 1.
    // Added tensors come after the two good ones, so the failure is met in the third record. The
    // wrapping size is 65536 to the fourth power, exactly 2^64.
    const std::vector<Case> cases = {
        {"layers", [](auto& f) { f.hparams[4] = 65; }, RAVLIN_ERR_UNSUPPORTED_ARCH,
         "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=65 n_text_layer=1 n_mels=80 "
         "n_vocab=51865) — refusing to load as Whisper"},
        {"mels", [](auto& f) { f.hparams[9] = 81; }, RAVLIN_ERR_UNSUPPORTED_ARCH, ""},
        {"heads", [](auto& f) { f.hparams[3] = 3; }, RAVLIN_ERR_UNSUPPORTED_ARCH, ""},
        {"ctx", [](auto& f) { f.hparams[5] = 4097; }, RAVLIN_ERR_UNSUPPORTED_ARCH, ""},
        {"ftype -1", [](auto& f) { f.hparams[10] = -1; }, RAVLIN_ERR_UNSUPPORTED_ARCH, ""},
        {"ftype 1001", [](auto& f) { f.hparams[10] = 1001; }, RAVLIN_OK, ""},
        {"n_mel mismatch", [](auto& f) { f.n_mel = 128; }, RAVLIN_ERR_GGUF_LOAD,
         "whisper-bin: mel filter n_mel=128 disagrees with hparams n_mels=80"},
        {"n_fft 257", [](auto& f) { f.n_fft = 257; }, RAVLIN_ERR_GGUF_LOAD,
         "whisper-bin: mel filter n_fft=257 is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load"},
        {"n_fft 0", [](auto& f) { f.n_fft = 0; }, RAVLIN_ERR_GGUF_LOAD,
         "whisper-bin: invalid mel filter dims n_mel=80 n_fft=0"},
        {"vocab count 0", [](auto& f) { f.vocab_count = 0; f.vocab.clear(); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper-bin: implausible vocab count 0 (hparams n_vocab=51865)"},
        {"vocab count n+65", [](auto& f) { f.vocab_count = 51865 + 65; }, RAVLIN_ERR_GGUF_LOAD,
         "whisper-bin: implausible vocab count 51930 (hparams n_vocab=51865)"},
        {"long piece", [](auto& f) { f.vocab[1] = std::string(1025, 'x'); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper-bin: vocab token 1 claims absurd length 1025"},
        {"no tensors", [](auto& f) { f.tensors.clear(); }, RAVLIN_ERR_GGUF_LOAD, "whisper-bin: file declares no tensors"},
        {"n_dims 5", [&](auto& f) { f.tensors.push_back(raw_tensor("t", 0, {1, 1, 1, 1, 1}, 4)); },
         RAVLIN_ERR_GGUF_LOAD, "whisper-bin: tensor n_dims=5 out of range"},
        {"name_len 0", [&](auto& f) { f.tensors.push_back(raw_tensor("", 0, {1}, 4)); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper-bin: tensor name_len=0 out of range"},
        {"name_len 257", [&](auto& f) { f.tensors.push_back(raw_tensor(std::string(257, 'n'), 0, {1}, 4)); },
         RAVLIN_ERR_GGUF_LOAD, "whisper-bin: tensor name_len=257 out of range"},
        {"name_len 256", [&](auto& f) { f.tensors.push_back(raw_tensor(std::string(256, 'n'), 0, {1}, 4)); },
         RAVLIN_OK, ""},
        {"ttype 4", [&](auto& f) { f.tensors.push_back(raw_tensor("t", 4, {1}, 4)); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper-bin: unknown ttype 4"},
        {"dim 0", [&](auto& f) { f.tensors.push_back(raw_tensor("t", 0, {2, 0}, 0)); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper-bin: tensor dim ne[1]=0 non-positive"},
        {"q4_0 33", [&](auto& f) { f.tensors.push_back(raw_tensor("q", 2, {33}, 18)); }, RAVLIN_ERR_GGUF_LOAD,
         "whisper-bin: tensor \"q\" has 0 nbytes (type=q4_0, ne=[33,1,1,1] not a multiple of block size)"},
        {"wrapping size", [&](auto& f) { f.tensors.push_back(raw_tensor("big", 0, {65536, 65536, 65536, 65536}, 0)); },
         RAVLIN_ERR_GGUF_LOAD,
         "whisper-bin: tensor \"big\" has 0 nbytes (type=f32, ne=[65536,65536,65536,65536] not a multiple of block "
         "size)"},
        {"payload past end", [&](auto& f) { f.tensors.push_back(raw_tensor("cut", 0, {8}, 12)); }, RAVLIN_ERR_GGUF_LOAD,
         ""},
    };
    for (const auto& c : cases) {
        auto f = base_file();
        c.edit(f);
        WhisperBinModel m;
        // The log is printed with a mismatch, since a wrong status alone does not tell which check
        // fired.
        EXPECT_EQ(parse_bytes(fx::legacy_bytes(f), m), c.status) << c.what << ": " << last();
        if (!c.message.empty()) {
            EXPECT_EQ(last(), c.message) << c.what;
        }
    }
    // The truncated payload names the tensor, its offset and size.
    auto f = base_file();
    // Eight F32 values need 32 bytes and only 12 are written. The full message contains an offset
    // that depends on everything before it, so only its fixed parts are searched for.
    f.tensors.push_back(raw_tensor("cut", 0, {8}, 12));
    WhisperBinModel m;
    parse_bytes(fx::legacy_bytes(f), m);
    EXPECT_NE(last().find("tensor \"cut\" payload runs past end of file"), std::string::npos) << last();
    EXPECT_NE(last().find("nbytes=32) — file is truncated"), std::string::npos) << last();
}

TEST_F(BinLoaderTest, RefusesEveryTruncation) {
    // The first 80 bytes, which cover the header, are cut one by one and the rest in steps of 97.
    // End of file between two tensor records is a normal end to the parser, so a cut exactly there
    // would return RAVLIN_OK; a change to the step or to base_file must keep the cuts off that
    // boundary.
    const auto full = fx::legacy_bytes(base_file());
    // Cut at every byte: each prefix is refused with a status, never a crash.
    for (size_t n = 0; n < full.size(); n += (n < 80 ? 1 : 97)) {
        WhisperBinModel m;
        const auto st = parse_bytes(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(n)), m);
        EXPECT_NE(st, RAVLIN_OK) << "prefix " << n;
    }
    WhisperBinModel m;
    // The right magic and nothing after it, so the failure comes from the hparams.
    EXPECT_EQ(parse_bytes({'l', 'm', 'g', 'g'}, m), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(parse_bytes({'G', 'G', 'U', 'F', 0, 0, 0, 0}, m), RAVLIN_ERR_GGUF_LOAD);
    // The bytes G G U F read as a little-endian integer give 0x46554747.
    EXPECT_EQ(last(), "whisper-bin: bad magic 0x46554747 (expected 0x67676d6c for legacy whisper.cpp .bin)");
    EXPECT_EQ(parse_bytes({}, m), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(last(), "whisper-bin: short read on magic");
    // These two never get as far as opening a file, and each has a status of its own.
    EXPECT_EQ(ravlin::bin_loader::parse_whisper_bin("/nonexistent/model.bin", m), RAVLIN_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(ravlin::bin_loader::parse_whisper_bin(nullptr, m), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST_F(BinLoaderTest, StreamsTensorDataIntoBackendTensors) {
    WhisperBinModel m;
    ASSERT_EQ(parse_bytes(fx::legacy_bytes(base_file()), m), RAVLIN_OK);
    // The last argument is no_alloc: the context has room for the metadata of two tensors, and
    // their data comes from the backend buffer allocated below.
    ggml_init_params p{2 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_name(bias, "enc.conv.0.bias");
    ggml_tensor* wrong = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    ggml_set_name(wrong, "wrong");
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);

    // No type is given, so the bytes are copied unchanged. The file has the shape {1, 4} and the
    // target has 4 elements in one dimension; only the byte sizes have to agree.
    std::vector<ravlin::bin_loader::BinStreamSlot> slots = {{bias, m.tensors[0].offset, m.tensors[0].nbytes}};
    ASSERT_EQ(ravlin::bin_loader::stream_tensor_data_from_bin(path.c_str(), slots, "whisper"), RAVLIN_OK);
    std::vector<float> got(4);
    ggml_backend_tensor_get(bias, got.data(), 0, 16);
    EXPECT_EQ(got, (std::vector<float>{1, 2, 3, 4}));

    // The F16 tensor has 8 bytes and three floats need 12. The valid first slot is streamed again
    // before the second is refused.
    slots.push_back({wrong, m.tensors[1].offset, m.tensors[1].nbytes});
    EXPECT_EQ(ravlin::bin_loader::stream_tensor_data_from_bin(path.c_str(), slots, "whisper"), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(last(), "whisper: tensor \"wrong\" byte-size mismatch (.bin says 8, ggml expects 12)");
    slots = {{nullptr, 0, 0}};
    EXPECT_EQ(ravlin::bin_loader::stream_tensor_data_from_bin(path.c_str(), slots, "whisper"), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(last(), "whisper: stream slot has null dst tensor");
    // An offset of 1 GiB lies far past the end, yet the seek succeeds; the short read is what
    // reports it.
    slots = {{bias, 1u << 30, 16}};
    EXPECT_EQ(ravlin::bin_loader::stream_tensor_data_from_bin(path.c_str(), slots, "whisper"), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(last(), "whisper: short read for tensor \"enc.conv.0.bias\"");
    // The slots are still invalid here, but the file is opened before any slot is looked at.
    EXPECT_EQ(ravlin::bin_loader::stream_tensor_data_from_bin("/nonexistent", slots, "whisper"), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(last(), "whisper: failed to reopen /nonexistent for tensor data");

    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

// A tensor retyped since the file was read (a Q5_0 matrix bound as Q8_0) is
// converted on the way in; a record whose size does not match its own type is
// refused before anything is read.
TEST_F(BinLoaderTest, StreamsRetypedTensorsThroughAConversion) {
    std::vector<float> values(128);
    // The amplitude changes from element to element, so blocks differ and a swapped or shifted
    // block would not go unnoticed.
    for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.37f * static_cast<float>(i)) * (1.0f + i % 5);
    auto f = base_file();
    f.tensors.push_back(fx::legacy_tensor("q5", {64, 2}, values, GGML_TYPE_Q5_0));
    WhisperBinModel m;
    ASSERT_EQ(parse_bytes(fx::legacy_bytes(f), m), RAVLIN_OK) << last();
    const auto& e = m.tensors.back();
    ggml_init_params p{2 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* q8 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 2);
    ggml_set_name(q8, "q5");
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);

    // The fourth member states the type in the file. It differs from that of q8, which selects the
    // conversion.
    std::vector<ravlin::bin_loader::BinStreamSlot> slots = {{q8, e.offset, e.nbytes, GGML_TYPE_Q5_0}};
    ASSERT_EQ(ravlin::bin_loader::stream_tensor_data_from_bin(path.c_str(), slots, "whisper"), RAVLIN_OK) << last();
    std::vector<uint8_t> widened(ggml_nbytes(q8));
    ggml_backend_tensor_get(q8, widened.data(), 0, widened.size());
    std::vector<float> got(values.size()), stored(values.size());
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(widened.data(), got.data(), static_cast<int64_t>(got.size()));
    // The reference is the decoded Q5_0 data, not values, because the loss of the first
    // quantization is already in the file. The comparison is exact, so the step to Q8_0 must add
    // no error of its own.
    ggml_get_type_traits(GGML_TYPE_Q5_0)->to_float(f.tensors.back().data.data(), stored.data(),
                                                   static_cast<int64_t>(stored.size()));
    EXPECT_EQ(got, stored);

    // 128 elements are 4 blocks of 22 bytes, or 88, so one byte less must be refused even though
    // the file could supply it.
    slots = {{q8, e.offset, e.nbytes - 1, GGML_TYPE_Q5_0}};
    EXPECT_EQ(ravlin::bin_loader::stream_tensor_data_from_bin(path.c_str(), slots, "whisper"), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(last(), "whisper: tensor \"q5\" byte-size mismatch (.bin says 87 for q5_0)");
    // Q4_K packs 256 elements in a block, so 128 elements do not fill one and the type is refused
    // whatever the byte count.
    slots = {{q8, e.offset, e.nbytes, GGML_TYPE_Q4_K}};
    EXPECT_EQ(ravlin::bin_loader::stream_tensor_data_from_bin(path.c_str(), slots, "whisper"), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_NE(last().find("byte-size mismatch"), std::string::npos) << last();

    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

// Checks the parser on a complete set of tensors with one layer on each side, where the other
// tests use two made-up records.
TEST_F(BinLoaderTest, ParsesAGeneratedWhisperCatalogue) {
    fx::WhisperGeometry g;
    g.n_audio_state = g.n_text_state = 64;
    g.n_audio_head = g.n_text_head = 2;
    g.n_audio_layer = g.n_text_layer = 1;
    g.n_audio_ctx = 32;
    g.n_text_ctx = 16;
    WhisperBinModel m;
    ASSERT_EQ(parse_bytes(fx::legacy_bytes(fx::whisper_legacy_model(g)), m), RAVLIN_OK) << last();
    // Fewer pieces than n_vocab are accepted, as the parser only sets an upper bound above that
    // number.
    EXPECT_EQ(m.vocab.size(), 50257u);
    // 11 tensors outside the layers, 15 in the encoder layer and 24 in the decoder layer.
    EXPECT_EQ(m.tensors.size(), 11u + 15u + 24u);
    // The lookup is by name, so the test does not depend on the order in which the generator
    // writes the tensors.
    const auto bias = std::find_if(m.tensors.begin(), m.tensors.end(),
                                   [](const auto& t) { return t.name == "encoder.conv1.bias"; });
    ASSERT_NE(bias, m.tensors.end());
    // The bias has one value per audio state, stored along the second dimension.
    EXPECT_EQ(bias->ne, (std::array<int64_t, 4>{1, 64, 1, 1}));
}
