
# ---------------------------------------------------------------------------
# Script-wide settings and the per-process run state.
#
# Nothing here touches the machine: dot-sourcing the script only defines these values and the
# functions. The start-up steps that change the process (console encoding, TEMP/TMP long names,
# the stage table announcement) run in Initialize-InstallerProcess, called by the entry.
# ---------------------------------------------------------------------------

# Every error stops the script unless a step catches it.
$ErrorActionPreference = 'Stop'
# Windows PowerShell 5.1 repaints progress bars on every received byte and slows downloads by a
# factor of ten to a hundred.
$ProgressPreference = 'SilentlyContinue'

# The stage-protocol version. It changes only when the manifest schema, the meaning of the
# stage-name set or the shape of the JSON output breaks; adding a stage does not change it.
$script:ZarnProtocolVersion = 1

# The official runtime host (a build setting) and the only URL space the script downloads from.
$script:ZarnRuntimeHost = '@ZARN_RUNTIME_HOST@'
$script:ZarnRuntimeBase = 'https://' + $script:ZarnRuntimeHost + '/runtime/'
$script:ZarnDefaultManifestUrl = $script:ZarnRuntimeBase + 'latest.json'

$script:ZarnIsWindows = ([System.Environment]::OSVersion.Platform -eq [System.PlatformID]::Win32NT)
# Windows file names compare without regard to case; elsewhere two spellings are two files, and
# treating them as one would let a path check pass for a directory it never meant.
if ($script:ZarnIsWindows) {
    $script:ZarnPathComparison = [System.StringComparison]::OrdinalIgnoreCase
} else {
    $script:ZarnPathComparison = [System.StringComparison]::Ordinal
}
# Off Windows there is no machine-scope environment store; the PATH this process inherited
# stands in for it when a stage refreshes PATH.
$script:ZarnInheritedPath = [System.Environment]::GetEnvironmentVariable('PATH')

# Download limits (powers of two: 1MB is 1,048,576 bytes).
$script:ZarnManifestMaxBytes = 1MB
$script:ZarnBundleMaxBytes = 8GB
$script:ZarnUnpackedMaxBytes = 16GB
$script:ZarnStreamDefaultMaxBytes = 1GB
$script:ZarnDownloadChunkBytes = 1MB
$script:ZarnDownloadSyncBytes = 32MB
$script:ZarnHttpTimeoutMilliseconds = 120000
$script:ZarnUserAgent = 'Zarn-Setup/1.0'

# Names inside the home folder.
$script:ZarnInstallDirName = 'zarn-agent'
$script:ZarnVerifiedCacheName = '.zarn-offline-verified-cache'
$script:ZarnVerifiedCachePreviousName = '.zarn-offline-verified-cache.previous'
$script:ZarnCacheStagingPrefix = '.zarn-offline-cache-staging-'
$script:ZarnTransactionPrefix = '.zarn-offline-transaction-'
$script:ZarnTransientNamePattern = '^\.zarn-offline-(?:transaction|cache-staging)-[0-9a-f]{32}\z'
$script:ZarnBundleRoot = 'zarn-windows-x64'
$script:ZarnSourceRoot = 'zarn-runtime'
# The verified download cache's three files: written by the download stage, read by the install.
$script:ZarnBundleFileName = 'zarn-windows-x64.zip'
$script:ZarnCacheManifestFileName = 'manifest.json'
$script:ZarnCacheMarkerFileName = 'verified-cache.json'

# Per-process run state. Nothing of it outlives the process: what one stage leaves for a later
# one goes through the disk or the user environment.
#   SoftSkipReason     set by a worker to turn its successful run into skipped (cleared per stage)
#   ErrorFrameWritten  a stage runner wrote a failing frame; the entry writes no second one
#   ExitCode           the status the entry ends the process with ($null: none of its own)
$script:ZarnRunState = @{
    SoftSkipReason    = $null
    ErrorFrameWritten = $false
    ExitCode          = $null
}
