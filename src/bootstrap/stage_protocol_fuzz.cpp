// libFuzzer entry for the stage-protocol readers: whatever a script prints, reading its
// output must neither crash nor hang, and whatever the readers accept must hold up to the
// protocol's own rules.

#include "bootstrap/stage_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);

    if (auto manifest = zarn::bootstrap::find_manifest(text)) {
        // An accepted manifest is either the production set or refused with a text.
        auto verdict = zarn::bootstrap::check_offline_manifest(*manifest);
        if (!verdict && verdict.error().alternate().rfind("refusing non-offline install manifest: ", 0) != 0)
            std::abort();
    } else {
        auto message = zarn::bootstrap::no_manifest_text(text);
        if (message.size() > 4000 + 64)
            std::abort();
    }

    if (auto frame = zarn::bootstrap::find_result_frame(text)) {
        // The frame must survive serialisation of its passed-on data.
        (void)frame->data.dump();
    }

    auto trimmed = zarn::bootstrap::trim_white_space(text);
    if (trimmed.size() > text.size())
        std::abort();
    return 0;
}
