/*
 * Writes the carried install script to a file only when the file does not already hold it byte for
 * byte. materialize_script gets the edition's text through carried_text, creates the parent
 * folders and compares the file with holds_exactly. When they differ it writes a sibling temporary
 * file with write_file, removes the file in the target's place and renames the temporary file over
 * it. Each failure goes through step_error, which puts the step and the path in the message and
 * keeps the system's error text as the single cause.
 */
#include "install_script/materialize.h"

#include "install_script/carried_script.h"
#include "paths/home.h"
#include "platform/path_text.h"

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

namespace zarn::install_script {

namespace {

namespace fs = std::filesystem;

Error os_error(std::error_code const& code) { return Error(code.message()); }

// The system's message becomes the cause and step plus path becomes the message, which gives text
// such as "writing <tmp>: Permission denied".
Error step_error(std::string_view step, fs::path const& path, std::error_code const& code)
{
    return os_error(code).context(std::string(step) + platform::path_text(path));
}

// Whether the file at path holds exactly text. Anything that keeps the file from being read
// (no file, no access, a folder in its place) counts as "no".
bool holds_exactly(fs::path const& path, std::string_view text)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return false;
    auto size = fs::file_size(path, ec);
    if (ec || size != text.size())
        return false;
    // Binary mode keeps line-end translation from making an identical file compare unequal.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string content(text.size(), '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    if (static_cast<std::size_t>(in.gcount()) != content.size())
        return false;
    // A file that grew since its size was read is not the carried text either.
    if (in.peek() != std::char_traits<char>::eof())
        return false;
    return content == text;
}

// Streams do not promise to set errno, so a zero errno falls back to the given code.
std::error_code last_errno_or(std::errc fallback)
{
    int code = errno;
    return code != 0 ? std::error_code(code, std::generic_category()) : std::make_error_code(fallback);
}

Result<void> write_file(fs::path const& path, std::string_view text)
{
    // Cleared before each stream call so a stale errno from earlier work is not reported as this
    // failure.
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return step_error("writing ", path, last_errno_or(std::errc::io_error));
    errno = 0;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing before the check makes a failed flush of buffered bytes show up in fail().
    out.close();
    if (out.fail())
        return step_error("writing ", path, last_errno_or(std::errc::io_error));
    return {};
}

} // namespace

std::optional<std::string_view> carried_text(ScriptKind kind)
{
    if (kind == ScriptKind::Ps1)
        return carried_ps1_text();
    return std::nullopt;
}

fs::path script_cache_path(ScriptKind kind) { return paths::script_path(kind); }

Result<void> materialize_script(ScriptKind kind, fs::path const& path)
{
    auto text = carried_text(kind);
    if (!text) {
        return Error("the " + std::string(script_display_name(kind)) + " edition is not carried by this host");
    }

    std::error_code ec;
    if (fs::path parent = path.parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec)
            return step_error("creating ", parent, ec);
    }

    if (holds_exactly(path, *text))
        return {};

    fs::path temporary = path;
    // The temporary file sits in the same folder: install-bundled-v1.ps1 becomes
    // install-bundled-v1.tmp. A leftover of that name is truncated by write_file.
    temporary.replace_extension("tmp");
    if (auto written = write_file(temporary, *text); !written)
        return written;

    // Only a file is deleted: a folder in the script's place is refused rather than removed.
    auto status = fs::symlink_status(path, ec);
    // symlink_status looks at the entry itself, so a symbolic link in the script's place is
    // removed rather than followed. When the status cannot be read, removal is skipped and the
    // rename reports any problem.
    if (!ec && fs::exists(status)) {
        if (fs::is_directory(status))
            return step_error("replacing ", path, std::make_error_code(std::errc::is_a_directory));
        if (!fs::remove(path, ec) && ec)
            return step_error("replacing ", path, ec);
    }

    fs::rename(temporary, path, ec);
    if (ec)
        return step_error("installing bundled script at ", path, ec);
    return {};
}

} // namespace zarn::install_script
