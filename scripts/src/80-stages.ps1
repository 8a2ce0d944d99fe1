
# ---------------------------------------------------------------------------
# The stage table, its workers and the stage runner.
#
# The production table lists the five offline stages in the order they run; its names are the
# contract with the host. The name "repository" is a compatibility alias for updaters already
# in the field: the download and the install in one process. The manifest never lists it.
# ---------------------------------------------------------------------------

function New-InstallStageDefinition {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$Name,
        [Parameter(Mandatory = $true)][string]$Title,
        [Parameter(Mandatory = $true)][string]$Category,
        [Parameter(Mandatory = $true)][bool]$NeedsUserInput,
        [Parameter(Mandatory = $true)][string]$Worker
    )
    return [pscustomobject]@{
        Name           = $Name
        Title          = $Title
        Category       = $Category
        NeedsUserInput = $NeedsUserInput
        Worker         = $Worker
    }
}

$script:InstallStages = @(
    (New-InstallStageDefinition -Name 'windows-bundle-download' -Title 'Downloading verified offline bundle' -Category 'download' -NeedsUserInput $false -Worker 'Stage-WindowsBundleDownload'),
    (New-InstallStageDefinition -Name 'windows-bundle-install' -Title 'Installing verified offline runtime' -Category 'install' -NeedsUserInput $false -Worker 'Stage-WindowsBundleInstall'),
    (New-InstallStageDefinition -Name 'path' -Title 'Adding Zarn to PATH' -Category 'finalize' -NeedsUserInput $false -Worker 'Stage-Path'),
    (New-InstallStageDefinition -Name 'config-templates' -Title 'Writing configuration templates' -Category 'finalize' -NeedsUserInput $false -Worker 'Stage-ConfigTemplates'),
    (New-InstallStageDefinition -Name 'bootstrap-marker' -Title 'Marking install complete' -Category 'finalize' -NeedsUserInput $false -Worker 'Stage-BootstrapMarker')
)

