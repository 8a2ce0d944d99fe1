# ---------------------------------------------------------------------------
# Offline bundle installation: the windows-bundle-install stage.
#
# The stage installs only from the verified download cache that the download stage left. It
# re-verifies that cache against this run's manifest request and the archive digest, unpacks the
# archive into a transaction directory, checks the unpacked layout, points the runtime's virtual
# environment at its final location, stamps the release metadata, and then swaps the nine
# runtime components into the home folder by rename. Every replaced component is kept as
# .<name>.zarn-previous (the rollback set). Any failure undoes every swap step in reverse order
# and restores the browser configuration, so the earlier installation is left exactly as it was.
# ---------------------------------------------------------------------------

# The runtime components in swap order. zarn-agent goes to the install directory, the others to
# entries of the same name in the home folder.
$script:OfflineRuntimeComponentNames = @(
    'zarn-agent', 'python', 'node', 'browser', 'bin', 'licenses',
    'LICENSE', 'THIRD_PARTY_NOTICES.md', 'bundle-manifest.json'
)

$script:OfflineBundleAllowedTopLevel = @(
    'python', 'node', 'browser', 'bin', 'zarn-agent', 'licenses',
    'LICENSE', 'THIRD_PARTY_NOTICES.md', 'bundle-manifest.json'
)

# Relative paths inside the extracted root, in the order they are checked (and reported).
$script:OfflineBundleRequiredFiles = @(
    'python\python.exe',
    'zarn-agent\pyproject.toml',
    'zarn-agent\zarn_cli\main.py',
    'zarn-agent\LICENSE',
    'zarn-agent\THIRD_PARTY_NOTICES.md',
    'zarn-agent\venv\pyvenv.cfg',
    'zarn-agent\venv\Scripts\python.exe',
    'zarn-agent\venv\Scripts\zarn.exe',
    'zarn-agent\apps\desktop\release\win-unpacked\Zarn.exe',
    'browser\chrome.exe',
    'node\node.exe',
    'node\agent-browser.cmd',
    'bin\rg.exe',
    'LICENSE',
    'THIRD_PARTY_NOTICES.md',
    'bundle-manifest.json'
)

$script:OfflineBrowserVariableName = 'AGENT_BROWSER_EXECUTABLE_PATH'

function Join-OfflineRelativePath {
    # Joins a backslash-separated bundle-relative path below a base folder with the platform's
    # separator, so that the same layout table serves Windows and the POSIX test platform.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$BasePath,
        [Parameter(Mandatory = $true)][string]$RelativePath
    )
    $result = $BasePath
    foreach ($segment in $RelativePath.Split('\')) {
        $result = Join-Path $result $segment
    }
    return $result
}

function Test-OfflineEntryExists {
    # True when anything exists at the path: a file, a directory or a link, even a dangling one
    # (Test-Path would also expand wildcards and follow links).
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$PathValue)
    return ($null -ne (Get-ZarnPathAttributes -PathValue $PathValue))
}

function Remove-OfflinePathRecursive {
    # Deletes whatever is at the path: a file, a directory tree, or a link (the link itself,
    # never what it points to). Runtime trees can hold paths beyond 260 characters, so the
    # extended form is used. Read-only entries, which Windows refuses to delete, are made
    # writable and the deletion is tried once more.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$PathValue)
    $extended = ConvertTo-WindowsExtendedPath -PathValue $PathValue
    $attributes = Get-ZarnPathAttributes -PathValue $extended
    if ($null -eq $attributes) { return }
    $isDirectory = ($attributes -band [System.IO.FileAttributes]::Directory) -ne 0
    $isLink = ($attributes -band [System.IO.FileAttributes]::ReparsePoint) -ne 0
    if ($isDirectory -and $isLink) {
        [System.IO.Directory]::Delete($extended, $false)
        return
    }
    if (-not $isDirectory) {
        if ($attributes -band [System.IO.FileAttributes]::ReadOnly) {
            [System.IO.File]::SetAttributes($extended, ($attributes -band (-bnot [System.IO.FileAttributes]::ReadOnly)))
        }
        [System.IO.File]::Delete($extended)
        return
    }
    try {
        [System.IO.Directory]::Delete($extended, $true)
    } catch {
        $directory = New-Object System.IO.DirectoryInfo($extended)
        foreach ($entry in $directory.GetFileSystemInfos('*', [System.IO.SearchOption]::AllDirectories)) {
            if ($entry.Attributes -band [System.IO.FileAttributes]::ReadOnly) {
                $entry.Attributes = $entry.Attributes -band (-bnot [System.IO.FileAttributes]::ReadOnly)
            }
        }
        [System.IO.Directory]::Delete($extended, $true)
    }
}

