/*
 * Carries one install run from its first cancellation policy to its outcome in the run record. An
 * Installation object holds references into the InstallRun and sets the policy, writes the script,
 * asks it for the manifest, runs each stage in order and sends the complete event, giving either
 * the install root or the error. Each failing step has already sent its failed event before the
 * error returns. run_install then always clears the policy, tells the window cancelling is off,
 * and under the run-record lock releases the home folder lock and writes the outcome, but only
 * into a record that still belongs to this run.
 */
#include "bootstrap/install_run.h"

#include "app/app_state.h"
#include "bootstrap/events.h"
#include "bootstrap/stage_protocol.h"
#include "install_script/materialize.h"
#include "log/format.h"
#include "log/log.h"
#include "paths/home.h"
#include "paths/self_copy.h"
#include "platform/path_text.h"
#include "powershell/runner.h"

#include <chrono>
#include <exception>
#include <vector>

namespace zarn::bootstrap {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view bootstrap_target = "zarn_bootstrap_lib::bootstrap";
// The label under which the manifest call's output reaches the window's log events.
constexpr std::string_view manifest_label = "__manifest__";

// The stage that swaps the runtime in: cancelling it half-way could leave no usable runtime,
// so the run refuses cancel requests while it runs.
constexpr std::string_view non_cancellable_stage = "windows-bundle-install";
constexpr std::string_view install_refusal_reason =
    "正在校验并原子替换运行环境，为避免安装损坏，此步骤暂不可取消";

constexpr std::string_view run_cancelled_text = "bootstrap cancelled by user";
constexpr std::string_view stage_cancelled_text = "cancelled by user";
constexpr std::string_view desktop_skipped_text = "skipped by include_desktop=false";

// Folds only A–Z, so "Desktop" equals "desktop" while non-ASCII bytes must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Uses the steady clock so wall-clock changes cannot distort stage durations; the value is
// truncated to whole milliseconds.
std::uint64_t milliseconds_since(std::chrono::steady_clock::time_point start)
{
    auto const elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// One install run from its first policy to its "complete" event; the end of the run (policy
// cleared, record written) is run_install's.
class Installation {
public:
    // The manifest URL is fixed once per run, and m_zarn_home stays empty unless the page gave a
    // home, so the script is then left to find its own.
    explicit Installation(InstallRun& run)
        : m_run(run), m_window(*run.window), m_cancel(*run.cancel),
          m_manifest_url(run.args.runtime_manifest_url ? *run.args.runtime_manifest_url
                                                       : pinned_runtime_manifest_url())
    {
        if (run.args.zarn_home)
            m_zarn_home = platform::path_from_text(*run.args.zarn_home);
    }

    // The install root on success; otherwise the run's error, whose message is the text
    // that becomes last_error (the "failed" event, where one is due, is already sent).
    boost::asio::awaitable<Result<std::string>> install()
    {
        log_start();

        // A false result here means a cancel was already accepted, so the run ends before any
        // script is written or started.
        if (!set_cancellation_policy(m_window, m_cancel, CancellationPolicy::allow()))
            co_return fail(std::nullopt, std::string(run_cancelled_text));

        fs::path const script = install_script::script_cache_path(ScriptKind::Ps1);
        if (auto written = m_run.seams.materialize_script(ScriptKind::Ps1, script); !written)
            co_return fail(std::nullopt, "resolve install script failed: " + written.error().alternate());
        host_log_line(m_window, "[bootstrap] using bundled " + std::string(script_display_name(ScriptKind::Ps1)) +
                                    " at " + platform::path_text(script));
        host_log_line(m_window, "[bootstrap] script " + platform::path_text(script) + " via bundled");

        // read_manifest has already sent the failed event, so its error is passed on unchanged.
        auto manifest = co_await read_manifest(script);
        if (!manifest)
            co_return manifest.error();

        // Stages run in manifest order; the first failure ends the run and later stages never
        // start.
        for (StageInfo const& stage : manifest.value().stages) {
            auto ran = co_await run_stage(script, stage);
            if (!ran)
                co_return ran.error();
        }

        // Taken from the arguments like the lock's folder, so without zarn_home the home is
        // resolved again here.
        auto const install_root = platform::path_text(run_home_folder(m_run.args) / "zarn-agent");
        // Runs before the complete event, and a failed copy only warns, so it never stops
        // completion.
        copy_installer();
        nlohmann::ordered_json marker = nlohmann::ordered_json::object();
        marker["runtimeManifestUrl"] = m_manifest_url;
        emit_bootstrap_event(m_window, CompleteEvent {install_root, std::move(marker)});
        co_return install_root;
    }

    // Sends the "failed" event and gives the error that ends the run.
    Error fail(std::optional<std::string> stage, std::string text)
    {
        emit_bootstrap_event(m_window, FailedEvent {std::move(stage), text});
        return Error(std::move(text));
    }

private:
    void log_start()
    {
        std::string pin = "Pin { runtime_manifest_url: ";
        log::append_quoted(pin, m_manifest_url);
        pin += " }";
        log::write(log::Level::Info, bootstrap_target, "bootstrap starting",
                   {{"pin", log::Raw {pin}},
                    {"kind", log::Raw {script_kind_name(ScriptKind::Ps1)}},
                    {"include_desktop", m_run.args.include_desktop}});
    }

    // Only a cancellable call receives the cancellation signal; without it a cancel cannot kill
    // the process.
    boost::asio::awaitable<Result<powershell::ScriptOutput>> run_script(fs::path const& script,
                                                                         std::vector<std::string> args,
                                                                         std::string label, bool cancellable)
    {
        powershell::ScriptInvocation invocation;
        invocation.script = script;
        invocation.args = std::move(args);
        invocation.zarn_home = m_zarn_home;
        invocation.label = std::move(label);
        if (cancellable)
            invocation.cancel = m_cancel.signal();
        invocation.window = &m_window;
        invocation.powershell = m_run.seams.powershell;
        co_return co_await powershell::run_install_script(std::move(invocation));
    }

    std::vector<std::string> manifest_args() const
    {
        // For example, with desktop included: -Manifest -RuntimeManifestUrl <url> -IncludeDesktop.
        std::vector<std::string> args = {"-Manifest", "-RuntimeManifestUrl", m_manifest_url};
        if (m_run.args.include_desktop)
            args.emplace_back("-IncludeDesktop");
        return args;
    }

    std::vector<std::string> stage_args(std::string const& stage) const
    {
        std::vector<std::string> args = {"-Stage", stage, "-NonInteractive", "-Json", "-RuntimeManifestUrl",
                                         m_manifest_url};
        if (m_run.args.include_desktop)
            args.emplace_back("-IncludeDesktop");
        return args;
    }

    boost::asio::awaitable<Result<Manifest>> read_manifest(fs::path const& script)
    {
        // The manifest call is always cancellable.
        auto ran = co_await run_script(script, manifest_args(), std::string(manifest_label), true);
        if (!ran)
            co_return fail(std::nullopt, ran.error().alternate());
        auto const& output = ran.value();
        // Checked before the exit code, so a killed process is reported as cancelled rather than
        // as a failed manifest.
        if (output.cancelled)
            co_return fail(std::nullopt, std::string(run_cancelled_text));
        if (output.exit_code != 0)
            co_return fail(std::nullopt, manifest_failed_text(output.exit_code, output.stderr_text));
        auto manifest = find_manifest(output.stdout_text);
        if (!manifest)
            co_return fail(std::nullopt, no_manifest_text(output.stdout_text));
        // Anything but the offline stage set is refused here, before the window learns of the
        // stages.
        if (auto accepted = check_offline_manifest(*manifest); !accepted)
            co_return fail(std::nullopt, accepted.error().alternate());
        emit_bootstrap_event(m_window, ManifestEvent {manifest->stages, manifest->protocol_version});
        co_return std::move(*manifest);
    }

    boost::asio::awaitable<Result<void>> run_stage(fs::path const& script, StageInfo const& stage)
    {
        std::string const& name = stage.name;
        // Only a manifest with a desktop stage gets here; the offline set has none.
        if (!m_run.args.include_desktop && equals_ignoring_ascii_case(name, "desktop")) {
            emit_bootstrap_event(m_window, StageEvent {name, StageState::Skipped, 0, std::nullopt,
                                                       std::string(desktop_skipped_text)});
            co_return Result<void>();
        }

        // A cancel accepted between stages ends the run before the next process starts.
        if (m_cancel.requested())
            co_return fail(name, std::string(run_cancelled_text));
        // Only windows-bundle-install refuses cancelling; every other stage allows it.
        bool const cancellable = name != non_cancellable_stage;
        auto const policy = cancellable ? CancellationPolicy::allow()
                                        : CancellationPolicy::refuse(std::string(install_refusal_reason));
        if (!set_cancellation_policy(m_window, m_cancel, policy))
            co_return fail(name, std::string(run_cancelled_text));

        auto const start = std::chrono::steady_clock::now();
        emit_bootstrap_event(m_window, StageEvent {name, StageState::Running, std::nullopt, std::nullopt, std::nullopt});

        auto ran = co_await run_script(script, stage_args(name), name, cancellable);
        // The process could not be run or read, so the stage fails with the runner's own error
        // text.
        if (!ran) {
            std::string const error = ran.error().alternate();
            emit_bootstrap_event(m_window,
                                 StageEvent {name, StageState::Failed, milliseconds_since(start), std::nullopt, error});
            co_return fail(name, error);
        }
        std::uint64_t const duration = milliseconds_since(start);
        auto const& output = ran.value();

        if (!cancellable && !set_cancellation_policy(m_window, m_cancel, CancellationPolicy::allow())) {
            // Cancelling is refused for the whole of this stage, so no request can have been
            // accepted since the check before it; should one be found all the same, the window
            // still learns that the run ended.
            std::string const error(operation_cancelled_text);
            emit_bootstrap_event(m_window, StageEvent {name, StageState::Failed, duration, std::nullopt, error});
            co_return fail(name, error);
        }

        // Cancelled stages are reported as "cancelled by user" in both events, but the error
        // returned reads "bootstrap cancelled by user", which is why fail is not used here.
        if (output.cancelled || (cancellable && m_cancel.requested())) {
            std::string const error(stage_cancelled_text);
            emit_bootstrap_event(m_window, StageEvent {name, StageState::Failed, duration, std::nullopt, error});
            emit_bootstrap_event(m_window, FailedEvent {name, error});
            co_return Error(std::string(run_cancelled_text));
        }

        // Once there is a frame the exit status no longer matters, and its stage name is not
        // compared with the stage that was called.
        auto frame = find_result_frame(output.stdout_text);
        if (!frame) {
            std::string const error = no_frame_text(name, output.exit_code);
            emit_bootstrap_event(m_window, StageEvent {name, StageState::Failed, duration, std::nullopt, error});
            co_return fail(name, error);
        }
        // A successful frame can still mark the stage skipped; the frame itself goes with the
        // event.
        if (frame->ok) {
            StageState const state = frame->skipped ? StageState::Skipped : StageState::Succeeded;
            emit_bootstrap_event(m_window, StageEvent {name, state, duration, std::move(*frame), std::nullopt});
            co_return Result<void>();
        }
        // Without a reason in the frame the error falls back to the exit status, as in "exit code
        // " followed by its text.
        std::string const error = frame->reason ? *frame->reason : "exit code " + exit_status_text(output.exit_code);
        emit_bootstrap_event(m_window, StageEvent {name, StageState::Failed, duration, std::move(*frame), error});
        co_return fail(name, error);
    }

    // The installer copy is the installed product's updater, but an install without it still
    // works: its failure is a warning.
    void copy_installer()
    {
        auto copied = m_run.seams.self_copy();
        if (copied)
            return;
        log::write(log::Level::Warn, bootstrap_target, "failed to copy installer into ZARN_HOME (non-fatal)",
                   {{"err", copied.error()}});
        host_log_line(m_window, "[bootstrap] warning: could not stage updater binary: " + copied.error().alternate());
    }

    InstallRun& m_run;
    shell::WindowShell& m_window;
    CancellationState& m_cancel;
    std::string const m_manifest_url;
    std::optional<fs::path> m_zarn_home;
};

} // namespace

std::string pinned_runtime_manifest_url()
{
    // The host comes from the ZARN_RUNTIME_HOST build macro.
    return std::string("https://") + ZARN_RUNTIME_HOST + "/runtime/releases/1.0.6/manifest.json";
}

fs::path run_home_folder(StartBootstrapArgs const& args)
{
    return args.zarn_home ? platform::path_from_text(*args.zarn_home) : paths::zarn_home();
}

InstallRunSeams InstallRunSeams::production()
{
    // powershell is left empty, so every call locates PowerShell afresh.
    InstallRunSeams seams;
    seams.materialize_script = install_script::materialize_script;
    seams.self_copy = [] { return paths::self_copy(); };
    return seams;
}

// Taking run by value keeps it in this coroutine frame, which outlives every reference
// Installation holds into it.
boost::asio::awaitable<void> run_install(InstallRun run)
{
    Installation installation(run);
    std::optional<Result<std::string>> outcome;
    // Only std::exception is caught; the failed event is then sent through fail like any other
    // failure.
    try {
        outcome.emplace(co_await installation.install());
    } catch (std::exception const& e) {
        // Nothing inside is meant to throw; should something all the same, the run still
        // ends as a failure the window and the record know about, instead of running forever.
        outcome.emplace(installation.fail(std::nullopt, std::string("install run failed: ") + e.what()));
    }

    // The end of the run, on every path.
    clear_cancellation_policy(*run.cancel);
    emit_bootstrap_event(*run.window, CancellationEvent {false, std::nullopt});

    // The home lock is released while the record lock is held, so a start that then takes the
    // record lock finds both the record ended and the folder free.
    auto slot = co_await run.state->run_record.lock();
    run.home_lock.reset();
    auto& record = slot.record();
    // Only this run's own record: a record of another run is never this run's to finish.
    if (record && record->cancel == run.cancel) {
        record->running = false;
        if (outcome->ok()) {
            record->completed = true;
            record->install_root = outcome->value();
            record->last_error.reset();
        } else {
            record->completed = false;
            record->install_root.reset();
            // The error's message is stored, not its alternate text.
            record->last_error = outcome->error().message();
        }
    }
}

} // namespace zarn::bootstrap
