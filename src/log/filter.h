#pragma once

// Filter decides which records pass, from the text of ZARN_BOOTSTRAP_LOG: comma-separated
// directives, each a bare level ("debug", applies to every target) or "target=level". A
// directive's target matches a record target equal to it or below it in the module path:
// "zarn_bootstrap_lib" matches "zarn_bootstrap_lib" and "zarn_bootstrap_lib::paths", but
// not "zarn_bootstrap_library" or "zarn". Of the matching directives the one with the
// longest target decides (a bare level is the least specific; of two equal targets the
// later wins), and a record passes when it is at least as severe as that level. A record no
// directive matches does not pass: "zarn_bootstrap_lib::paths=debug" alone logs only that
// module, "info,zarn_bootstrap_lib::paths=debug" adds it to the default.
//
// Level names, in any letter case: error, warn, info, debug, trace, and off (nothing passes).
// White space around directives and around the '=' is ignored, as are empty directives.
// Any other directive makes the whole text invalid, and the log then uses "info".

#include "log/log.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::log {

class Filter {
public:
    // The filter "info".
    Filter();

    // Nothing when any directive is invalid or the text holds no directive at all.
    static std::optional<Filter> parse(std::string_view text);

    // The environment value as read at set-up: unset (nullopt), not Unicode (nullopt) or
    // invalid means "info".
    static Filter from_environment(std::optional<std::string> const& value);

    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target; // empty for a bare level
        int most_verbose;   // the Level's index; -1 for off
    };

    // Most specific first, so the first match decides.
    std::vector<Directive> m_directives;
};

} // namespace zarn::log
