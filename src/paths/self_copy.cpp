/*
 * Places a copy of a given executable at a destination path without ever leaving the destination
 * half written. The bytes go to a sibling file with the extension zarn-new, and only a rename
 * moves them into place. An existing destination is first renamed to zarn-old and put back if the
 * final rename fails. The anonymous helpers either turn filesystem failures into an Error with
 * context or ignore them. self_copy resolves the running executable and installer_copy() and
 * passes both to copy_installer.
 */
#include "paths/self_copy.h"

#include "log/log.h"
#include "paths/home.h"
#include "platform/current_executable.h"
#include "platform/path_text.h"

#include <system_error>

namespace zarn::paths {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "zarn_bootstrap_lib::paths";

// The operating system's message comes first and the action is added as context, giving text such
// as "copying "a" to "b": No such file or directory".
Error file_error(std::error_code const& ec, std::string const& what) { return Error(ec.message()).context(what); }

std::string quoted(fs::path const& path) { return "\"" + platform::path_text(path) + "\""; }

// Canonical forms when both exist on disk, else the paths as given; equal by components.
bool same_file(fs::path const& a, fs::path const& b)
{
    std::error_code ec_a, ec_b;
    fs::path const canonical_a = fs::canonical(a, ec_a);
    fs::path const canonical_b = fs::canonical(b, ec_b);
    // canonical fails for a path that does not exist, so a destination not yet created falls back
    // to comparing spellings, which differ, and the copy goes ahead.
    if (!ec_a && !ec_b)
        return canonical_a == canonical_b;
    return a == b;
}

void remove_quietly(fs::path const& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

void rename_quietly(fs::path const& from, fs::path const& to)
{
    std::error_code ignored;
    fs::rename(from, to, ignored);
}

bool present(fs::path const& path)
{
    std::error_code ignored;
    return fs::exists(path, ignored);
}

} // namespace

Result<void> copy_installer(fs::path const& source, fs::path const& destination)
{
    // A source spelled home/./zarn-setup.exe, or reached through a symlinked folder, canonicalises
    // to the destination, so the file is not copied onto itself.
    if (same_file(source, destination)) {
        log::write(log::Level::Info, kTarget, "installer already at destination; skipping self-copy",
                   {{"dest", destination}});
        return {};
    }

    fs::path temporary = destination;
    // replace_extension supplies the dot, so zarn-setup.exe gives zarn-setup.zarn-new and
    // zarn-setup.zarn-old.
    temporary.replace_extension("zarn-new");
    fs::path previous = destination;
    previous.replace_extension("zarn-old");

    std::error_code ec;
    // An existing folder is no error; only a failure to create it stops here.
    fs::create_directories(destination.parent_path(), ec);
    if (ec)
        return file_error(ec, "creating " + quoted(destination.parent_path()));

    remove_quietly(temporary); // a leftover of an earlier failed attempt

    // An earlier swap stopped between its two renames: put the old copy back first.
    if (!present(destination) && present(previous)) {
        // If this rename fails, nothing else is touched and the old copy stays under zarn-old for
        // a later attempt.
        fs::rename(previous, destination, ec);
        if (ec)
            return file_error(ec, "restoring " + quoted(previous) + " to " + quoted(destination));
    }

    // On failure the destination and any zarn-old are still as they were.
    fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return file_error(ec, "copying " + quoted(source) + " to " + quoted(temporary));

    if (present(destination)) {
        remove_quietly(previous);
        fs::rename(destination, previous, ec);
        if (ec)
            return file_error(ec, "moving " + quoted(destination) + " aside to " + quoted(previous));
        // Between the two renames the destination is absent; a crash here leaves zarn-old, which
        // the restore step above puts back on the next call.
        fs::rename(temporary, destination, ec);
        if (ec) {
            Error failure = file_error(ec, "moving " + quoted(temporary) + " to " + quoted(destination));
            // Best effort: the error returned is the failed move, not this rollback.
            rename_quietly(previous, destination);
            remove_quietly(temporary);
            return failure;
        }
        // After a successful swap only the new copy remains.
        remove_quietly(previous);
    } else {
        fs::rename(temporary, destination, ec);
        if (ec) {
            Error failure = file_error(ec, "moving " + quoted(temporary) + " to " + quoted(destination));
            remove_quietly(temporary);
            return failure;
        }
    }

    log::write(log::Level::Info, kTarget, "copied installer to ZARN_HOME", {{"src", source}, {"dest", destination}});
    return {};
}

Result<void> self_copy()
{
    // The error from current_executable is returned unchanged, with no context added.
    auto source = platform::current_executable();
    if (!source)
        return source.error();
    return copy_installer(source.value(), installer_copy());
}

} // namespace zarn::paths
