
# ---------------------------------------------------------------------------
# Entry. Dot-sourced (". install.ps1"), the script only defines its functions and settings, so
# tests and tools can call them; run as a file it dispatches and ends with the mode's status.
# ---------------------------------------------------------------------------

if ($MyInvocation.InvocationName -ne '.') {
    Initialize-InstallerProcess
    Invoke-InstallerEntry -StagePresent:($PSBoundParameters.ContainsKey('Stage'))
    if ($null -ne $script:ZarnRunState.ExitCode) {
        exit $script:ZarnRunState.ExitCode
    }
}