function Move-OfflineComponent {
    # The one place where runtime components change places (install swap, its undo, and the
    # rollback mode). Source and destination lie in the same home folder, so this is a rename;
    # it fails when the destination exists.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$Source,
        [Parameter(Mandatory = $true)][string]$Destination
    )
    if ([System.IO.Directory]::Exists($Source)) {
        [System.IO.Directory]::Move($Source, $Destination)
    } else {
        [System.IO.File]::Move($Source, $Destination)
    }
}

function Read-OfflineJsonFile {
    # Reads a JSON document as UTF-8 (a byte-order mark is tolerated).
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$PathValue)
    $text = [System.IO.File]::ReadAllText($PathValue, [System.Text.Encoding]::UTF8)
    try {
        return (ConvertFrom-Json -InputObject $text)
    } catch {
        throw ($PathValue + ' is not valid JSON: ' + (Get-ZarnErrorMessage -ErrorRecord $_))
    }
}

function Assert-VerifiedOfflineCache {
    # Checks the verified download cache against this run's manifest request and returns the
    # parsed manifest and its bundle spec. The archive digest is checked separately.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$CacheDirectory,
        [Parameter(Mandatory = $true)][string]$ManifestUri
    )
    $manifestPath = Join-Path $CacheDirectory $script:ZarnCacheManifestFileName
    $archivePath = Join-Path $CacheDirectory $script:ZarnBundleFileName
    $markerPath = Join-Path $CacheDirectory $script:ZarnCacheMarkerFileName
    foreach ($required in @($manifestPath, $archivePath, $markerPath)) {
        if (-not [System.IO.File]::Exists($required)) {
            throw ('Verified offline download cache is incomplete: ' + $required)
        }
    }
    if ((New-Object System.IO.FileInfo($manifestPath)).Length -gt $script:ZarnManifestMaxBytes) {
        throw 'Cached runtime manifest is unexpectedly large'
    }
    $marker = Read-OfflineJsonFile -PathValue $markerPath
    $markerUrl = Get-ZarnJsonMember -Object $marker -Name 'manifest_url'
    if (-not (Test-ZarnJsonInteger -Value (Get-ZarnJsonMember -Object $marker -Name 'schema_version') -Minimum 1 -Maximum 1) -or
        -not ($markerUrl -is [string]) -or -not ($markerUrl -ceq $ManifestUri)) {
        throw 'Verified offline download cache does not match this manifest request'
    }
    $manifest = Read-ZarnRuntimeManifestFile -PathValue $manifestPath
    $spec = Get-WindowsOfflineBundleSpec -Manifest $manifest -ManifestUri $ManifestUri
    $markerDigest = Get-ZarnJsonMember -Object $marker -Name 'offline_bundle_sha256'
    $archiveLength = (New-Object System.IO.FileInfo($archivePath)).Length
    if (-not ($markerDigest -is [string]) -or -not ($markerDigest -ceq $spec.Sha256) -or $archiveLength -ne [long]$spec.Size) {
        throw 'Verified offline download cache metadata does not match the manifest'
    }
    return [pscustomobject]@{
        Manifest    = $manifest
        Spec        = $spec
        ArchivePath = $archivePath
    }
}

