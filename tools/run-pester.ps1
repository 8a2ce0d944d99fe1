# Runs the install engine's Pester suite (scripts/tests) against the joined build/install.ps1
# and exits non-zero when any test fails.
$ErrorActionPreference = 'Stop'
$module = $env:PESTER_MODULE
if (-not $module) { throw 'PESTER_MODULE must name Pester.psd1 (./run test sets it)' }
Import-Module $module -MinimumVersion 5.0
$root = Split-Path -Parent $PSScriptRoot
# The tests dot-source (and run) the joined engine named here.
if (-not $env:ZARN_INSTALL_SCRIPT) { $env:ZARN_INSTALL_SCRIPT = Join-Path $root 'build/install.ps1' }
if (-not (Test-Path -LiteralPath $env:ZARN_INSTALL_SCRIPT -PathType Leaf)) {
    throw "The joined install engine $($env:ZARN_INSTALL_SCRIPT) is missing; build it first (./run build)"
}
$config = New-PesterConfiguration
$config.Run.Path = Join-Path $root 'scripts/tests'
$config.Run.Exit = $true
$config.Output.Verbosity = 'Normal'
$config.TestResult.Enabled = $false
if ($env:PESTER_FILTER) { $config.Filter.FullName = $env:PESTER_FILTER }
Invoke-Pester -Configuration $config
