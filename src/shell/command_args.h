#pragma once

// Reading a command's named arguments, with the shell's one refusal text for an argument that
// is missing or of the wrong JSON type. A handler reads its arguments first and answers with
// this error before it does anything else, so a command called with bad arguments has no
// effect at all. The text names the command and the argument (with a dotted path for a member
// of an object argument) and says what was expected:
//
//   invalid arguments for command start_bootstrap: missing argument "args"
//   invalid arguments for command start_bootstrap: "args.include_desktop" must be a boolean, got string

#include "util/error.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace zarn::shell {

// "invalid arguments for command <command>: <detail>"
Error argument_error(std::string_view command, std::string_view detail);

// "... missing argument \"<name>\""
Error missing_argument(std::string_view command, std::string_view name);

// "... \"<name>\" must be <expected>, got <JSON type of value>"
Error mistyped_argument(std::string_view command, std::string_view name, std::string_view expected,
                        nlohmann::ordered_json const& value);

// The named argument, which must be present and a string.
Result<std::string> string_argument(nlohmann::ordered_json const& args, std::string_view command, std::string_view name);

} // namespace zarn::shell