function Assert-OfflineBundleLayout {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$StagedRoot)
    foreach ($entry in [System.IO.Directory]::GetFileSystemEntries($StagedRoot)) {
        $name = [System.IO.Path]::GetFileName($entry)
        if (-not ($script:OfflineBundleAllowedTopLevel -ccontains $name)) {
            throw ('Windows offline bundle contains an unexpected top-level entry: ' + $name)
        }
    }
    foreach ($relative in $script:OfflineBundleRequiredFiles) {
        if (-not [System.IO.File]::Exists((Join-OfflineRelativePath -BasePath $StagedRoot -RelativePath $relative))) {
            throw ('Windows offline bundle is missing required file: ' + $relative)
        }
    }
    if (-not [System.IO.Directory]::Exists((Join-Path $StagedRoot 'licenses'))) {
        throw 'Windows offline bundle is missing required directory: licenses'
    }
    $sitePackages = Join-OfflineRelativePath -BasePath $StagedRoot -RelativePath 'zarn-agent\venv\Lib\site-packages'
    if ([System.IO.Directory]::Exists($sitePackages)) {
        foreach ($file in [System.IO.Directory]::GetFiles($sitePackages)) {
            $name = [System.IO.Path]::GetFileName($file)
            if (-not $name.EndsWith('.pth', [System.StringComparison]::OrdinalIgnoreCase)) { continue }
            $text = [System.IO.File]::ReadAllText($file, [System.Text.Encoding]::UTF8)
            # A relocatable bundle carries neither editable installs nor absolute paths of the
            # machine that built it.
            if ($text -match '(?im)^[ \t]*(?:[A-Za-z]:[\\/]|/)' -or $text -match '(?i)editable') {
                throw ('Offline bundle contains a non-relocatable .pth file: ' + $name)
            }
        }
    }
}

function Set-OfflineVenvHome {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$StagedInstallRoot,
        [Parameter(Mandatory = $true)][string]$StagedPythonRoot,
        [Parameter(Mandatory = $true)][string]$FinalInstallDir,
        [Parameter(Mandatory = $true)][string]$FinalPythonHome
    )
    $stagedPythonExe = Join-Path $StagedPythonRoot 'python.exe'
    $venvDir = Join-Path $StagedInstallRoot 'venv'
    $configPath = Join-Path $venvDir 'pyvenv.cfg'
    $venvPythonExe = Join-Path (Join-Path $venvDir 'Scripts') 'python.exe'
    foreach ($required in @($stagedPythonExe, $configPath, $venvPythonExe)) {
        if (-not [System.IO.File]::Exists($required)) {
            throw ('Offline Python runtime is incomplete: ' + $required)
        }
    }
    $finalPythonExe = Join-Path $FinalPythonHome 'python.exe'
    $finalVenv = Join-Path $FinalInstallDir 'venv'
    $lines = New-Object System.Collections.Generic.List[string]
    $sawHome = $false
    foreach ($line in [System.IO.File]::ReadAllLines($configPath, [System.Text.Encoding]::UTF8)) {
        if ($line -match '^\s*home\s*=') {
            $sawHome = $true
            $lines.Add('home = ' + $FinalPythonHome)
        } elseif ($line -match '^\s*executable\s*=') {
            $lines.Add('executable = ' + $finalPythonExe)
        } elseif ($line -match '^\s*command\s*=') {
            $lines.Add('command = ' + $finalPythonExe + ' -m venv ' + $finalVenv)
        } else {
            $lines.Add($line)
        }
    }
    if (-not $sawHome) {
        $lines.Insert(0, 'home = ' + $FinalPythonHome)
    }
    $builder = New-Object System.Text.StringBuilder
    foreach ($line in $lines) {
        $null = $builder.Append($line).Append("`r`n")
    }
    [System.IO.File]::WriteAllText($configPath, $builder.ToString(), (New-Object System.Text.UTF8Encoding($false)))
}

