# The local HTTPS runtime host as a Pester fixture. Dot-source it from BeforeAll:
#
#   BeforeAll {
#       . (Join-Path $PSScriptRoot 'TestRuntimeHost.ps1')
#       $www = Join-Path $TestDrive 'www'
#       $bundle = New-TestRuntimeBundle -Out $www                      # tools/make_bundle.py
#       $server = Start-TestRuntimeHost -Root $www                      # tools/runtime_host.py
#   }
#   AfterAll { Stop-TestRuntimeHost }
#
# Trust. The server's certificate comes from a test CA (build/runtime-host/ca.pem). .NET on Linux
# reads SSL_CERT_FILE from the process's native environment, which $env: cannot change after the
# process started. So:
#   - child processes (a stage run as `pwsh -File build/install.ps1 -Stage ...`, curl) trust the
#     host because Start-TestRuntimeHost sets $env:SSL_CERT_FILE (and CURL_CA_BUNDLE for curl,
#     which ignores SSL_CERT_FILE) before they start;
#   - HttpClient inside the test process itself trusts it only when that pwsh was started with
#     SSL_CERT_FILE naming the same ca.pem; `./run test` does that. The file may appear after the
#     start, as long as no TLS connection was tried before (a failed look-up is cached for a few
#     seconds). Test-TestRuntimeHostProcessTrust tells whether this process has it.
#
# Port 443 is shared by every test run on the machine: the server waits (up to -WaitSeconds) for
# another runtime host to stop before it binds. The server also stops by itself when this pwsh
# process ends, so a crashed test run never keeps the port.

$global:ZarnTestRuntimeHostRepo = Split-Path -Parent (Split-Path -Parent $PSScriptRoot)

function Get-TestRuntimeHostPython {
    [CmdletBinding()]
    param()
    if ($env:ZARN_PYTHON) { return $env:ZARN_PYTHON }
    if (Test-Path -LiteralPath '/usr/bin/python3' -PathType Leaf) { return '/usr/bin/python3' }
    return 'python3'
}

function Get-TestRuntimeHostStateDirectory {
    [CmdletBinding()]
    param()
    return (Join-Path (Join-Path $global:ZarnTestRuntimeHostRepo 'build') 'runtime-host')
}

function Invoke-TestRuntimeHostTool {
    # Runs a tools/*.py script and returns its standard output lines; throws with its error output.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory)] [string] $Tool,
        [string[]] $Arguments = @()
    )
    $info = [System.Diagnostics.ProcessStartInfo]::new((Get-TestRuntimeHostPython))
    $info.ArgumentList.Add((Join-Path (Join-Path $global:ZarnTestRuntimeHostRepo 'tools') $Tool))
    foreach ($a in $Arguments) { $info.ArgumentList.Add($a) }
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    $info.UseShellExecute = $false
    $process = [System.Diagnostics.Process]::Start($info)
    $stderr = $process.StandardError.ReadToEndAsync()
    $stdout = $process.StandardOutput.ReadToEnd()
    $process.WaitForExit()
    if ($process.ExitCode -ne 0) {
        throw "$Tool $($Arguments -join ' ') failed with exit status $($process.ExitCode): $($stderr.Result.Trim())"
    }
    return @($stdout -split "`n" | Where-Object { $_ -ne '' })
}

function New-TestRuntimeBundle {
    # Writes a bundle with tools/make_bundle.py under $Out/runtime and returns what a test needs:
    # the parsed release manifest, the file paths and the URL path of the bundle.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory)] [string] $Out,
        [string] $Version = '1.0.6',
        [string[]] $Arguments = @()
    )
    $paths = Invoke-TestRuntimeHostTool -Tool 'make_bundle.py' -Arguments (@('--out', $Out, '--version', $Version) + $Arguments)
    $manifestPath = @($paths | Where-Object { $_ -like '*manifest.json' })[0]
    $bundlePath = @($paths | Where-Object { $_ -like '*.zip' })[0]
    $manifest = Get-Content -LiteralPath $manifestPath -Raw | ConvertFrom-Json
    $releaseFolder = Split-Path -Leaf (Split-Path -Parent $bundlePath)
    return [pscustomobject]@{
        Root          = $Out
        Version       = $Version
        Manifest      = $manifest
        ManifestPath  = $manifestPath
        ManifestUrl   = "https://localhost/runtime/releases/$releaseFolder/manifest.json"
        LatestPath    = @($paths | Where-Object { $_ -like '*latest.json' })[0]
        BundlePath    = $bundlePath
        BundleUrlPath = "/runtime/releases/$releaseFolder/$(Split-Path -Leaf $bundlePath)"
        Sha256        = $manifest.downloads.windows_offline_bundle.sha256
        Size          = [long]$manifest.downloads.windows_offline_bundle.size
    }
}

