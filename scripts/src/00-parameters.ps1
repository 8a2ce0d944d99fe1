# Zarn Agent Installer for Windows
#
# The install engine that Zarn Setup carries. The host runs it once with -Manifest to learn the
# stages, then once per stage (-Stage <name> -NonInteractive -Json), each time in a fresh
# PowerShell process; every stage call ends with one compact JSON result frame on standard
# output. Run without a mode it performs the whole offline install in one process.
#
#   install.ps1 -Manifest                    the stage manifest as one JSON line
#   install.ps1 -Stage <name> -Json          one stage and its result frame
#   install.ps1 -RollbackRuntime             put back the runtime that the last install replaced
#   install.ps1 -ProtocolVersion             the stage-protocol version
#
# The script must stay valid for Windows PowerShell 5.1 and PowerShell 7, carry no byte-order
# mark, and hold only ASCII outside comment lines (Windows PowerShell 5.1 reads a file without a
# byte-order mark in the ANSI code page). It is built from scripts/src/*.ps1 joined in name order;
# dot-sourcing it defines its functions and settings without running anything.
#
# The parameters below are read by name throughout the engine ($ZarnHome, $InstallDir, $Json,
# ...), so a test that dot-sources the script can set them as plain variables.

[CmdletBinding(PositionalBinding = $false)]
param(
    # The path stage puts InstallDir itself on PATH instead of InstallDir\venv\Scripts.
    [switch]$NoVenv,

    # Developer online graph only.
    [switch]$SkipSetup,
    [string]$Branch = 'main',
    [string]$Commit = '',
    [string]$Tag = '',

    # The runtime manifest to install from.
    [string]$RuntimeManifestUrl = $(
        if ($env:ZARN_RUNTIME_MANIFEST_URL) { $env:ZARN_RUNTIME_MANIFEST_URL }
        else { 'https://@ZARN_RUNTIME_HOST@/runtime/latest.json' }
    ),

    # The Zarn home folder.
    [string]$ZarnHome = $(
        if ($env:ZARN_HOME) { $env:ZARN_HOME }
        elseif ($env:LOCALAPPDATA) { Join-Path $env:LOCALAPPDATA 'zarn' }
        else { Join-Path ([System.Environment]::GetFolderPath('LocalApplicationData')) 'zarn' }
    ),

    # The runtime's install directory. Its default follows the ZARN_HOME variable, not the
    # ZarnHome argument: a caller that moves the home folder sets ZARN_HOME or passes both.
    [string]$InstallDir = $(
        if ($env:ZARN_HOME) { Join-Path $env:ZARN_HOME 'zarn-agent' }
        elseif ($env:LOCALAPPDATA) { Join-Path (Join-Path $env:LOCALAPPDATA 'zarn') 'zarn-agent' }
        else { Join-Path (Join-Path ([System.Environment]::GetFolderPath('LocalApplicationData')) 'zarn') 'zarn-agent' }
    ),

    # Modes. For -Stage what counts is whether the parameter is present at all, not whether it
    # is empty: an empty name is answered with an error frame.
    [switch]$Manifest,
    [AllowEmptyString()][string]$Stage,
    [switch]$ProtocolVersion,
    [string]$Ensure = '',
    [switch]$PostInstall,
    [switch]$RollbackRuntime,

    # No production stage prompts, so this changes nothing on the production graph.
    [switch]$NonInteractive,

    # Machine output: result frames and the final JSON line of the full install.
    [switch]$Json,

    # Test-only isolation: the run must use a throw-away home directly inside the system
    # temporary folder, and user-level integration (user environment, shortcuts) is written
    # to files inside that home instead of the user's profile.
    [switch]$EphemeralUserIntegration,

    # Developer online graph only.
    [switch]$IncludeDesktop,
    [switch]$AllowOnlineDevelopmentInstall
)
