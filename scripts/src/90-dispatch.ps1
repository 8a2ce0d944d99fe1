
# ---------------------------------------------------------------------------
# Start-up and the entry dispatch.
#
# Modes are tested in this order, the first that applies wins: -Ensure, -PostInstall,
# -RollbackRuntime, -ProtocolVersion, -Manifest, -Stage, and without any of them the full
# install. Exit statuses: 0 success (or soft skip); 1 failure; 2 for a stage name that resolves
# to nothing. In stage mode, and whenever -Json or a machine mode is in effect, a failure is
# reported by exactly one failing JSON line.
# ---------------------------------------------------------------------------

function Update-TempPathLongNames {
    # PowerShell's file-system commands mishandle 8.3 short components (C:\Users\FIRST~1.LAS,
    # made for a profile folder whose name contains a space), so TEMP and TMP get their long
    # form for this process. A value without such a component, a path that no longer exists,
    # or a host without the file-system object keeps its value.
    [CmdletBinding()]
    param()
    foreach ($name in @('TEMP', 'TMP')) {
        $value = [System.Environment]::GetEnvironmentVariable($name, [System.EnvironmentVariableTarget]::Process)
        if ([string]::IsNullOrEmpty($value) -or $value -notmatch '~[0-9]') { continue }
        $long = Get-ZarnLongPathName -PathValue $value
        if (-not [string]::IsNullOrEmpty($long)) {
            [System.Environment]::SetEnvironmentVariable($name, $long, [System.EnvironmentVariableTarget]::Process)
        }
    }
}

function Initialize-InstallerProcess {
    # The start-up steps that change the process. Error action and progress preference are
    # script-wide settings (see the settings part).
    [CmdletBinding()]
    param()
    # Non-ASCII output of child programs shows correctly; a host that refuses is ignored.
    try {
        [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false)
    } catch {
        $null = $_
    }
    try {
        Update-TempPathLongNames
    } catch {
        $null = $_
    }
}

function Get-UsableNodeVersion {
    # The version of the Node.js on PATH when it runs, else $null. This installer does not
    # provision Node.js itself: the offline runtime carries its own.
    [CmdletBinding()]
    param()
    $command = Get-Command -Name 'node' -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1
    if ($null -eq $command) { return $null }
    # Native stderr must not turn into a terminating error here.
    $ErrorActionPreference = 'Continue'
    try {
        $output = & $command.Source --version 2>&1
        if ($LASTEXITCODE -ne 0) { return $null }
        $text = ([string]($output | Select-Object -First 1)).Trim()
        if ($text -match '^v[0-9]+\.') { return $text }
    } catch {
        return $null
    }
    return $null
}

function Invoke-EnsureMode {
    # Ensures a comma-separated list of optional dependencies; returns the exit status.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Items)
    foreach ($raw in $Items.Split(',')) {
        $item = $raw.Trim()
        switch ($item.ToLowerInvariant()) {
            'node' {
                $version = Get-UsableNodeVersion
                if ($null -eq $version) {
                    Write-Warn 'Node.js was not found on PATH, and this installer does not provision it; install Node.js and run again'
                    Write-Err 'Node.js could not be installed'
                    return 1
                }
                Write-Success ('Node.js ' + $version + ' found')
            }
            'browser' {
                $version = Get-UsableNodeVersion
                if ($null -eq $version) {
                    Write-Err 'Node.js is required for browser tools but could not be installed'
                    return 1
                }
                Write-Success ('Node.js ' + $version + ' found')
                Write-Info 'Browser tools come with the Zarn offline runtime; nothing else to install'
            }
            'ripgrep' { Write-Info 'ripgrep: install manually on Windows (scoop install ripgrep)' }
            'ffmpeg' { Write-Info 'ffmpeg: install manually on Windows (scoop install ffmpeg)' }
            default {
                Write-Err ('Unknown dependency: ' + $item)
                return 1
            }
        }
    }
    return 0
}