function Start-TestRuntimeHost {
    # Starts tools/runtime_host.py serving $Root/runtime, waits until it listens, and points
    # SSL_CERT_FILE (and CURL_CA_BUNDLE) of this process, and so of its children, at the test CA.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory)] [string] $Root,
        [int] $Port = 443,
        [string] $StateDirectory = (Get-TestRuntimeHostStateDirectory),
        [int] $WaitSeconds = 600
    )
    # A server that an earlier test file of this process left running would hold the port, and
    # this one would wait for it in vain: stop it first.
    if ($null -ne $global:ZarnTestRuntimeHost) {
        Write-Warning "Stopping the test runtime host left running (pid $($global:ZarnTestRuntimeHost.Process.Id)); call Stop-TestRuntimeHost in AfterAll"
        Stop-TestRuntimeHost
    }
    $Root = [System.IO.Path]::GetFullPath($Root)
    $logFile = Join-Path ([System.IO.Path]::GetTempPath()) ('zarn-runtime-host-' + [guid]::NewGuid().ToString('N') + '.log')
    $info = [System.Diagnostics.ProcessStartInfo]::new((Get-TestRuntimeHostPython))
    $arguments = @((Join-Path (Join-Path $global:ZarnTestRuntimeHostRepo 'tools') 'runtime_host.py'),
        '--root', $Root, '--state', $StateDirectory, '--port', [string]$Port,
        '--wait', [string]$WaitSeconds, '--parent-pid', [string]$PID, '--log', $logFile)
    foreach ($a in $arguments) { $info.ArgumentList.Add($a) }
    # Standard error is left to the console: it carries the notice while the port is taken.
    $info.RedirectStandardOutput = $true
    $info.UseShellExecute = $false
    $process = [System.Diagnostics.Process]::Start($info)

    $ready = $null
    $ca = $null
    $deadline = [DateTime]::UtcNow.AddSeconds($WaitSeconds + 60)
    while ($null -eq $ready -or $null -eq $ca) {
        $left = [int][Math]::Max(0, ($deadline - [DateTime]::UtcNow).TotalMilliseconds)
        $read = $process.StandardOutput.ReadLineAsync()
        if (-not $read.Wait($left)) {
            $process.Kill()
            throw "The test runtime host did not become ready within $($WaitSeconds + 60) s; log: $logFile"
        }
        $line = $read.Result
        if ($null -eq $line) {
            $process.WaitForExit()
            $log = ''
            if (Test-Path -LiteralPath $logFile) { $log = (Get-Content -LiteralPath $logFile -Raw).Trim() }
            throw "The test runtime host exited with status $($process.ExitCode) before it was ready: $log"
        }
        if ($line.StartsWith('RUNTIME_HOST_READY ')) { $ready = $line.Substring(19) }
        if ($line.StartsWith('RUNTIME_HOST_CA ')) { $ca = $line.Substring(16) }
    }

    $global:ZarnTestRuntimeHost = [pscustomobject]@{
        Process            = $process
        BaseUri            = $ready
        CaFile             = $ca
        Root               = $Root
        Port               = $Port
        LogFile            = $logFile
        SavedSslCertFile   = $env:SSL_CERT_FILE
        SavedCurlCaBundle  = $env:CURL_CA_BUNDLE
    }
    $env:SSL_CERT_FILE = $ca
    $env:CURL_CA_BUNDLE = $ca
    return $global:ZarnTestRuntimeHost
}

function Stop-TestRuntimeHost {
    # Stops the server (SIGTERM, then a kill after 10 s), restores the trust variables and deletes
    # the log. Does nothing when no server runs.
    [CmdletBinding()]
    param()
    $server = $global:ZarnTestRuntimeHost
    if ($null -eq $server) { return }
    if (-not $server.Process.HasExited) {
        if (Test-Path -LiteralPath '/bin/kill') { & /bin/kill -TERM $server.Process.Id }
        if (-not $server.Process.WaitForExit(10000)) { $server.Process.Kill() }
        $server.Process.WaitForExit()
    }
    $env:SSL_CERT_FILE = $server.SavedSslCertFile
    $env:CURL_CA_BUNDLE = $server.SavedCurlCaBundle
    Remove-Item -LiteralPath $server.LogFile -Force -ErrorAction SilentlyContinue
    $global:ZarnTestRuntimeHost = $null
}

