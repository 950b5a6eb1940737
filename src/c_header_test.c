/* Compiled as C: the public header is valid C and its records match the size table. */
#include <stdio.h>
#include <string.h>

#include "ravlin.h"

/* Counted rather than stopping at the first, so one run reports every failed check. */
static int failures = 0;
/* `#cond` prints the condition as written, and the do-while makes the macro a single statement
   that needs a semicolon. */
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

/* All bytes of [from, to) are zero. */
static int zero_range(const void* p, size_t from, size_t to) {
    /* Reading through unsigned char is allowed for any object and covers padding as well as
       fields. An empty range counts as zero. */
    const unsigned char* b = (const unsigned char*)p;
    size_t i;
    for (i = from; i < to; ++i)
        if (b[i] != 0) return 0;
    return 1;
}

/* Filling with 0xab first shows that the init function really writes every byte rather than
   finding zeros on the stack. The second call must simply return on null. Zeros are expected from
   byte 8 because the first eight hold struct_size, so a type with any other default cannot use
   this macro. For a record of 24 bytes, bytes 8 to 23 are checked. */
#define CHECK_RECORD(type, index, init)                   \
    do {                                                  \
        type r;                                           \
        memset(&r, 0xab, sizeof r);                       \
        init(&r);                                         \
        init(NULL);                                       \
        CHECK(sizeof(type) == ravlin_abi_struct_size(index)); \
        CHECK(r.struct_size == sizeof(type));             \
        CHECK(ravlin_abi_struct_align(index) == 8);       \
        CHECK(zero_range(&r, 8, sizeof r));               \
    } while (0)

/* Extension records have defaults other than zero, so only the header fields are checked here and
   the payload further down. The size is given as a number, since these types are not looked up in
   the size table. Passing it to ravlin_ext_check as the minimum tests the boundary: a record of
   exactly the required size is accepted. */
#define CHECK_EXT(type, size, a, b, c, d, init)                   \
    do {                                                          \
        type r;                                                   \
        memset(&r, 0xab, sizeof r);                               \
        init(&r);                                                 \
        init(NULL);                                               \
        CHECK(sizeof(type) == (size));                            \
        CHECK(r.struct_size == (size));                           \
        CHECK(r.kind == RAVLIN_EXT_TAG(a, b, c, d));              \
        CHECK(r.reserved0 == 0);                                  \
        CHECK(ravlin_ext_check(&r, RAVLIN_EXT_TAG(a, b, c, d), (size)) == RAVLIN_OK); \
    } while (0)

