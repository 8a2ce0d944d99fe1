
# ---------------------------------------------------------------------------
# Offline paths and transient directories.
#
# The offline stages replace whole directories inside the home folder and delete their own
# scratch directories recursively. Nothing is deleted before it has passed
# Assert-SafeOfflineTransientPath: a directory (not a link) directly inside the home folder,
# named .zarn-offline-transaction-<guid> or .zarn-offline-cache-staging-<guid>.
# ---------------------------------------------------------------------------

function Get-ZarnFullPath {
    # The full path (relative paths resolve against the current PowerShell location) without
    # trailing separators, except for a volume root, which keeps its one.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$PathValue)
    $separators = [char[]]@([System.IO.Path]::DirectorySeparatorChar, [System.IO.Path]::AltDirectorySeparatorChar)
    $resolved = $ExecutionContext.SessionState.Path.GetUnresolvedProviderPathFromPSPath($PathValue)
    $full = [System.IO.Path]::GetFullPath($resolved)
    $root = [System.IO.Path]::GetPathRoot($full)
    $trimmed = $full.TrimEnd($separators)
    if ($trimmed.Length -le $root.TrimEnd($separators).Length) { return $root }
    return $trimmed
}

function Test-ZarnVolumeRoot {
    # True for C:\, \\server\share and / : a folder that is its own volume root.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$FullPath)
    $separators = [char[]]@([System.IO.Path]::DirectorySeparatorChar, [System.IO.Path]::AltDirectorySeparatorChar)
    $root = [System.IO.Path]::GetPathRoot($FullPath)
    if ([string]::IsNullOrEmpty($root)) { return $false }
    return [string]::Equals($FullPath.TrimEnd($separators), $root.TrimEnd($separators), $script:ZarnPathComparison)
}

function Get-OfflineHomePath {
    # The validated home folder and install directory of the offline stages.
    [CmdletBinding()]
    param()
    $refusal = 'Offline install target must be ZARN_HOME\zarn-agent and ZARN_HOME cannot be a volume root'
    if ([string]::IsNullOrWhiteSpace([string]$ZarnHome) -or [string]::IsNullOrWhiteSpace([string]$InstallDir)) {
        throw $refusal
    }
    $homePath = Get-ZarnFullPath -PathValue ([string]$ZarnHome)
    if (Test-ZarnVolumeRoot -FullPath $homePath) { throw $refusal }
    $installPath = Get-ZarnFullPath -PathValue ([string]$InstallDir)
    $expected = Join-Path $homePath $script:ZarnInstallDirName
    if (-not [string]::Equals($installPath, $expected, $script:ZarnPathComparison)) { throw $refusal }
    return [pscustomobject]@{
        Home    = $homePath
        Install = $installPath
    }
}

function New-OfflineTransientName {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$Prefix)
    return ($Prefix + [System.Guid]::NewGuid().ToString('N'))
}

function Get-OfflineInstallPaths {
    # Validates home folder and install directory, creates the home folder if missing, sweeps
    # leftover transient directories and names a new transaction directory (not created).
    [CmdletBinding()]
    param()
    $validated = Get-OfflineHomePath
    $null = [System.IO.Directory]::CreateDirectory($validated.Home)
    Remove-StaleOfflineTransientDirectories
    $staging = Join-Path $validated.Home (New-OfflineTransientName -Prefix $script:ZarnTransactionPrefix)
    return [pscustomobject]@{
        Home          = $validated.Home
        Install       = $validated.Install
        Staging       = $staging
        BundleExtract = (Join-Path $staging 'bundle')
    }
}

function Get-OfflineDownloadCachePaths {
    # The verified download cache, the name it moves aside to while being replaced, and a new
    # staging directory name (not created). Validates the home folder and sweeps first.
    [CmdletBinding()]
    param()
    $paths = Get-OfflineInstallPaths
    return [pscustomobject]@{
        Home     = $paths.Home
        Cache    = (Join-Path $paths.Home $script:ZarnVerifiedCacheName)
        Previous = (Join-Path $paths.Home $script:ZarnVerifiedCachePreviousName)
        Staging  = (Join-Path $paths.Home (New-OfflineTransientName -Prefix $script:ZarnCacheStagingPrefix))
    }
}

function Get-ZarnPathAttributes {
    # The attributes of whatever is at the path without following a final link (a dangling
    # link is found too), or $null when nothing is there.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$PathValue)
    $info = New-Object System.IO.FileInfo($PathValue)
    $attributes = $info.Attributes
    if ([int]$attributes -eq -1) { return $null }
    return $attributes
}

