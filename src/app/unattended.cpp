/*
 * Runs one windowless install on a private io_context and turns its outcome into an exit status.
 * The main coroutine prepares the run. On a refusal it prints a note and stops; otherwise it arms
 * interrupt handling, awaits the install, and reads the bootstrap status. cancel_on_interrupt
 * re-arms itself after each signal and spawns one cancel request per signal. The signal_set must
 * be cancelled once the run ends, because a pending wait keeps io.run() from returning.
 */
#include "app/unattended.h"

#include "app/app_state.h"
#include "bootstrap/install_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <exception>
#include <memory>

namespace zarn::app {

namespace {

namespace asio = boost::asio;

// Each interrupt is one cancel request, answered on the error stream.
void cancel_on_interrupt(asio::signal_set& signals, std::shared_ptr<AppState> state, shell::ConsoleShell& console)
{
    // The lambda copies the shared state but holds signals and console by reference. Both live in
    // run_unattended's frame, which lasts until io.run() returns.
    signals.async_wait([&signals, state, &console](boost::system::error_code ec, int) {
        // An error, such as the operation_aborted that interrupts.cancel produces after the run,
        // ends the chain: no new wait is armed, so io.run() can return.
        if (ec)
            return;
        // The cancel runs in its own detached coroutine, so this handler returns at once and
        // re-arms below.
        asio::co_spawn(
            signals.get_executor(),
            [state, &console]() -> asio::awaitable<void> {
                if (co_await bootstrap::cancel_bootstrap(*state)) {
                    console.note("cancelling the install ...");
                } else {
                    // On a refusal, the console's reason, when it has one, is appended after a
                    // colon.
                    auto const reason = console.refusal_reason();
                    console.note("the install cannot be cancelled now" + (reason ? ": " + *reason : std::string()));
                }
            },
            asio::detached);
        // Re-arming after each signal makes every further interrupt another cancel request.
        cancel_on_interrupt(signals, state, console);
    });
}

} // namespace

int run_unattended(UnattendedOptions const& options, std::ostream& out, std::ostream& err,
                   bootstrap::InstallRunSeams seams)
{
#ifdef SIGPIPE
    // Output piped into a reader that quits early (| head) must not end the installer half-way
    // through a run: the write fails and the run goes on.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    asio::io_context io;
    // Shared ownership lets the interrupt handler and the detached cancel coroutines use the state
    // independently of the main coroutine.
    auto state = std::make_shared<AppState>(RunMode::Install, io.get_executor());
    shell::ConsoleShell console(options.format, out, err);
    asio::signal_set interrupts(io, SIGINT, SIGTERM);
    // Starts at 1, so a refused start, an exception or a run that does not report completion all
    // exit with failure.
    int status = 1;

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto prepared = co_await bootstrap::prepare_install_run(state, console, options.args, std::move(seams));
            if (!prepared) {
                console.note("Installation could not start: " + prepared.error().alternate());
                co_return;
            }
            // Interrupts are watched only once preparation has succeeded, so a refused start never
            // sees cancel handling.
            cancel_on_interrupt(interrupts, state, console);
            co_await bootstrap::run_install(std::move(prepared).value());
            auto const outcome = co_await bootstrap::get_bootstrap_status(*state);
            // A status with "completed" true gives 0; false gives 1.
            status = outcome["completed"].get<bool>() ? 0 : 1;
            boost::system::error_code ignored;
            // Cancelling the pending signal wait is what lets io.run() return.
            interrupts.cancel(ignored);
        },
        [&](std::exception_ptr failure) {
            // A null exception_ptr means the coroutine finished normally.
            if (!failure)
                return;
            try {
                std::rethrow_exception(failure);
            } catch (std::exception const& e) {
                console.note(std::string("Installation failed unexpectedly: ") + e.what());
            }
            boost::system::error_code ignored;
            interrupts.cancel(ignored);
        });
    // Blocks the calling thread until the install coroutine and every pending handler have
    // finished.
    io.run();
    return status;
}

} // namespace zarn::app
