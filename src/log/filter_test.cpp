#include "log/filter.h"

#include <gtest/gtest.h>

namespace zarn::log {
namespace {

constexpr std::string_view kLib = "zarn_bootstrap_lib";
constexpr std::string_view kPaths = "zarn_bootstrap_lib::paths";
constexpr std::string_view kShell = "zarn_bootstrap_lib::powershell";

TEST(LogFilter, DecidesByTheMostSpecificMatchingDirective)
{
    struct Case {
        std::optional<std::string> variable;
        Level level;
        std::string_view target;
        bool passes;
    };
    Case const cases[] = {
        // Unset: "info" for every target.
        {std::nullopt, Level::Info, kLib, true},
        {std::nullopt, Level::Warn, "bootstrap.log", true},
        {std::nullopt, Level::Debug, kLib, false},
        {std::nullopt, Level::Trace, kPaths, false},
        // Bare levels, any letter case, white space and empty directives ignored.
        {"debug", Level::Debug, kPaths, true},
        {"debug", Level::Trace, kPaths, false},
        {"  TRACE , ", Level::Trace, kLib, true},
        {"error", Level::Warn, kLib, false},
        {"off", Level::Error, kLib, false},
        // A target directive covers its module and everything below it in the module path...
        {"warn,zarn_bootstrap_lib=debug", Level::Debug, kPaths, true},
        {"warn,zarn_bootstrap_lib=debug", Level::Debug, kLib, true},
        // ...but not a longer name that merely starts with the same letters.
        {"warn,zarn_bootstrap_lib=debug", Level::Info, "zarn_bootstrap_library", false},
        {"warn,zarn=trace", Level::Info, kLib, false},
        // The longest matching target wins, in either order of writing.
        {"zarn_bootstrap_lib::paths=trace,zarn_bootstrap_lib=error", Level::Trace, kPaths, true},
        {"zarn_bootstrap_lib::paths=trace,zarn_bootstrap_lib=error", Level::Warn, kShell, false},
        {"info,zarn_bootstrap_lib::powershell=off", Level::Error, kShell, false},
        {"info,zarn_bootstrap_lib::powershell=off", Level::Info, kPaths, true},
        // Of two directives for the same target the later one counts.
        {"zarn_bootstrap_lib=trace,zarn_bootstrap_lib=warn", Level::Info, kLib, false},
        // A target no directive matches is not logged.
        {"zarn_bootstrap_lib::paths=debug", Level::Error, kLib, false},
        {"bootstrap.log = debug", Level::Debug, "bootstrap.log", true},
        // Any invalid directive: the whole variable is ignored and "info" applies.
        {"trace,zarn_bootstrap_lib=loud", Level::Trace, kLib, false},
        {"trace,zarn_bootstrap_lib=loud", Level::Info, kLib, true},
        {"debug,verbose", Level::Debug, kLib, false},
        {"=debug", Level::Debug, kLib, false},
        {"zarn_bootstrap_lib", Level::Debug, kLib, false},
        {"zarn_bootstrap_lib=debug=trace", Level::Debug, kLib, false},
        {"warning", Level::Info, kLib, true},
        // No directive at all counts as unset.
        {"", Level::Info, kLib, true},
        {" , ", Level::Debug, kLib, false},
    };
    for (auto const& c : cases) {
        Filter const filter = Filter::from_environment(c.variable);
        EXPECT_EQ(filter.enabled(c.level, c.target), c.passes)
            << "ZARN_BOOTSTRAP_LOG=" << c.variable.value_or("<unset>") << " level " << static_cast<int>(c.level)
            << " target " << c.target;
    }
}

} // namespace
} // namespace zarn::log