function Get-TestRuntimeHostLog {
    # The server's log so far (one line per request, handshake failures, start-up notes).
    [CmdletBinding()]
    param()
    if ($null -eq $global:ZarnTestRuntimeHost -or -not (Test-Path -LiteralPath $global:ZarnTestRuntimeHost.LogFile)) { return '' }
    return (Get-Content -LiteralPath $global:ZarnTestRuntimeHost.LogFile -Raw)
}

function Test-TestRuntimeHostProcessTrust {
    # True when this process was started with SSL_CERT_FILE naming the running host's CA, so that
    # HttpClient in this very process trusts the host (see the note at the top).
    [CmdletBinding()]
    param()
    if ($null -eq $global:ZarnTestRuntimeHost -or -not (Test-Path -LiteralPath '/proc/self/environ')) { return $false }
    $entries = [System.IO.File]::ReadAllText('/proc/self/environ').Split([char]0)
    return ($entries -contains ('SSL_CERT_FILE=' + $global:ZarnTestRuntimeHost.CaFile))
}

function Set-TestRuntimeHostMisbehaviour {
    # Makes the running host misbehave for one URL path (read at every request, no restart):
    #   Set-TestRuntimeHostMisbehaviour -Path $bundle.BundleUrlPath -Mode truncate -Options @{ bytes = 100 }
    # Modes and options: status (code, body), redirect (location, code), wrong-length (declared),
    # truncate (bytes), overlong (extra, length: none|file|body), slow (rate), no-length
    # (framing: close|chunked); every mode that sends the file also takes rate (bytes/s).
    [CmdletBinding()]
    param(
        [Parameter(Mandatory)] [string] $Path,
        [Parameter(Mandatory)]
        [ValidateSet('status', 'redirect', 'wrong-length', 'truncate', 'overlong', 'slow', 'no-length')]
        [string] $Mode,
        [hashtable] $Options = @{},
        [string] $Root
    )
    $rules = Get-TestRuntimeHostMisbehaviourRules -Root $Root
    $rule = [ordered]@{ mode = $Mode }
    foreach ($key in $Options.Keys) { $rule[$key] = $Options[$key] }
    $rules[$Path] = $rule
    Write-TestRuntimeHostMisbehaviourRules -Root $Root -Rules $rules
}

function Clear-TestRuntimeHostMisbehaviour {
    # Removes the rule for one URL path, or every rule without -Path.
    [CmdletBinding()]
    param(
        [string] $Path,
        [string] $Root
    )
    $rules = [ordered]@{}
    if ($Path) {
        $rules = Get-TestRuntimeHostMisbehaviourRules -Root $Root
        $rules.Remove($Path)
    }
    Write-TestRuntimeHostMisbehaviourRules -Root $Root -Rules $rules
}

function Get-TestRuntimeHostMisbehaviourFile {
    [CmdletBinding()]
    param([string] $Root)
    if (-not $Root) {
        if ($null -eq $global:ZarnTestRuntimeHost) { throw 'No test runtime host is running; pass -Root' }
        $Root = $global:ZarnTestRuntimeHost.Root
    }
    return (Join-Path $Root '.misbehave.json')
}

function Get-TestRuntimeHostMisbehaviourRules {
    [CmdletBinding()]
    param([string] $Root)
    $file = Get-TestRuntimeHostMisbehaviourFile -Root $Root
    $rules = [ordered]@{}
    if (Test-Path -LiteralPath $file) {
        $parsed = Get-Content -LiteralPath $file -Raw | ConvertFrom-Json
        foreach ($p in $parsed.PSObject.Properties) { $rules[$p.Name] = $p.Value }
    }
    return $rules
}

function Write-TestRuntimeHostMisbehaviourRules {
    # Written through a temporary name and a rename: the server never reads half a file.
    [CmdletBinding()]
    param(
        [string] $Root,
        [Parameter(Mandatory)] [System.Collections.IDictionary] $Rules
    )
    $file = Get-TestRuntimeHostMisbehaviourFile -Root $Root
    if ($Rules.Count -eq 0) {
        Remove-Item -LiteralPath $file -Force -ErrorAction SilentlyContinue
        return
    }
    $tmp = $file + '.tmp'
    $json = ConvertTo-Json -InputObject $Rules -Depth 5
    [System.IO.File]::WriteAllText($tmp, $json, [System.Text.UTF8Encoding]::new($false))
    [System.IO.File]::Move($tmp, $file, $true)
}
