/*
 * Reads an environment variable as text, treating an unset value and a value that is not valid
 * UTF-8 alike as absent.
 */
#include "platform/environment.h"

#include "util/utf8.h"

#include <cstdlib>

namespace zarn::platform {

std::optional<std::string> env_text(char const* name)
{
    char const* value = std::getenv(name);
    if (value == nullptr || !utf8::is_valid(value))
        return std::nullopt;
    return std::string(value);
}

} // namespace zarn::platform
