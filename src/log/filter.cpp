/*
 * Parses a comma-separated log filter text into directives and answers whether a level and target
 * pass. parse checks each item, keeps only the last directive for each target and sorts the
 * survivors longest target first, so enabled can stop at the first match. Levels are compared as
 * integers, so parse_level's order must line up with Level's values.
 */
#include "log/filter.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace zarn::log {

namespace {

std::string_view trim(std::string_view text)
{
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The most verbose level a name lets through, -1 for "off", nothing for an unknown name.
std::optional<int> parse_level(std::string_view name)
{
    // The array position is the value stored: error 0 through trace 4. Off's -1 lies below every
    // one of them.
    static constexpr std::array<std::string_view, 5> names = {"error", "warn", "info", "debug", "trace"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (equals_ignoring_case(name, names[i]))
            return static_cast<int>(i);
    }
    if (equals_ignoring_case(name, "off"))
        return -1;
    return std::nullopt;
}

bool target_matches(std::string_view directive, std::string_view target)
{
    if (directive.empty())
        return true; // a bare level
    if (!target.starts_with(directive))
        return false;
    // For example, directive "zarn_bootstrap_lib" against "zarn_bootstrap_library" leaves "rary",
    // which neither is empty nor starts with "::", so there is no match.
    std::string_view const rest = target.substr(directive.size());
    return rest.empty() || rest.starts_with("::");
}

} // namespace

Filter::Filter() : m_directives{{"", static_cast<int>(Level::Info)}} {}

std::optional<Filter> Filter::parse(std::string_view text)
{
    std::vector<Directive> directives;
    while (true) {
        std::size_t const comma = text.find(',');
        // With no comma left, substr(0, npos) takes the rest of the text. Empty items, such as the
        // one between ",,", are skipped.
        std::string_view const item = trim(text.substr(0, comma));
        if (!item.empty()) {
            std::size_t const equals = item.find('=');
            std::string_view target;
            std::string_view level_name = item;
            if (equals != std::string_view::npos) {
                target = trim(item.substr(0, equals));
                level_name = trim(item.substr(equals + 1));
                // An item without '=' is read as a bare level, so "zarn_bootstrap_lib" alone fails
                // as an unknown level name. "a=debug=trace" fails too, because its level name is
                // "debug=trace".
                if (target.empty())
                    return std::nullopt;
            }
            auto const level = parse_level(level_name);
            if (!level)
                return std::nullopt;
            directives.push_back({std::string(target), *level});
        }
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    if (directives.empty())
        return std::nullopt;

    // Later directives override earlier ones of the same target; then most specific first.
    std::vector<Directive> unique;
    // Walking backwards keeps the last directive written for each target: "a=trace,a=warn" keeps
    // only a=warn.
    for (auto it = directives.rbegin(); it != directives.rend(); ++it) {
        bool const seen = std::ranges::any_of(unique, [&](Directive const& d) { return d.target == it->target; });
        if (!seen)
            unique.push_back(std::move(*it));
    }
    // Distinct targets of equal length can never both prefix one record target, so their order
    // changes no answer.
    std::ranges::stable_sort(unique, [](Directive const& a, Directive const& b) {
        return a.target.size() > b.target.size();
    });
    Filter filter;
    filter.m_directives = std::move(unique);
    return filter;
}

Filter Filter::from_environment(std::optional<std::string> const& value)
{
    if (!value)
        return Filter();
    if (auto parsed = parse(*value))
        return std::move(*parsed);
    return Filter();
}

bool Filter::enabled(Level level, std::string_view target) const
{
    for (auto const& directive : m_directives) {
        if (target_matches(directive.target, target))
            return static_cast<int>(level) <= directive.most_verbose;
    }
    // Reached when no directive matches, which can happen when no bare level was given.
    return false;
}

} // namespace zarn::log
