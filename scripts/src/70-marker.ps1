# ---------------------------------------------------------------------------
# Install-complete marker: the bootstrap-marker stage.
#
# Finishes an install or update. It checks that the runtime and its desktop application are in
# place, creates or refreshes both shortcuts, and only then writes .zarn-bootstrap-complete into
# the install directory, which tells the desktop application that it need not run a first-start
# installation of its own. Any failure leaves an earlier marker untouched.
# ---------------------------------------------------------------------------

function Write-BootstrapMarker {
    [CmdletBinding()]
    param()
    $installPath = Get-ZarnFullPath -PathValue ([string]$InstallDir)
    if (-not [System.IO.Directory]::Exists($installPath)) {
        throw 'Cannot write bootstrap marker before the runtime is installed'
    }
    $releasePath = Join-Path $installPath '.zarn-runtime-release.json'
    if (-not [System.IO.File]::Exists($releasePath)) {
        throw 'Verified runtime release marker is missing'
    }
    $release = Read-OfflineJsonFile -PathValue $releasePath
    $version = Get-ZarnJsonMember -Object $release -Name 'version'
    if (-not ($version -is [string]) -or -not ($version -cmatch '^[A-Za-z0-9][A-Za-z0-9._+-]{0,127}\z')) {
        throw 'Verified runtime release marker has an invalid version'
    }
    $desktopExe = Join-OfflineRelativePath -BasePath $installPath -RelativePath 'apps\desktop\release\win-unpacked\Zarn.exe'
    if (-not [System.IO.File]::Exists($desktopExe)) {
        throw ('Verified offline desktop executable is missing: ' + $desktopExe)
    }

    # The shortcuts are the user's lasting entry points: without both, no completion marker.
    New-DesktopShortcuts -TargetExe $desktopExe -RequireSuccess

    $manifestUri = Resolve-OfficialRuntimeUri -Uri $RuntimeManifestUrl
    $marker = [ordered]@{
        schemaVersion      = 2
        runtimeManifestUrl = $manifestUri
        runtimeVersion     = $version
        completedAt        = [DateTime]::UtcNow.ToString("yyyy-MM-dd'T'HH:mm:ss.fff'Z'", [System.Globalization.CultureInfo]::InvariantCulture)
    }
    $markerPath = Join-Path $installPath '.zarn-bootstrap-complete'
    Write-ZarnTextFileAtomic -PathValue $markerPath -Text ($marker | ConvertTo-Json -Depth 3)
    Write-Success ('Bootstrap marker written: ' + $markerPath)
}
