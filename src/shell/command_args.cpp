/*
 * Builds the shell's argument-refusal messages from one common prefix and reads a required string
 * argument. string_argument tells a missing argument apart from one with the wrong JSON type.
 */
#include "shell/command_args.h"

namespace zarn::shell {

Error argument_error(std::string_view command, std::string_view detail)
{
    return Error("invalid arguments for command " + std::string(command) + ": " + std::string(detail));
}

Error missing_argument(std::string_view command, std::string_view name)
{
    return argument_error(command, "missing argument \"" + std::string(name) + "\"");
}

Error mistyped_argument(std::string_view command, std::string_view name, std::string_view expected,
                        nlohmann::ordered_json const& value)
{
    return argument_error(command, "\"" + std::string(name) + "\" must be " + std::string(expected) + ", got " +
                                       value.type_name());
}

Result<std::string> string_argument(nlohmann::ordered_json const& args, std::string_view command, std::string_view name)
{
    // A non-object args, such as null or an array, reports the argument as missing. For example,
    // args null with name "path" gives: missing argument "path".
    auto const found = args.is_object() ? args.find(name) : args.end();
    if (!args.is_object() || found == args.end())
        return missing_argument(command, name);
    if (!found->is_string())
        return mistyped_argument(command, name, "a string", *found);
    return found->get<std::string>();
}

} // namespace zarn::shell
