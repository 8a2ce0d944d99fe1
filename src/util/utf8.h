#pragma once

// UTF-8 helpers for text that crosses into the log file and the page, both of which must be
// valid UTF-8 whatever bytes the operating system handed us (environment values, POSIX file
// names). Invalid sequences become U+FFFD, the replacement character, one per maximal
// invalid subpart (the usual "substitution of maximal subparts" practice).

#include <string>
#include <string_view>

namespace zarn::utf8 {

bool is_valid(std::string_view bytes);

// The bytes with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// Whether the text is empty or holds only white space (the Unicode White_Space set). Used
// on valid UTF-8; an invalid byte counts as not blank.
bool is_blank(std::string_view text);

} // namespace zarn::utf8