function Write-OfflineRuntimeMetadata {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$StagedRoot,
        [Parameter(Mandatory = $true)][object]$Manifest,
        [Parameter(Mandatory = $true)][string]$ManifestUri,
        [Parameter(Mandatory = $true)][object]$BundleSpec
    )
    $releaseId = Get-ZarnJsonMember -Object $Manifest -Name 'release_id'
    $version = Get-ZarnJsonMember -Object $Manifest -Name 'version'
    if (-not ($releaseId -is [string]) -or -not ($releaseId -cmatch '^[A-Za-z0-9][A-Za-z0-9._-]{0,127}\z') -or
        -not ($version -is [string]) -or -not ($version -cmatch '^[A-Za-z0-9][A-Za-z0-9._+-]{0,127}\z')) {
        throw 'Runtime manifest release metadata is invalid'
    }
    $source = Get-ZarnJsonMember -Object $Manifest -Name 'source'
    if (-not ($source -is [System.Management.Automation.PSCustomObject])) {
        throw 'Runtime manifest source metadata is missing'
    }
    $sourceRoot = Get-ZarnJsonMember -Object $source -Name 'root'
    if (-not ($sourceRoot -is [string]) -or -not ($sourceRoot -ceq $script:ZarnSourceRoot)) {
        throw 'Runtime manifest source root is invalid'
    }
    $sourceUrl = Get-ZarnJsonMember -Object $source -Name 'url'
    if (-not ($sourceUrl -is [string])) { $sourceUrl = '' }
    $null = Resolve-OfficialRuntimeUri -Uri $sourceUrl -BaseUri $ManifestUri
    $sourceSha = Get-ZarnJsonMember -Object $source -Name 'sha256'
    if ($sourceSha -is [string]) {
        $sourceSha = $sourceSha.ToLowerInvariant()
    }
    if (-not ($sourceSha -is [string]) -or -not ($sourceSha -cmatch '^[0-9a-f]{64}\z')) {
        throw 'Runtime manifest source SHA-256 is invalid'
    }
    $metadata = [ordered]@{
        schema_version        = 1
        release_id            = $releaseId
        version               = $version
        source_sha256         = $sourceSha
        manifest_url          = $ManifestUri
        offline_bundle_sha256 = ([string]$BundleSpec.Sha256).ToLowerInvariant()
        offline_bundle_root   = 'zarn-windows-x64'
        installed_at          = [DateTime]::UtcNow.ToString("yyyy-MM-dd'T'HH:mm:ss'Z'", [System.Globalization.CultureInfo]::InvariantCulture)
    }
    $encoding = New-Object System.Text.UTF8Encoding($false)
    [System.IO.File]::WriteAllText((Join-Path $StagedRoot '.zarn-runtime-release.json'), ($metadata | ConvertTo-Json -Depth 4), $encoding)
    # The stamp lives beside the install tree, not in the shared home folder, where a container
    # running the gateway writes its own stamp.
    [System.IO.File]::WriteAllText((Join-Path $StagedRoot '.install_method'), "release`n", $encoding)
}

function Get-OfflineComponentPlan {
    # The nine swap entries: where each component comes from, where it goes, and the backup and
    # failed-copy names beside it in the home folder.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$StagedRoot,
        [Parameter(Mandatory = $true)][string]$HomePath,
        [Parameter(Mandatory = $true)][string]$InstallPath
    )
    $plan = @()
    foreach ($name in $script:OfflineRuntimeComponentNames) {
        $target = Join-Path $HomePath $name
        if ($name -eq 'zarn-agent') { $target = $InstallPath }
        $plan += [pscustomobject]@{
            Name   = $name
            Source = (Join-Path $StagedRoot $name)
            Target = $target
            # The present component goes aside into the rollback set.
            Aside  = (Join-Path $HomePath ('.' + $name + '.zarn-previous'))
            Failed = (Join-Path $HomePath ('.' + $name + '.zarn-failed'))
        }
    }
    return $plan
}

function Clear-OfflineComponentBackups {
    # Checks that every prepared component exists, then discards leftover failed copies and the
    # previous rollback set. A backup that cannot be deleted fails the stage: the swap needs its
    # name free.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][object[]]$Plan)
    foreach ($component in $Plan) {
        if (-not (Test-OfflineEntryExists -PathValue $component.Source)) {
            throw ('Prepared offline component is missing: ' + $component.Name)
        }
    }
    foreach ($component in $Plan) {
        try {
            Remove-OfflinePathRecursive -PathValue $component.Failed
        } catch {
            $null = $_
        }
        if (Test-OfflineEntryExists -PathValue $component.Aside) {
            Remove-OfflinePathRecursive -PathValue $component.Aside
        }
    }
}

