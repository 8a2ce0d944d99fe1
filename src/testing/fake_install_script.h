#pragma once

// FakeInstallScript stands in for PowerShell and the carried install script in tests of the
// install run, so that a run's every path can be walked in milliseconds: a POSIX shell script
// plays "PowerShell" (it drops the fixed options and runs the script file with /bin/sh), and
// the "install script" the run writes into the script cache is a shell script that answers
// -Manifest and -Stage <name> calls with whatever the test told it to. By default it prints
// a progress line and the production manifest, and for every stage a progress line and a
// frame with ok true. Each call appends its arguments and ZARN_HOME to calls.log in the
// fixture's folder.
//
// seams() gives the run's seams: the writer puts the fake script text at the run's script
// path, "PowerShell" is the stand-in, and the self-copy is the test's (success by default).

#include "bootstrap/install_run.h"
#include "testing/fixtures.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zarn::testing {

class FakeInstallScript {
public:
    explicit FakeInstallScript(std::filesystem::path folder) : m_folder(std::move(folder))
    {
        std::filesystem::create_directories(m_folder);
        write_file(powershell(), "#!/bin/sh\n"
                                 "# -NoProfile -ExecutionPolicy Bypass -File <script> <arguments>\n"
                                 "shift 4\n"
                                 "script=$1\n"
                                 "shift\n"
                                 "exec /bin/sh \"$script\" \"$@\"\n");
        std::filesystem::permissions(powershell(), std::filesystem::perms::owner_all);
    }

    std::filesystem::path powershell() const { return m_folder / "fake-pwsh"; }
    std::filesystem::path calls_log() const { return m_folder / "calls.log"; }

    // Shell code for the manifest call.
    std::string manifest = "echo 'reading the stage table'\n"
                           "echo '" +
                           production_manifest() + "'\n";

    // Shell code for a stage call, by stage name ($2 is the name); the rest get default_stage.
    std::map<std::string, std::string> stages;
    std::string default_stage = "echo \"working on $2\"\n"
                                "echo \"{\\\"stage\\\":\\\"$2\\\",\\\"ok\\\":true,\\\"skipped\\\":false,"
                                "\\\"reason\\\":null,\\\"data\\\":null,\\\"duration_ms\\\":1}\"\n";

    std::function<Result<void>()> self_copy = [] { return Result<void>(); };

    static std::string production_manifest()
    {
        return R"({"protocol_version":1,"stages":[)"
               R"({"name":"windows-bundle-download","title":"Downloading verified offline bundle","category":"download","needs_user_input":false},)"
               R"({"name":"windows-bundle-install","title":"Installing verified offline runtime","category":"install","needs_user_input":false},)"
               R"({"name":"path","title":"Adding Zarn to PATH","category":"finalize","needs_user_input":false},)"
               R"({"name":"config-templates","title":"Writing configuration templates","category":"finalize","needs_user_input":false},)"
               R"({"name":"bootstrap-marker","title":"Marking install complete","category":"finalize","needs_user_input":false}]})";
    }

    // The script text as the run will write it.
    std::string text() const
    {
        std::string script = "echo \"$* ZARN_HOME=${ZARN_HOME-unset}\" >> '" + calls_log().string() + "'\n";
        script += "if [ \"$1\" = -Manifest ]; then\n" + manifest + "exit $?\nfi\n";
        script += "case \"$2\" in\n";
        for (auto const& [name, code] : stages)
            script += "'" + name + "')\n" + code + "\n;;\n";
        script += "*)\n" + default_stage + "\n;;\nesac\n";
        return script;
    }

    // Every call's arguments and ZARN_HOME, one line per call.
    std::vector<std::string> calls() const { return read_lines(calls_log()); }

    bootstrap::InstallRunSeams seams() const
    {
        bootstrap::InstallRunSeams seams;
        std::string const script = text();
        seams.materialize_script = [script](ScriptKind, std::filesystem::path const& path) -> Result<void> {
            std::error_code ec;
            std::filesystem::create_directories(path.parent_path(), ec);
            write_file(path, script);
            return {};
        };
        seams.powershell = powershell();
        seams.self_copy = self_copy;
        return seams;
    }

private:
    std::filesystem::path m_folder;
};

} // namespace zarn::testing
