/*
 * Registers the three window commands of an install run and shares one run record between them.
 * start_bootstrap checks its arguments, then, holding the run record lock, refuses a second run,
 * claims the home folder lock, and writes a running record with a fresh cancellation state. It
 * then spawns the install run on its own executor and answers null at once, without waiting for
 * the run. cancel_bootstrap and get_bootstrap_status only read that record under the same lock.
 */
#include "bootstrap/install_commands.h"

#include "bootstrap/home_lock.h"
#include "log/log.h"
#include "shell/command_args.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

namespace zarn::bootstrap {

namespace {

// The command name that argument errors report.
constexpr std::string_view start_command = "start_bootstrap";

// A string member that may also be null or absent.
Result<std::optional<std::string>> optional_text_member(nlohmann::ordered_json const& args, std::string_view name)
{
    auto const found = args.find(name);
    if (found == args.end() || found->is_null())
        return std::optional<std::string>();
    if (!found->is_string())
        return shell::mistyped_argument(start_command, "args." + std::string(name), "a string or null", *found);
    return std::optional<std::string>(found->get<std::string>());
}

nlohmann::ordered_json optional_json(std::optional<std::string> const& text)
{
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// The handlers are plain functions that hand their captures to these coroutines by value:
// a coroutine lambda would refer to its captures through the lambda object, which the shell
// need not keep alive until the command has answered.
boost::asio::awaitable<shell::CommandReply> start_command_body(std::shared_ptr<app::AppState> state,
                                                               shell::WindowShell& window, nlohmann::ordered_json args)
{
    auto read = read_start_bootstrap_args(args);
    if (!read)
        co_return read.error();
    co_return co_await start_bootstrap(std::move(state), window, std::move(read).value());
}

boost::asio::awaitable<shell::CommandReply> cancel_command_body(std::shared_ptr<app::AppState> state)
{
    co_return nlohmann::ordered_json(co_await cancel_bootstrap(*state));
}

boost::asio::awaitable<shell::CommandReply> status_command_body(std::shared_ptr<app::AppState> state)
{
    co_return co_await get_bootstrap_status(*state);
}

} // namespace

// Accepts {"args": {...}} with every member optional. include_desktop keeps its default when
// absent, but unlike the text members a null there is an error, e.g.
// {"args":{"include_desktop":null}}.
Result<StartBootstrapArgs> read_start_bootstrap_args(nlohmann::ordered_json const& command_args)
{
    // A non-object command value is reported as a missing args member.
    auto const found = command_args.is_object() ? command_args.find("args") : command_args.end();
    if (!command_args.is_object() || found == command_args.end())
        return shell::missing_argument(start_command, "args");
    nlohmann::ordered_json const& args = *found;
    if (!args.is_object())
        return shell::mistyped_argument(start_command, "args", "an object", args);

    StartBootstrapArgs read;
    auto url = optional_text_member(args, "runtime_manifest_url");
    if (!url)
        return url.error();
    read.runtime_manifest_url = std::move(url).value();
    if (auto desktop = args.find("include_desktop"); desktop != args.end()) {
        if (!desktop->is_boolean())
            return shell::mistyped_argument(start_command, "args.include_desktop", "a boolean", *desktop);
        read.include_desktop = desktop->get<bool>();
    }
    auto home = optional_text_member(args, "zarn_home");
    if (!home)
        return home.error();
    read.zarn_home = std::move(home).value();
    return read;
}

boost::asio::awaitable<Result<InstallRun>> prepare_install_run(std::shared_ptr<app::AppState> state,
                                                               shell::WindowShell& window, StartBootstrapArgs args,
                                                               InstallRunSeams seams)
{
    // The slot is held to the end of this function, so the running check, the file lock and the
    // new record form one step and two starts cannot both pass.
    auto slot = co_await state->run_record.lock();
    if (slot.record() && slot.record()->running)
        co_return Error(std::string(already_running_text));

    // Another installer process on the same home folder would sweep this run's transaction
    // directories and it theirs: the folder takes one run at a time, across processes too.
    auto locked = lock_home_folder(run_home_folder(args));
    if (!locked)
        co_return locked.error();
    // A lock held by another process gives the same refusal text as a run in this process.
    if (!locked.value())
        co_return Error(std::string(already_running_text));

    auto cancel = std::make_shared<CancellationState>();
    // The record is replaced only after both locks succeed; a refused start leaves the previous
    // run's completed, install_root and last_error readable.
    slot.record() = RunRecord {true, false, std::nullopt, std::nullopt, cancel};

    InstallRun run;
    run.args = std::move(args);
    run.window = &window;
    run.state = std::move(state);
    run.cancel = std::move(cancel);
    // The file lock moves into the run and is held as long as the run keeps it.
    run.home_lock = std::move(*locked.value());
    run.seams = std::move(seams);
    co_return run;
}

boost::asio::awaitable<shell::CommandReply> start_bootstrap(std::shared_ptr<app::AppState> state,
                                                            shell::WindowShell& window, StartBootstrapArgs args,
                                                            InstallRunSeams seams)
{
    auto prepared = co_await prepare_install_run(std::move(state), window, std::move(args), std::move(seams));
    if (!prepared)
        co_return prepared.error();
    auto executor = co_await boost::asio::this_coro::executor;
    // The run is detached; the completion handler only records an exception that escaped it, since
    // no caller is left to receive it.
    boost::asio::co_spawn(executor, run_install(std::move(prepared).value()), [](std::exception_ptr failure) {
        if (!failure)
            return;
        try {
            std::rethrow_exception(failure);
        } catch (std::exception const& e) {
            log::write(log::Level::Error, "zarn_bootstrap_lib::bootstrap", "install run task failed",
                       {{"e", Error(e.what())}});
        } catch (...) {
            log::write(log::Level::Error, "zarn_bootstrap_lib::bootstrap", "install run task failed");
        }
    });
    // A null reply means the run started, not that it finished.
    co_return nlohmann::ordered_json(nullptr);
}

boost::asio::awaitable<bool> cancel_bootstrap(app::AppState& state)
{
    auto slot = co_await state.run_record.lock();
    auto const& record = slot.record();
    // Gives false when there is no record, the run is not running, or it has no cancellation
    // state.
    if (!record || !record->running || !record->cancel)
        co_return false;
    // The cancellation lock is taken inside, while the record lock is still held.
    co_return record->cancel->request();
}

boost::asio::awaitable<nlohmann::ordered_json> get_bootstrap_status(app::AppState& state)
{
    auto slot = co_await state.run_record.lock();
    nlohmann::ordered_json status = nlohmann::ordered_json::object();
    auto const& record = slot.record();
    // With no record every field reads false or null.
    status["running"] = record ? record->running : false;
    status["completed"] = record ? record->completed : false;
    status["install_root"] = record ? optional_json(record->install_root) : nlohmann::ordered_json(nullptr);
    status["last_error"] = record ? optional_json(record->last_error) : nlohmann::ordered_json(nullptr);
    co_return status;
}

// Each handler holds its own copy of the shared state pointer.
void register_install_commands(shell::WindowShell& shell, std::shared_ptr<app::AppState> state)
{
    // The shell owns its handlers, so it outlives the reference to it.
    shell.register_async_command("start_bootstrap", [state, &shell](nlohmann::ordered_json args) {
        return start_command_body(state, shell, std::move(args));
    });
    shell.register_async_command("cancel_bootstrap", [state](nlohmann::ordered_json) { return cancel_command_body(state); });
    shell.register_async_command("get_bootstrap_status",
                                 [state](nlohmann::ordered_json) { return status_command_body(state); });
}

} // namespace zarn::bootstrap
