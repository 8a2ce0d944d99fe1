# Runs the joined install engine the way the host does: its own PowerShell process with
# -NoProfile -ExecutionPolicy Bypass -File <script> and the call's arguments. Dot-source it from
# BeforeAll; the engine is named by $env:ZARN_INSTALL_SCRIPT (default build/install.ps1).

function Get-TestEnginePath {
    [CmdletBinding()]
    param()
    if ($env:ZARN_INSTALL_SCRIPT) { return $env:ZARN_INSTALL_SCRIPT }
    return (Join-Path (Split-Path -Parent (Split-Path -Parent $PSScriptRoot)) 'build/install.ps1')
}

function Get-TestPwshPath {
    # The pwsh launcher on PATH (the .NET tool shim); this process itself may be "dotnet".
    [CmdletBinding()]
    param()
    $command = Get-Command -Name 'pwsh' -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1
    if ($null -eq $command) { throw 'pwsh is not on PATH' }
    return $command.Source
}

function Invoke-TestEngine {
    # Returns ExitCode, Lines (standard output lines), Stdout and Stderr. Environment entries
    # replace the inherited ones; a $null value removes the variable.
    [CmdletBinding()]
    param(
        [string[]]$Arguments = @(),
        [hashtable]$Environment = @{},
        [string]$WorkingDirectory = $TestDrive
    )
    $info = [System.Diagnostics.ProcessStartInfo]::new((Get-TestPwshPath))
    foreach ($a in @('-NoProfile', '-ExecutionPolicy', 'Bypass', '-File', (Get-TestEnginePath)) + $Arguments) {
        $info.ArgumentList.Add($a)
    }
    foreach ($name in $Environment.Keys) {
        if ($null -eq $Environment[$name]) {
            $null = $info.Environment.Remove($name)
        } else {
            $info.Environment[$name] = [string]$Environment[$name]
        }
    }
    $info.WorkingDirectory = $WorkingDirectory
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    $info.RedirectStandardInput = $true
    $info.UseShellExecute = $false
    $process = [System.Diagnostics.Process]::Start($info)
    # Nothing is written to the script's standard input; it reads end-of-input at once.
    $process.StandardInput.Close()
    $stderr = $process.StandardError.ReadToEndAsync()
    $stdout = $process.StandardOutput.ReadToEnd()
    $process.WaitForExit()
    $lines = @($stdout -split "`n" | ForEach-Object { $_.TrimEnd("`r") })
    if ($lines.Count -gt 0 -and $lines[-1] -eq '') { $lines = @($lines | Select-Object -SkipLast 1) }
    return [pscustomobject]@{
        ExitCode = $process.ExitCode
        Lines    = $lines
        Stdout   = $stdout
        Stderr   = $stderr.Result
    }
}

function Get-TestJsonLines {
    # The lines of an engine's output that are JSON objects, parsed.
    [CmdletBinding()]
    param([AllowEmptyCollection()][string[]]$Lines = @())
    foreach ($line in $Lines) {
        if (-not $line.StartsWith('{')) { continue }
        try { ConvertFrom-Json -InputObject $line } catch { $null = $_ }
    }
}

function New-TestEphemeralHome {
    # A throw-away home directly inside the system temporary folder, as -EphemeralUserIntegration
    # demands. Remove it with Remove-Item -Recurse in AfterEach/AfterAll.
    [CmdletBinding()]
    param()
    $path = Join-Path ([System.IO.Path]::GetTempPath()) ('zarn-test-home-' + [guid]::NewGuid().ToString('N'))
    $null = New-Item -ItemType Directory -Path $path
    return $path
}

function Get-TestHostLines {
    # The text of the host (information) records among captured output, one string each.
    [CmdletBinding()]
    param([AllowEmptyCollection()][object[]]$Records = @())
    foreach ($record in $Records) {
        if ($record -is [System.Management.Automation.InformationRecord]) { [string]$record.MessageData }
    }
}
