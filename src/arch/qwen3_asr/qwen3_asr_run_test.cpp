#include <gtest/gtest.h>

#include "arch/qwen3_asr/qwen3_asr_test_support.h"

namespace q = ravlin::qwen3_asr;
namespace fx = ravlin::fixtures;
using q::test::Loaded;

TEST(Qwen3AsrRun, Smoke) {
    Loaded l(fx::Qwen3AsrGeometry::tiny());
    ASSERT_EQ(l.status, RAVLIN_OK);
    const std::vector<float> pcm = q::test::tone(1.0);
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.timestamps = 0;
    const ravlin_status st = ravlin_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p);
    std::printf("status %d text '%s'\n", st, ravlin_full_text(l.session));
}