function Invoke-OfflineComponentSwap {
    # Puts each component's Source in the place of its Target, in plan order, first moving what
    # is at Target to Aside. A record is added to Records before each component begins, so that
    # an undo knows exactly how far every swap got. The install swaps the staged components in
    # (the present ones go to the rollback set); the rollback swaps the rollback set back in.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][object[]]$Plan,
        [Parameter(Mandatory = $true)][AllowEmptyCollection()][System.Collections.ArrayList]$Records
    )
    foreach ($component in $Plan) {
        $record = [pscustomobject]@{
            Component   = $component
            AsideMoved  = $false
            SourceMoved = $false
        }
        $null = $Records.Add($record)
        if (Test-OfflineEntryExists -PathValue $component.Target) {
            Move-OfflineComponent -Source $component.Target -Destination $component.Aside
            $record.AsideMoved = $true
        }
        Move-OfflineComponent -Source $component.Source -Destination $component.Target
        $record.SourceMoved = $true
    }
}

function Undo-OfflineComponentSwap {
    # Reverses the swap, last record first, trying every step even after a problem, and returns
    # the notes of the steps that failed.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][AllowEmptyCollection()][System.Collections.ArrayList]$Records)
    $notes = New-Object System.Collections.Generic.List[string]
    for ($index = $Records.Count - 1; $index -ge 0; $index--) {
        $record = $Records[$index]
        $component = $record.Component
        if ($record.SourceMoved -and (Test-OfflineEntryExists -PathValue $component.Target)) {
            try {
                Move-OfflineComponent -Source $component.Target -Destination $component.Failed
            } catch {
                $notes.Add($component.Name + ' remove new: ' + (Get-ZarnErrorMessage -ErrorRecord $_))
            }
        }
        if ($record.AsideMoved -and (Test-OfflineEntryExists -PathValue $component.Aside) -and -not (Test-OfflineEntryExists -PathValue $component.Target)) {
            try {
                Move-OfflineComponent -Source $component.Aside -Destination $component.Target
            } catch {
                $notes.Add($component.Name + ' restore previous: ' + (Get-ZarnErrorMessage -ErrorRecord $_))
            }
        }
        if (Test-OfflineEntryExists -PathValue $component.Failed) {
            try {
                Remove-OfflinePathRecursive -PathValue $component.Failed
            } catch {
                $notes.Add($component.Name + ' cleanup failed copy: ' + (Get-ZarnErrorMessage -ErrorRecord $_))
            }
        }
    }
    return ,$notes
}

function Get-OfflineBrowserConfigurationSnapshot {
    [CmdletBinding()]
    param()
    $envPath = Join-Path (Get-ZarnFullPath -PathValue ([string]$ZarnHome)) '.env'
    $existed = [System.IO.File]::Exists($envPath)
    $bytes = $null
    if ($existed) {
        $bytes = [System.IO.File]::ReadAllBytes($envPath)
    }
    return [pscustomobject]@{
        EnvPath      = $envPath
        EnvExisted   = $existed
        EnvBytes     = $bytes
        # Raw, with its kind: a restored value keeps its %references% and its registry kind.
        UserValue    = (Get-ZarnUserRegistryValue -Name $script:OfflineBrowserVariableName)
        ProcessValue = [System.Environment]::GetEnvironmentVariable($script:OfflineBrowserVariableName, [System.EnvironmentVariableTarget]::Process)
    }
}

function Read-OfflineStrictUtf8Text {
    # Reads a text file as strict UTF-8. Windows PowerShell 5.1 would otherwise decode a file
    # without a byte-order mark in the ANSI code page and silently damage the user's settings.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$PathValue)
    if (-not [System.IO.File]::Exists($PathValue)) { return '' }
    $bytes = [System.IO.File]::ReadAllBytes($PathValue)
    $offset = 0
    if ($bytes.Length -ge 3 -and $bytes[0] -eq 0xEF -and $bytes[1] -eq 0xBB -and $bytes[2] -eq 0xBF) {
        $offset = 3
    }
    $strict = New-Object System.Text.UTF8Encoding($false, $true)
    try {
        return $strict.GetString($bytes, $offset, $bytes.Length - $offset)
    } catch {
        throw ('Cannot read ' + $PathValue + ' as UTF-8 text; fix or remove the file and run the installer again: ' + (Get-ZarnErrorMessage -ErrorRecord $_))
    }
}