function Get-InstallerMode {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][bool]$StagePresent)
    if (-not [string]::IsNullOrEmpty($Ensure)) { return 'Ensure' }
    if ($PostInstall) { return 'PostInstall' }
    if ($RollbackRuntime) { return 'Rollback' }
    if ($ProtocolVersion) { return 'ProtocolVersion' }
    if ($Manifest) { return 'Manifest' }
    if ($StagePresent) { return 'Stage' }
    return 'FullInstall'
}

function Invoke-InstallerEntry {
    # Runs the mode the parameters select. Machine lines are pipeline output; the exit status
    # is left in the run state for the entry to end the process with ($null: none of its own).
    [CmdletBinding()]
    param([switch]$StagePresent)
    $state = $script:ZarnRunState
    $mode = Get-InstallerMode -StagePresent ([bool]$StagePresent)
    try {
        Assert-EphemeralUserIntegration
        if ($AllowOnlineDevelopmentInstall) {
            Write-Warn 'Developer opt-in enabled: using the historical online install graph'
        }
        switch ($mode) {
            'Ensure' {
                if ($StagePresent) {
                    Write-Err 'Cannot use -Ensure and -Stage simultaneously'
                    $state.ExitCode = 1
                    return
                }
                $state.ExitCode = Invoke-EnsureMode -Items $Ensure
            }
            'PostInstall' {
                Write-Info 'Running post-install setup...'
                $state.ExitCode = Invoke-EnsureMode -Items 'node,browser'
                if ($state.ExitCode -eq 0) { Write-Info 'Post-install complete' }
            }
            'Rollback' {
                $null = Restore-PreviousRuntimeRelease
                $state.ExitCode = 0
            }
            'ProtocolVersion' {
                [string]$script:ZarnProtocolVersion
                $state.ExitCode = 0
            }
            'Manifest' {
                ConvertTo-CompactJson -InputObject (Get-StageManifest)
                $state.ExitCode = 0
            }
            'Stage' {
                $definition = Get-InstallStage -Name $Stage
                if ($null -eq $definition) {
                    ConvertTo-CompactJson -InputObject ([ordered]@{
                            ok     = $false
                            stage  = $Stage
                            reason = ('unknown stage: ' + $Stage + '. Run install.ps1 -Manifest to list valid stages.')
                        })
                    $state.ErrorFrameWritten = $true
                    $state.ExitCode = 2
                    return
                }
                Step-OutOfInstallDir
                Invoke-Stage -Definition $definition
                $state.ExitCode = 0
            }
            'FullInstall' {
                $stages = Get-InstallStageTable
                Write-InstallBanner
                Step-OutOfInstallDir
                foreach ($definition in $stages) {
                    Invoke-Stage -Definition $definition
                }
                if ($Json) {
                    ConvertTo-CompactJson -InputObject ([ordered]@{ ok = $true; protocol_version = $script:ZarnProtocolVersion })
                } else {
                    Write-CompletionSummary
                }
                # Like a failure, success sets no exit status of its own: a user who ran the
                # script inside an interactive PowerShell window keeps that window.
                $state.ExitCode = $null
            }
        }
    } catch {
        $message = Get-ZarnErrorMessage -ErrorRecord $_
        if ($mode -eq 'Stage' -or $mode -eq 'Manifest' -or $mode -eq 'ProtocolVersion' -or $Json) {
            if (-not $state.ErrorFrameWritten) {
                $frameStage = $null
                if ($mode -eq 'Stage') { $frameStage = $Stage }
                ConvertTo-CompactJson -InputObject ([ordered]@{ ok = $false; stage = $frameStage; reason = $message })
                $state.ErrorFrameWritten = $true
            }
            $state.ExitCode = 1
        } else {
            Write-InstallFailure -Message $message
            $state.ExitCode = $null
        }
    }
}