int main(void) {
    /* ravlin_ext_check refuses any extension smaller than this header. */
    CHECK(sizeof(ravlin_ext_header) == 16);
    CHECK(ravlin_abi_struct_size(12) == sizeof(ravlin_ext_header));
    /* This is the last text in the table, so an entry added or lost before it would show up here. */
    CHECK(strcmp(ravlin_status_string(RAVLIN_ERR_AUDIO_TOO_SHORT), "input audio too short") == 0);
    /* The first character takes the lowest byte: 'W' is 0x57, 'H' 0x48, 'R' 0x52 and 'N' 0x4e,
       which read from the top give 0x4e524857. */
    CHECK(RAVLIN_EXT_TAG('W', 'H', 'R', 'N') == 0x4e524857u);
    CHECK(strcmp(ravlin_version(), "0.6.0") == 0);

    /* Records whose defaults are all zero. */
    CHECK_RECORD(ravlin_model_load_params, 0, ravlin_model_load_params_init);
    /* The numbers are positions in the library's size table. Index 2, ravlin_run_params, is left
       out of this list because two of its defaults are not zero. */
    CHECK_RECORD(ravlin_session_params, 1, ravlin_session_params_init);
    CHECK_RECORD(ravlin_timings, 3, ravlin_timings_init);
    CHECK_RECORD(ravlin_capabilities, 4, ravlin_capabilities_init);
    CHECK_RECORD(ravlin_segment, 6, ravlin_segment_init);
    CHECK_RECORD(ravlin_word, 7, ravlin_word_init);
    CHECK_RECORD(ravlin_token, 8, ravlin_token_init);
    CHECK_RECORD(ravlin_session_limits, 11, ravlin_session_limits_init);
    CHECK_RECORD(ravlin_device_info, 13, ravlin_device_info_init);
    CHECK_RECORD(ravlin_speaker_segment, 14, ravlin_speaker_segment_init);

    /* Field offsets that mark the minimum accepted sizes. */
    CHECK(offsetof(ravlin_model_load_params, no_mmap) == 24);
    /* The field is one byte at offset 30, so a caller's record must have 31 bytes to include it. */
    CHECK(offsetof(ravlin_capabilities, supports_streaming) + 1 == 31);
    /* Without an addend, the number is the count of bytes that come before the field. */
    CHECK(offsetof(ravlin_session_params, n_ctx) == 16);
    /* Four bytes at offset 64 end at 68, although the whole record has 112. */
    CHECK(offsetof(ravlin_run_params, spec_k_drafts) + 4 == 68);
    CHECK(offsetof(ravlin_segment, speaker_id) == 48);
    CHECK(offsetof(ravlin_device_info, id) + 8 == 40);
    /* The mask fills bytes 16 to 19, which leaves four bytes of padding in a record of 24. */
    CHECK(offsetof(ravlin_backend_init_params, allowed_backends) + 4 == 20);

    {
        /* Checked field by field, because timestamps and spec_k_drafts have defaults of their own.
           A field added to this record needs its own check here. */
        ravlin_run_params r;
        memset(&r, 0xab, sizeof r);
        ravlin_run_params_init(&r);
        ravlin_run_params_init(NULL);
        CHECK(sizeof r == ravlin_abi_struct_size(2));
        CHECK(r.struct_size == 112);
        CHECK(r.timestamps == RAVLIN_TIMESTAMPS_AUTO);
        /* This is one of the two values set after the record is zeroed, so it fails if that order
           is reversed. */
        CHECK(r.spec_k_drafts == -1);
        CHECK(r.task == 0 && r.pnc == 0 && r.itn == 0 && r.diarize == 0 && r.reserved0 == 0);
        CHECK(r.language == NULL && r.target_language == NULL && r.ext == NULL);
        /* An array cannot be compared with zero directly, so its bytes are checked. */
        CHECK(r.raw_tokens == 0 && zero_range(r.reserved1, 0, sizeof r.reserved1));
        CHECK(r.vocabulary == NULL && r.n_vocabulary == 0 && r.prompt == NULL && r.prefix == NULL);
        CHECK(r.transcript_style == 0 && r.reserved2 == 0 && r.reserved3 == 0 && r.reserved4 == 0);
    }
    {
        ravlin_backend_init_params r;
        memset(&r, 0xab, sizeof r);
        ravlin_backend_init_params_init(&r);
        ravlin_backend_init_params_init(NULL);
        CHECK(sizeof r == ravlin_abi_struct_size(15));
        /* RAVLIN_BACKENDS_ALL is spelled out as a number, so a change to the constant is noticed. */
        CHECK(r.struct_size == 24 && r.dir == NULL && r.allowed_backends == 0xffffffffu);
        /* The padding after the mask is zero too, since init_record clears the full size. */
        CHECK(zero_range(&r, 20, 24));
    }

    /* The letters must match the tag that the init function writes, in the same order. */
    CHECK_EXT(ravlin_parakeet_stream_ext, 24, 'P', 'K', 'S', 'T', ravlin_parakeet_stream_ext_init);
    CHECK_EXT(ravlin_parakeet_buffered_stream_ext, 32, 'P', 'K', 'B', 'S', ravlin_parakeet_buffered_stream_ext_init);
    CHECK_EXT(ravlin_voxtral_realtime_stream_ext, 24, 'V', 'R', 'S', 'T', ravlin_voxtral_realtime_stream_ext_init);
    CHECK_EXT(ravlin_moonshine_streaming_stream_ext, 24, 'M', 'S', 'S', 'T', ravlin_moonshine_streaming_stream_ext_init);
    CHECK_EXT(ravlin_sortformer_diarize_ext, 24, 'S', 'F', 'D', 'R', ravlin_sortformer_diarize_ext_init);
    CHECK_EXT(ravlin_nemotron3_diar_diarize_ext, 24, 'N', '3', 'D', 'D', ravlin_nemotron3_diar_diarize_ext_init);
    {
        /* The payload fields that CHECK_EXT leaves out. In most of them the default is -1, so zero
           remains a value that a caller can set and that differs from the default. */
        ravlin_parakeet_stream_ext a;
        ravlin_parakeet_buffered_stream_ext b;
        ravlin_voxtral_realtime_stream_ext v;
        ravlin_moonshine_streaming_stream_ext m;
        ravlin_sortformer_diarize_ext s;
        ravlin_parakeet_stream_ext_init(&a);
        ravlin_parakeet_buffered_stream_ext_init(&b);
        ravlin_voxtral_realtime_stream_ext_init(&v);
        ravlin_moonshine_streaming_stream_ext_init(&m);
        ravlin_sortformer_diarize_ext_init(&s);
        /* Offset 16 is the first byte after the common header. */
        CHECK(offsetof(ravlin_parakeet_stream_ext, att_right) == 16 && a.att_right == -1 && a.reserved1 == 0);
        CHECK(b.left_ms == -1 && b.chunk_ms == -1 && b.right_ms == -1 && b.reserved1 == 0);
        CHECK(v.num_delay_tokens == -1 && v.interval_ms == -1);
        CHECK(m.partial_interval_ms == -1 && m.reserved1 == 0);
        /* Unlike the -1 fields above, the preset starts at 0. */
        CHECK(offsetof(ravlin_sortformer_diarize_ext, preset) == 16 && s.preset == 0 && s.reserved1 == 0);
    }

    /* Role records: zero defaults, then the fields with other defaults. */
    CHECK_RECORD(ravlin_diarize_info, 16, ravlin_diarize_info_init);
    /* Indices 26 and 31 are missing from this run because ravlin_vad_params and ravlin_turn_params
       have other defaults; they are checked in the last block. */
    CHECK_RECORD(ravlin_diarize_session_params, 17, ravlin_diarize_session_params_init);
    CHECK_RECORD(ravlin_diarize_params, 18, ravlin_diarize_params_init);
    CHECK_RECORD(ravlin_diarize_result, 19, ravlin_diarize_result_init);
    CHECK_RECORD(ravlin_langid_session_params, 20, ravlin_langid_session_params_init);
    CHECK_RECORD(ravlin_langid_params, 21, ravlin_langid_params_init);
    CHECK_RECORD(ravlin_langid_result, 22, ravlin_langid_result_init);
    CHECK_RECORD(ravlin_langid_candidate, 23, ravlin_langid_candidate_init);
    CHECK_RECORD(ravlin_vad_session_params, 24, ravlin_vad_session_params_init);
    CHECK_RECORD(ravlin_vad_info, 25, ravlin_vad_info_init);
    CHECK_RECORD(ravlin_vad_result, 27, ravlin_vad_result_init);
    CHECK_RECORD(ravlin_vad_segment, 28, ravlin_vad_segment_init);
    CHECK_RECORD(ravlin_turn_info, 29, ravlin_turn_info_init);
    CHECK_RECORD(ravlin_turn_session_params, 30, ravlin_turn_session_params_init);
    CHECK_RECORD(ravlin_turn_result, 32, ravlin_turn_result_init);
    CHECK_RECORD(ravlin_langid_info, 33, ravlin_langid_info_init);
    /* The count is four bytes at offset 16, so a result record needs 20 bytes to receive it. */
    CHECK(offsetof(ravlin_diarize_result, n_segments) + 4 == 20);
    CHECK(offsetof(ravlin_langid_params, n_allowed) + 4 == 20);
    /* Here the count sits at offset 24 and ends at 28. */
    CHECK(offsetof(ravlin_vad_result, n_segments) + 4 == 28);
    {
        ravlin_vad_params v;
        ravlin_turn_params t;
        /* As in the macros, the fill makes a field that init leaves unwritten fail its check. */
        memset(&v, 0xab, sizeof v);
        memset(&t, 0xab, sizeof t);
        ravlin_vad_params_init(&v);
        ravlin_vad_params_init(NULL);
        ravlin_turn_params_init(&t);
        ravlin_turn_params_init(NULL);
        CHECK(sizeof v == ravlin_abi_struct_size(26) && v.struct_size == 40);
        /* 0.5 and -1.0 are exact in binary floating point, so comparing with == is sound. */
        CHECK(v.threshold == 0.5 && v.neg_threshold == -1.0);
        CHECK(v.min_speech_ms == 250 && v.min_silence_ms == 100 && v.speech_pad_ms == 30 && v.max_speech_ms == 0);
        /* The same field name has another default here: -1.0 for turns against 0.5 for the vad
           record. */
        CHECK(sizeof t == ravlin_abi_struct_size(31) && t.struct_size == 16 && t.threshold == -1.0);
    }

    if (failures == 0) printf("all checks passed\n");
    /* The count itself is not returned: an exit status usually keeps only eight bits, so 256
       failures would look like success. */
    return failures == 0 ? 0 : 1;
}