function Set-OfflineBrowserConfiguration {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$BrowserPath)
    if (-not [System.IO.File]::Exists($BrowserPath)) {
        throw 'Bundled browser executable is missing after install'
    }
    $homePath = Get-ZarnFullPath -PathValue ([string]$ZarnHome)
    if (-not [System.IO.Directory]::Exists($homePath)) {
        $null = [System.IO.Directory]::CreateDirectory($homePath)
    }
    $envPath = Join-Path $homePath '.env'
    $content = Read-OfflineStrictUtf8Text -PathValue $envPath
    $newLine = $script:OfflineBrowserVariableName + '=' + $BrowserPath
    # The first line that starts with the exact (case-sensitive) key is replaced up to, not
    # including, its own line ending.
    $match = [regex]::Match($content, '(?m)^AGENT_BROWSER_EXECUTABLE_PATH=[^\n]*?(?=\r?\n|\z)')
    if ($match.Success) {
        $content = $content.Substring(0, $match.Index) + $newLine + $content.Substring($match.Index + $match.Length)
    } else {
        if ($content.Length -gt 0 -and -not $content.EndsWith("`n")) {
            $content += "`r`n"
        }
        $content += $newLine + "`r`n"
    }
    $suffix = [guid]::NewGuid().ToString('N')
    $temporary = $envPath + '.tmp.' + $suffix
    $backup = $envPath + '.bak.' + $suffix
    try {
        [System.IO.File]::WriteAllBytes($temporary, (New-Object System.Text.UTF8Encoding($false, $true)).GetBytes($content))
        if ([System.IO.File]::Exists($envPath)) {
            [System.IO.File]::Replace($temporary, $envPath, $backup)
            [System.IO.File]::Delete($backup)
        } else {
            [System.IO.File]::Move($temporary, $envPath)
        }
    } finally {
        if ([System.IO.File]::Exists($temporary)) {
            [System.IO.File]::Delete($temporary)
        }
        if ([System.IO.File]::Exists($backup)) {
            if (-not [System.IO.File]::Exists($envPath)) {
                [System.IO.File]::Move($backup, $envPath)
            } else {
                [System.IO.File]::Delete($backup)
            }
        }
    }
    Set-ZarnUserEnvironmentVariable -Name $script:OfflineBrowserVariableName -Value $BrowserPath
    [System.Environment]::SetEnvironmentVariable($script:OfflineBrowserVariableName, $BrowserPath, [System.EnvironmentVariableTarget]::Process)
}

function Restore-OfflineBrowserConfiguration {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][object]$Snapshot)
    if ($Snapshot.EnvExisted) {
        [System.IO.File]::WriteAllBytes($Snapshot.EnvPath, [byte[]]$Snapshot.EnvBytes)
    } else {
        try {
            if ([System.IO.File]::Exists($Snapshot.EnvPath)) {
                [System.IO.File]::Delete($Snapshot.EnvPath)
            }
        } catch {
            $null = $_
        }
    }
    Set-ZarnUserRegistryValue -Name $script:OfflineBrowserVariableName -Value $Snapshot.UserValue.Value -Kind $Snapshot.UserValue.Kind
    [System.Environment]::SetEnvironmentVariable($script:OfflineBrowserVariableName, $Snapshot.ProcessValue, [System.EnvironmentVariableTarget]::Process)
}

