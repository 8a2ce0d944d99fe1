/*
 * Builds the replies of the four quick commands and registers them, along with the install and
 * desktop commands, on the shell's command table. Every quick handler ignores its JSON argument.
 * get_mode reads the state's fixed mode through the shared pointer its lambda captures.
 */
#include "app/commands.h"

#include "bootstrap/desktop_launcher.h"
#include "bootstrap/install_commands.h"
#include "paths/home.h"
#include "platform/path_text.h"

namespace zarn::app {

shell::CommandReply get_mode(AppState const& state) { return nlohmann::ordered_json(run_mode_reply(state.mode)); }

shell::CommandReply get_log_path() { return nlohmann::ordered_json(platform::path_text(paths::log_file())); }

shell::CommandReply get_zarn_home() { return nlohmann::ordered_json(platform::path_text(paths::zarn_home())); }

shell::CommandReply open_log_dir(shell::WindowShell& shell)
{
    auto opened = shell.open_path(paths::log_dir());
    // The opener's failure goes to the page as the error reply; success answers JSON null.
    if (!opened)
        return opened.error();
    return nlohmann::ordered_json(nullptr);
}

void register_commands(shell::WindowShell& shell, std::shared_ptr<AppState> state)
{
    // Capturing the shared_ptr by value keeps the state alive for as long as the handler.
    shell.register_command("get_mode", [state](nlohmann::ordered_json const&) { return get_mode(*state); });
    shell.register_command("get_log_path", [](nlohmann::ordered_json const&) { return get_log_path(); });
    shell.register_command("get_zarn_home", [](nlohmann::ordered_json const&) { return get_zarn_home(); });
    // The shell owns its handlers, so it outlives this reference.
    shell.register_command("open_log_dir", [&shell](nlohmann::ordered_json const&) { return open_log_dir(shell); });
    bootstrap::register_install_commands(shell, state);
    bootstrap::register_desktop_command(shell);
    // FIXME: start_update joins the table with the update run.
}

} // namespace zarn::app
