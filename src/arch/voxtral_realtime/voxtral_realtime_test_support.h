// Test builds only: a realtime model file written by the fixture writer,
// loaded through the C interface with one session.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral/voxtral_test_support.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "arch/voxtral_realtime/voxtral_realtime_encoder.h"
#include "fixtures/voxtral_fixture.h"

namespace ravlin::voxtral_realtime::test {

using voxtral::test::Edit;

// Gives tests a working model and session: RealtimeLoaded writes a GGUF file for the given
// geometry into its own temporary directory, loads it, opens a session and leaves the outcome in
// `status`. The free functions then work below the C interface on the internal objects:
// fresh_context supplies a build context, upload fills graph inputs and host reads a tensor back,
// and run_whole chains them for one encoder pass. Check `status` before calling m() or s().
struct RealtimeOptions {
    fixtures::VoxtralRealtimeTensors tensors{};
    Edit keys{};
    bool session = true;
};

// A realtime model file loaded through the C interface (error lines kept) and one session.
class RealtimeLoaded {
public:
    explicit RealtimeLoaded(const fixtures::VoxtralRealtimeGeometry& g, const RealtimeOptions& o = {}) {
        fixtures::GgufWriter w;
        fixtures::voxtral_realtime_gguf_model(w, g, o.tensors);
        // The edit runs after the fixture has filled the writer and before the file is written, so
        // it can alter finished content.
        if (o.keys) o.keys(w);
        path = dir.file("voxtral_realtime.gguf");
        w.write(path);
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        {
            // The capture covers the load alone; errors logged while the session opens do not
            // reach `errors`.
            ravlin::test_seams::LogCapture log;
            status = ravlin_model_load_file(path.c_str(), &lp, &model);
            for (const auto& [level, text] : log.lines())
                if (level == RAVLIN_LOG_ERROR) errors.push_back(text);
        }
        if (status != RAVLIN_OK || !o.session) return;
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = 1;
        status = ravlin_session_init(model, &sp, &session);
    }
    // The session goes before the model it was opened on. `dir` is a member, so it is destroyed
    // only after this body.
    ~RealtimeLoaded() {
        if (session) ravlin_session_free(session);
        if (model) ravlin_model_free(model);
    }
    RealtimeLoaded(const RealtimeLoaded&) = delete;
    RealtimeLoaded& operator=(const RealtimeLoaded&) = delete;

    // Needs a successful load: the cast result is dereferenced unchecked, and s() also needs
    // `session` left true in the options.
    voxtral_realtime::Model& m() const { return *dynamic_cast<voxtral_realtime::Model*>(model); }
    voxtral_realtime::Session& s() const { return *dynamic_cast<voxtral_realtime::Session*>(session); }

    ravlin::test_seams::TempDir dir;
    std::string path;
    ravlin_status status = RAVLIN_ERR_INVALID_ARGUMENT;
    std::vector<std::string> errors;
    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;
};

// Assumes F32 data: the byte count is elements times four, whatever the tensor's type.
inline std::vector<float> host(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

template <class T>
inline void upload(ggml_tensor* t, const std::vector<T>& v) {
    // On a size mismatch ASSERT_EQ returns from this function only: nothing is uploaded, and the
    // caller carries on.
    ASSERT_EQ(ggml_nbytes(t), v.size() * sizeof(T)) << ggml_get_name(t);
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

// `mib` is in MiB: 256 becomes 256 << 20 = 268435456 bytes.
inline ggml_context* fresh_context(voxtral_realtime::Session& s, int mib) {
    return s.runner.replace_context(size_t(mib) << 20);
}

// The whole-clip encoder's audio embeddings of a frame-major mel.
inline std::vector<float> run_whole(voxtral_realtime::Session& s, const voxtral_realtime::Model& m,
                                    const std::vector<float>& mel_frames, int n_frames, bool flash) {
    const voxtral_realtime::HParams& hp = m.hparams;
    const voxtral_realtime::EncoderBuild b =
        voxtral_realtime::build_encoder_graph(fresh_context(s, 256), m.weights, hp, n_frames, flash);
    EXPECT_NE(b.graph, nullptr);
    if (!b.graph) return {};
    const ravlin_status st = voxtral_realtime::stream_run_graph(
        s, m, b.graph,
        [&] {
            upload(b.mel, mel_frames);
            upload(b.positions, voxtral_realtime::position_range(0, b.T_enc));
            upload(b.mask, voxtral_realtime::encoder_mask(b.T_enc, 0, b.T_enc, 0, hp.encoder.sliding_window));
        },
        nullptr);
    EXPECT_EQ(st, RAVLIN_OK);
    return host(b.proj_out);
}

}  // namespace ravlin::voxtral_realtime::test