function Install-WindowsOfflineBundle {
    [CmdletBinding()]
    param()
    Write-Info 'Installing the cached verified Zarn Windows offline bundle...'
    $manifestUri = Resolve-OfficialRuntimeUri -Uri $RuntimeManifestUrl
    $paths = Get-OfflineInstallPaths
    $cachePaths = Get-OfflineDownloadCachePaths

    $records = New-Object System.Collections.ArrayList
    $snapshot = $null
    $stageError = $null
    try {
        $cache = Assert-VerifiedOfflineCache -CacheDirectory $cachePaths.Cache -ManifestUri $manifestUri
        $spec = $cache.Spec
        Write-Host 'POST_DOWNLOAD_PROGRESS 8% cache-metadata-verified'
        Write-Host 'VERIFYING_SHA256 windows_offline_bundle'
        if ((Get-ZarnFileSha256 -PathValue $cache.ArchivePath) -cne $spec.Sha256) {
            throw 'Windows offline bundle integrity verification failed'
        }
        Write-Host 'SHA256_VERIFIED windows_offline_bundle'
        Write-Host 'POST_DOWNLOAD_PROGRESS 15% install-sha-verified'

        if (Test-OfflineEntryExists -PathValue $paths.Staging) {
            throw ('Offline install transaction directory already exists: ' + $paths.Staging)
        }
        $null = [System.IO.Directory]::CreateDirectory($paths.Staging)
        $stagedRoot = Expand-VerifiedOfflineArchive -ArchivePath $cache.ArchivePath -Destination $paths.BundleExtract `
            -ExpectedRoot $spec.Root -ExpectedUnpackedSize $spec.UnpackedSize -ReportPostDownloadProgress

        Assert-OfflineBundleLayout -StagedRoot $stagedRoot
        $stagedInstall = Join-Path $stagedRoot 'zarn-agent'
        $finalPython = Join-Path $paths.Home 'python'
        Set-OfflineVenvHome -StagedInstallRoot $stagedInstall -StagedPythonRoot (Join-Path $stagedRoot 'python') `
            -FinalInstallDir $paths.Install -FinalPythonHome $finalPython
        Write-OfflineRuntimeMetadata -StagedRoot $stagedInstall -Manifest $cache.Manifest -ManifestUri $manifestUri -BundleSpec $spec
        Write-Host 'POST_DOWNLOAD_PROGRESS 90% runtime-prepared'

        $plan = Get-OfflineComponentPlan -StagedRoot $stagedRoot -HomePath $paths.Home -InstallPath $paths.Install
        Clear-OfflineComponentBackups -Plan $plan
        Write-Host 'POST_DOWNLOAD_PROGRESS 92% atomic-swap-start'

        $snapshot = Get-OfflineBrowserConfigurationSnapshot
        Invoke-OfflineComponentSwap -Plan $plan -Records $records
        Set-OfflineBrowserConfiguration -BrowserPath (Join-Path (Join-Path $paths.Home 'browser') 'chrome.exe')
        Write-Host 'POST_DOWNLOAD_PROGRESS 96% runtime-installed'
        Write-Success 'Verified Windows offline bundle installed'
    } catch {
        $stageError = $_
        $notes = Undo-OfflineComponentSwap -Records $records
        if ($null -ne $snapshot) {
            try {
                Restore-OfflineBrowserConfiguration -Snapshot $snapshot
            } catch {
                $notes.Add('browser configuration restore: ' + (Get-ZarnErrorMessage -ErrorRecord $_))
            }
        }
        if ($notes.Count -gt 0) {
            $message = 'Offline install failed (' + (Get-ZarnErrorMessage -ErrorRecord $stageError) + '); rollback errors: ' + ($notes -join '; ')
            $stageError = New-Object System.Exception($message, $stageError.Exception)
        }
    }

    $cleanupError = $null
    if (Test-OfflineEntryExists -PathValue $paths.Staging) {
        try {
            Remove-SafeOfflineTransientDirectory -PathValue $paths.Staging
        } catch {
            $cleanupError = $_
        }
    }
    if ($null -ne $stageError) {
        $stageMessage = Get-ZarnErrorMessage -ErrorRecord $stageError
        if ($null -ne $cleanupError) {
            throw ('Offline install failed (' + $stageMessage + ') and staging cleanup failed: ' + (Get-ZarnErrorMessage -ErrorRecord $cleanupError))
        }
        throw $stageError
    }
    if ($null -ne $cleanupError) {
        throw $cleanupError
    }
}
