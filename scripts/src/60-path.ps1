# ---------------------------------------------------------------------------
# Command path setup: the path stage.
#
# Puts the runtime's command folder and its own Node.js and tool folders at the front of the
# user's PATH and records the home folder in the user variable ZARN_HOME, so that every new
# console finds the zarn command and the runtime finds its data. The running process is
# updated too, for any stage that follows in the same process.
#
# The user Path is read and written raw: on Windows an expandable value such as
# %USERPROFILE%\bin stays a reference and the value keeps its registry kind (REG_EXPAND_SZ
# stays REG_EXPAND_SZ). Reading it expanded and writing it back as a plain string would freeze
# every reference into a fixed path behind the user's back (Get-ZarnUserRegistryValue and
# Set-ZarnUserRegistryValue in the platform file).
# ---------------------------------------------------------------------------

function Get-ZarnManagedPathEntries {
    # The folders this installation puts on PATH, in the order they are checked.
    [CmdletBinding()]
    param()
    $homePath = Get-ZarnFullPath -PathValue ([string]$ZarnHome)
    $installPath = Get-ZarnFullPath -PathValue ([string]$InstallDir)
    $commandDir = Join-Path (Join-Path $installPath 'venv') 'Scripts'
    if ($NoVenv) { $commandDir = $installPath }
    $nodeDir = Join-Path $homePath 'node'
    return @($commandDir, $nodeDir, (Join-Path $nodeDir 'bin'), (Join-Path $homePath 'bin'))
}

function Test-ZarnPathListContains {
    # Entries compare as text without regard to case; nothing else is normalised.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][AllowEmptyCollection()][System.Collections.Generic.List[string]]$Entries,
        [Parameter(Mandatory = $true)][string]$Candidate
    )
    foreach ($entry in $Entries) {
        if ([string]::Equals($entry, $Candidate, [System.StringComparison]::OrdinalIgnoreCase)) { return $true }
    }
    return $false
}

function ConvertTo-ZarnPathList {
    # Splits a PATH value, dropping blank entries and later duplicates (first occurrence wins).
    [CmdletBinding()]
    param(
        [AllowNull()][AllowEmptyString()][string]$Value,
        [Parameter(Mandatory = $true)][char]$Separator
    )
    $entries = New-Object System.Collections.Generic.List[string]
    if ($null -eq $Value) { return ,$entries }
    foreach ($entry in $Value.Split($Separator)) {
        if ([string]::IsNullOrWhiteSpace($entry)) { continue }
        if (Test-ZarnPathListContains -Entries $entries -Candidate $entry) { continue }
        $entries.Add($entry)
    }
    return ,$entries
}

function Set-PathVariable {
    [CmdletBinding()]
    param()
    Write-Info 'Setting up zarn command...'
    $managed = Get-ZarnManagedPathEntries

    # The platform's list separator: ';' in the Windows store, ':' in the emulated store of a
    # POSIX test machine, where the same value also feeds the process PATH of later stages.
    $separator = [System.IO.Path]::PathSeparator
    $current = Get-ZarnUserRegistryValue -Name 'Path'
    $kind = 'ExpandString'
    if ($current.Kind -eq 'String') { $kind = 'String' }
    $entries = ConvertTo-ZarnPathList -Value $current.Value -Separator $separator
    foreach ($path in $managed) {
        if (-not (Test-ZarnPathListContains -Entries $entries -Candidate $path)) {
            $entries.Insert(0, $path)
            Write-Success ('Added to user PATH: ' + $path)
        }
    }
    # Written also when nothing was added: the write drops blank entries and duplicates.
    Set-ZarnUserRegistryValue -Name 'Path' -Value ($entries -join $separator) -Kind $kind

    $userHome = Get-ZarnUserEnvironmentVariable -Name 'ZARN_HOME'
    if ($null -eq $userHome -or -not [string]::Equals($userHome, [string]$ZarnHome, [System.StringComparison]::OrdinalIgnoreCase)) {
        Set-ZarnUserEnvironmentVariable -Name 'ZARN_HOME' -Value ([string]$ZarnHome)
        Write-Success ('Set ZARN_HOME=' + $ZarnHome)
    }
    [System.Environment]::SetEnvironmentVariable('ZARN_HOME', [string]$ZarnHome, [System.EnvironmentVariableTarget]::Process)

    foreach ($path in $managed) {
        $processEntries = ConvertTo-ZarnPathList -Value $env:PATH -Separator $separator
        if (-not (Test-ZarnPathListContains -Entries $processEntries -Candidate $path)) {
            $env:PATH = $path + $separator + $env:PATH
        }
    }
    Write-Success 'zarn command ready'
}
