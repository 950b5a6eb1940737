// Streaming recognition: the text policy that splits the observable text into
// a committed part that only grows and a tentative remainder.
#pragma once

#include <cstddef>
#include <string>

#include "core/arch.h"
#include "core/session.h"

namespace ravlin {

struct StreamTextDelta {
    bool committed_changed = false;
    bool tentative_changed = false;
};

// 0 the agreement rule over recent texts, 1 or 2 the rule over committed
// result entries.
int stream_stable_prefix_impl_for_arch(const Arch* arch);

// Updates the committed and tentative texts from the session's observable text.
StreamTextDelta apply_stream_text_policy(ravlin_session& session, bool end_of_stream);

// Moves a byte position inside `text` down to the start of a UTF-8 character.
size_t cut_to_char_start(const std::string& text, size_t pos);

}  // namespace ravlin
