#pragma once

// gunzip() inflates one gzip member (RFC 1952) held in memory, as the shell does for a client
// that does not accept the compressed page it carries. The header's optional fields are
// skipped, the trailer's CRC-32 and length are checked, and anything after the member is
// refused, so a damaged member is an error, never silently short text.

#include "util/error.h"

#include <span>
#include <string>

namespace zarn {

Result<std::string> gunzip(std::span<unsigned char const> member);

} // namespace zarn
