#include "shell/carried_files.h"

namespace zarn::shell {

CarriedFile const* find_carried_file(std::span<CarriedFile const> files, std::string_view path)
{
    // A page is a handful of files; a scan is all the lookup needs.
    for (auto const& file : files) {
        if (file.path == path)
            return &file;
    }
    return nullptr;
}

} // namespace zarn::shell