function Assert-SafeOfflineTransientPath {
    # Returns the full path when it names a transient directory (or nothing yet) directly
    # inside the home folder; refuses anything else.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$PathValue)
    $full = ''
    if (-not [string]::IsNullOrWhiteSpace($PathValue)) { $full = Get-ZarnFullPath -PathValue $PathValue }
    $parent = $null
    $name = ''
    if ($full.Length -gt 0 -and -not (Test-ZarnVolumeRoot -FullPath $full)) {
        $parent = [System.IO.Path]::GetDirectoryName($full)
        $name = [System.IO.Path]::GetFileName($full)
    }
    $homePath = (Get-OfflineHomePath).Home
    if ($null -eq $parent -or -not [string]::Equals($parent, $homePath, $script:ZarnPathComparison) -or
        -not ($name -match $script:ZarnTransientNamePattern)) {
        throw ('Refusing unsafe offline transient path: ' + $full)
    }
    $attributes = Get-ZarnPathAttributes -PathValue $full
    if ($null -ne $attributes) {
        $isDirectory = ($attributes -band [System.IO.FileAttributes]::Directory) -ne 0
        $isLink = ($attributes -band [System.IO.FileAttributes]::ReparsePoint) -ne 0
        if (-not $isDirectory -or $isLink) {
            throw ('Offline transient path is not a real directory: ' + $full)
        }
    }
    return $full
}

function Remove-SafeOfflineTransientDirectory {
    # Deletes a transient directory with everything in it. A file still held by a scanner or an
    # indexer can make one attempt fail, so up to 20 attempts are made, 250 ms apart.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$PathValue)
    $full = Assert-SafeOfflineTransientPath -PathValue $PathValue
    $extended = ConvertTo-WindowsExtendedPath -PathValue $full
    $lastError = $null
    for ($attempt = 1; $attempt -le 20; $attempt++) {
        # Checked again before every attempt: the directory must not have become a link.
        $null = Assert-SafeOfflineTransientPath -PathValue $full
        if ($null -eq (Get-ZarnPathAttributes -PathValue $extended)) { return }
        try {
            Remove-ZarnDirectoryTree -PathValue $extended
        } catch {
            $lastError = $_
        }
        if ($null -eq (Get-ZarnPathAttributes -PathValue $extended)) { return }
        if ($attempt -lt 20) { Start-Sleep -Milliseconds 250 }
    }
    $message = 'Offline transient directory could not be removed: ' + $full
    if ($null -ne $lastError) { $message += ': ' + (Get-ZarnErrorMessage -ErrorRecord $lastError) }
    throw $message
}

function Remove-ZarnDirectoryTree {
    # Deletes a directory with everything in it; links inside are removed, never followed.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$PathValue)
    [System.IO.Directory]::Delete($PathValue, $true)
}

function Move-ZarnDirectory {
    # Renames a directory; fails if the destination exists.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$Source,
        [Parameter(Mandatory = $true)][string]$Destination
    )
    [System.IO.Directory]::Move($Source, $Destination)
}

function Remove-StaleOfflineTransientDirectories {
    # Removes every transient directory in the home folder: the leftovers of interrupted runs.
    # Only one offline stage works on a home folder at a time, so none of them is in use.
    [CmdletBinding()]
    param()
    $homePath = (Get-OfflineHomePath).Home
    if (-not [System.IO.Directory]::Exists($homePath)) { return }
    foreach ($entry in [System.IO.Directory]::GetFileSystemEntries($homePath)) {
        if ([System.IO.Path]::GetFileName($entry) -match $script:ZarnTransientNamePattern) {
            Remove-SafeOfflineTransientDirectory -PathValue $entry
        }
    }
}

function Format-WindowsExtendedPath {
    # The Win32 extended-length form of a full Windows path: \\?\C:\... or \\?\UNC\server\...
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$FullPath)
    if ($FullPath.StartsWith('\\?\', [System.StringComparison]::Ordinal)) { return $FullPath }
    if ($FullPath.StartsWith('\\', [System.StringComparison]::Ordinal)) { return ('\\?\UNC\' + $FullPath.Substring(2)) }
    return ('\\?\' + $FullPath)
}

function ConvertTo-WindowsExtendedPath {
    # The full path in the form that bypasses the 260-character limit which Windows PowerShell
    # 5.1 (.NET Framework) still applies to ordinary paths. Other systems have no such limit and
    # no such form: there the full path is returned as it is.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$PathValue)
    if (-not (Test-ZarnWindowsPlatform)) { return (Get-ZarnFullPath -PathValue $PathValue) }
    if ($PathValue.StartsWith('\\?\', [System.StringComparison]::Ordinal)) { return $PathValue }
    return (Format-WindowsExtendedPath -FullPath ([System.IO.Path]::GetFullPath($PathValue)))
}
