#include "platform/open_path.h"

#include "platform/path_text.h"

#include <system_error>

namespace zarn::platform {

Result<void> open_path(std::filesystem::path const& path)
{
    auto const context = "opening " + path_text(path);
    std::error_code ec;
    // An absolute path never starts with "-" or looks like "scheme:", so the handler can only
    // take it for a file.
    auto const absolute = std::filesystem::absolute(path, ec);
    if (ec)
        return Error(ec.message()).context(context);
    bool const exists = std::filesystem::exists(absolute, ec);
    if (ec)
        return Error(ec.message()).context(context);
    if (!exists)
        return Error(std::make_error_code(std::errc::no_such_file_or_directory).message()).context(context);
    if (auto opened = open_existing_path(absolute); !opened)
        return opened.error().context(context);
    return {};
}

} // namespace zarn::platform
