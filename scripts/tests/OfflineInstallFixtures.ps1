# Fixture helpers for the offline install tests: real bundles from tools/make_bundle.py, a
# verified download cache as the download stage leaves it, and a listing of a folder tree with
# the SHA-256 of every file, so that "exactly as before" can be checked to the byte.
# Dot-sourced by the *.Tests.ps1 files in their BeforeAll blocks.

function Get-TestRepositoryRoot {
    return (Split-Path -Parent (Split-Path -Parent $PSScriptRoot))
}

function Get-TestManifestUrl {
    param([Parameter(Mandatory = $true)][string]$Version)
    return ('https://localhost/runtime/releases/' + $Version + '/manifest.json')
}

function New-TestRuntimeRelease {
    # Generates one release (bundle + manifest) below Out and returns its release folder.
    param(
        [Parameter(Mandatory = $true)][string]$Out,
        [string]$Version = '1.0.6',
        [string[]]$Arguments = @()
    )
    $generator = Join-Path (Join-Path (Get-TestRepositoryRoot) 'tools') 'make_bundle.py'
    $output = & python3 $generator --out $Out --version $Version --no-latest @Arguments 2>&1
    if ($LASTEXITCODE -ne 0) {
        throw ('make_bundle.py failed: ' + ($output -join "`n"))
    }
    return (Join-Path (Join-Path (Join-Path $Out 'runtime') 'releases') $Version)
}

function Publish-TestVerifiedCache {
    # Leaves the verified download cache of one release in a home folder, as the download stage
    # does after a successful verification of ManifestUrl.
    param(
        [Parameter(Mandatory = $true)][string]$HomePath,
        [Parameter(Mandatory = $true)][string]$ReleaseDir,
        [Parameter(Mandatory = $true)][string]$ManifestUrl
    )
    $cache = Join-Path $HomePath '.zarn-offline-verified-cache'
    if (Test-Path -LiteralPath $cache) { Remove-Item -LiteralPath $cache -Recurse -Force }
    $null = New-Item -ItemType Directory -Path $cache -Force
    $manifestText = [System.IO.File]::ReadAllText((Join-Path $ReleaseDir 'manifest.json'))
    [System.IO.File]::WriteAllText((Join-Path $cache 'manifest.json'), $manifestText)
    $manifest = $manifestText | ConvertFrom-Json
    $archive = Get-ChildItem -LiteralPath $ReleaseDir -Filter 'zarn-windows-x64-*.zip' | Select-Object -First 1
    Copy-Item -LiteralPath $archive.FullName -Destination (Join-Path $cache 'zarn-windows-x64.zip')
    $marker = [ordered]@{
        schema_version        = 1
        manifest_url          = $ManifestUrl
        offline_bundle_sha256 = $manifest.downloads.windows_offline_bundle.sha256
        verified_at           = '2026-01-01T00:00:00Z'
    }
    [System.IO.File]::WriteAllText((Join-Path $cache 'verified-cache.json'), ($marker | ConvertTo-Json))
    return $cache
}

function Get-TestTreeListing {
    # Every path below Root (hidden ones included) with its kind and, for files, its SHA-256,
    # sorted; two listings are equal only when the trees are equal to the byte.
    param(
        [Parameter(Mandatory = $true)][string]$Root,
        [string[]]$ExcludeNames = @()
    )
    $rootFull = [System.IO.Path]::GetFullPath($Root).TrimEnd('/', '\')
    $lines = New-Object System.Collections.Generic.List[string]
    foreach ($item in @(Get-ChildItem -LiteralPath $rootFull -Recurse -Force)) {
        $relative = $item.FullName.Substring($rootFull.Length + 1).Replace('\', '/')
        if ($ExcludeNames -contains $relative.Split('/')[0]) { continue }
        if ($item.PSIsContainer) {
            $lines.Add($relative + '/')
        } else {
            $hash = (Get-FileHash -LiteralPath $item.FullName -Algorithm SHA256).Hash.ToLowerInvariant()
            $lines.Add($relative + ' ' + $hash)
        }
    }
    $array = $lines.ToArray()
    [System.Array]::Sort($array, [System.StringComparer]::Ordinal)
    return ,$array
}

function Get-TestHomeListing {
    # The home folder's listing without the emulated user environment (.zarn-user-integration,
    # which stands in for the user's registry and profile folders); tests compare the values
    # of the user variables themselves.
    param([Parameter(Mandatory = $true)][string]$HomePath)
    return (Get-TestTreeListing -Root $HomePath -ExcludeNames @('.zarn-user-integration'))
}

function New-TestParameterFilter {
    # A Mock parameter filter with the expected values written into it. A filter that reads test
    # variables instead would see the mocked function's caller's locals of the same name first.
    param([Parameter(Mandatory = $true)][hashtable]$Equals, [hashtable]$Like = @{})
    $terms = @()
    foreach ($name in $Equals.Keys) { $terms += ('$' + $name + " -eq '" + $Equals[$name].Replace("'", "''") + "'") }
    foreach ($name in $Like.Keys) { $terms += ('$' + $name + " -like '" + $Like[$name].Replace("'", "''") + "'") }
    return [scriptblock]::Create($terms -join ' -and ')
}

function Copy-TestTree {
    # Copies a folder tree (hidden entries included) to a new path.
    param(
        [Parameter(Mandatory = $true)][string]$Source,
        [Parameter(Mandatory = $true)][string]$Destination
    )
    Copy-Item -LiteralPath $Source -Destination $Destination -Recurse -Force
}

function Invoke-TestCapturingError {
    # Runs an engine call, keeps every line it printed in $script:stageOutput (also the lines
    # before a failure), and returns the error it failed with, or $null.
    param([Parameter(Mandatory = $true)][scriptblock]$Action)
    $script:stageOutput = New-Object System.Collections.Generic.List[string]
    try {
        & $Action 6>&1 | ForEach-Object {
            if ($_ -is [System.Management.Automation.InformationRecord]) { $script:stageOutput.Add([string]$_.MessageData) }
            else { $script:stageOutput.Add([string]$_) }
        }
        return $null
    } catch {
        return $_
    }
}