$script:RepositoryStageAlias = New-InstallStageDefinition -Name 'repository' -Title 'Updating verified offline runtime' `
    -Category 'install' -NeedsUserInput $false -Worker 'Stage-WindowsBundleUpdate'

function Get-InstallStageTable {
    # The stage table of this run. The historical developer online graph, which provisions
    # toolchains from public services, is not part of this installer.
    [CmdletBinding()]
    param()
    if ($AllowOnlineDevelopmentInstall) {
        throw 'The historical online install graph is not included in this installer; run without -AllowOnlineDevelopmentInstall'
    }
    return $script:InstallStages
}

function Get-InstallStage {
    # The definition for a stage name (matched without regard to case), the alias last; $null
    # when the name resolves to nothing.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Name)
    foreach ($definition in (Get-InstallStageTable)) {
        if ([string]::Equals($definition.Name, $Name, [System.StringComparison]::OrdinalIgnoreCase)) { return $definition }
    }
    if (-not $AllowOnlineDevelopmentInstall -and
        [string]::Equals($script:RepositoryStageAlias.Name, $Name, [System.StringComparison]::OrdinalIgnoreCase)) {
        return $script:RepositoryStageAlias
    }
    return $null
}

function Get-StageManifest {
    # The manifest line's content: protocol version and the stages in table order.
    [CmdletBinding()]
    param()
    $stages = New-Object System.Collections.ArrayList
    foreach ($definition in (Get-InstallStageTable)) {
        $null = $stages.Add([ordered]@{
                name             = $definition.Name
                title            = $definition.Title
                category         = $definition.Category
                needs_user_input = [bool]$definition.NeedsUserInput
            })
    }
    return [ordered]@{
        protocol_version = $script:ZarnProtocolVersion
        stages           = $stages.ToArray()
    }
}

function Stage-WindowsBundleDownload {
    [CmdletBinding()]
    param()
    Download-WindowsOfflineBundle
}

function Stage-WindowsBundleInstall {
    [CmdletBinding()]
    param()
    Install-WindowsOfflineBundle
}

function Stage-Path {
    [CmdletBinding()]
    param()
    Set-PathVariable
}

function Stage-ConfigTemplates {
    [CmdletBinding()]
    param()
    Copy-ConfigTemplates
}

function Stage-BootstrapMarker {
    [CmdletBinding()]
    param()
    Write-BootstrapMarker
}

function Stage-WindowsBundleUpdate {
    [CmdletBinding()]
    param()
    Download-WindowsOfflineBundle
    Install-WindowsOfflineBundle
}

function Update-ProcessPathFromEnvironment {
    # The process PATH becomes the user value followed by the machine value, so that each stage
    # sees what earlier stages, run in other processes, wrote to the user PATH. Empty parts are
    # left out: an empty entry would name the current directory on POSIX systems.
    [CmdletBinding()]
    param()
    $parts = New-Object System.Collections.Generic.List[string]
    foreach ($value in @((Get-ZarnUserEnvironmentVariable -Name 'Path'), (Get-ZarnMachineEnvironmentVariable -Name 'PATH'))) {
        if (-not [string]::IsNullOrEmpty($value)) { $parts.Add($value) }
    }
    if ($parts.Count -eq 0) { return }
    [System.Environment]::SetEnvironmentVariable('PATH', ($parts.ToArray() -join [System.IO.Path]::PathSeparator), [System.EnvironmentVariableTarget]::Process)
}

function Invoke-Stage {
    # Runs one stage definition and, in stage mode or with -Json, writes its result frame as
    # pipeline output. A worker failure is passed on after the frame.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][object]$Definition)
    Update-ProcessPathFromEnvironment
    $script:ZarnRunState.SoftSkipReason = $null
    $clock = [System.Diagnostics.Stopwatch]::StartNew()
    $frame = [ordered]@{
        stage       = [string]$Definition.Name
        ok          = $false
        skipped     = $false
        reason      = $null
        duration_ms = 0
    }
    $failure = $null
    try {
        # Whatever a worker leaves on the pipeline must not become a stray machine line.
        $null = & $Definition.Worker
        $frame.ok = $true
        if ($null -ne $script:ZarnRunState.SoftSkipReason) {
            $frame.skipped = $true
            $frame.reason = [string]$script:ZarnRunState.SoftSkipReason
        }
    } catch {
        $failure = $_
        $frame.reason = Get-ZarnErrorMessage -ErrorRecord $_
    } finally {
        $frame.duration_ms = [long][System.Math]::Round($clock.Elapsed.TotalMilliseconds, [System.MidpointRounding]::AwayFromZero)
        if ($Json -or -not [string]::IsNullOrEmpty($Stage)) {
            ConvertTo-CompactJson -InputObject $frame
            if (-not $frame.ok) { $script:ZarnRunState.ErrorFrameWritten = $true }
        }
    }
    if ($null -ne $failure) { throw $failure }
}

function Step-OutOfInstallDir {
    # Windows refuses to delete a directory that is some process's current directory, so a
    # stage run from inside the install directory moves to the profile folder first.
    [CmdletBinding()]
    param()
    try {
        if (-not [System.IO.Directory]::Exists([string]$InstallDir)) { return }
        $install = Get-ZarnFullPath -PathValue ([string]$InstallDir)
        $location = Get-ZarnFullPath -PathValue ((Get-Location -PSProvider FileSystem).ProviderPath)
        $inside = [string]::Equals($location, $install, [System.StringComparison]::OrdinalIgnoreCase) -or
            $location.StartsWith($install.TrimEnd([System.IO.Path]::DirectorySeparatorChar) + [System.IO.Path]::DirectorySeparatorChar, [System.StringComparison]::OrdinalIgnoreCase)
        if (-not $inside) { return }
        Write-Info ('Stepping out of ' + $InstallDir + ' so Windows can replace files there if needed...')
        $profileDir = $env:USERPROFILE
        if ([string]::IsNullOrEmpty($profileDir)) { $profileDir = [System.Environment]::GetFolderPath('UserProfile') }
        Set-Location -LiteralPath $profileDir
        [System.Environment]::CurrentDirectory = $profileDir
    } catch {
        $null = $_
    }
}
