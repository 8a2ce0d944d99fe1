
# ---------------------------------------------------------------------------
# Offline bundle download and verification: the windows-bundle-download stage.
#
# Fetches the runtime manifest, validates the Windows offline bundle it describes, streams the
# bundle into a staging directory under strict size rules, verifies its SHA-256 digest and only
# then publishes manifest, archive and a cache marker as the verified download cache, which the
# install stage reads. A failed run leaves an earlier verified cache exactly as it was.
# ---------------------------------------------------------------------------

function Get-ZarnErrorMessage {
    # The message of an error as a person should read it. PowerShell wraps exceptions thrown by
    # .NET methods ("Exception calling ... with 0 argument(s)"); the inner message is the one.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][object]$ErrorRecord)
    $exception = $ErrorRecord
    if ($ErrorRecord -is [System.Management.Automation.ErrorRecord]) { $exception = $ErrorRecord.Exception }
    if (-not ($exception -is [System.Exception])) { return [string]$ErrorRecord }
    while ($null -ne $exception.InnerException -and (
            $exception -is [System.Management.Automation.MethodInvocationException] -or
            $exception -is [System.Reflection.TargetInvocationException] -or
            ($exception -is [System.AggregateException] -and $exception.InnerExceptions.Count -eq 1))) {
        $exception = $exception.InnerException
    }
    return $exception.Message
}

function Get-ZarnExceptionChainText {
    # "message: cause: cause" for an error whose causes carry the useful part (a TLS failure
    # says "see inner exception").
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][object]$ErrorRecord)
    $exception = $ErrorRecord
    if ($ErrorRecord -is [System.Management.Automation.ErrorRecord]) { $exception = $ErrorRecord.Exception }
    $messages = New-Object System.Collections.Generic.List[string]
    while ($null -ne $exception) {
        $wrapper = $exception -is [System.Management.Automation.MethodInvocationException] -or
            $exception -is [System.Reflection.TargetInvocationException] -or $exception -is [System.AggregateException]
        if (-not $wrapper -or $null -eq $exception.InnerException) {
            $text = $exception.Message
            if (-not $messages.Contains($text)) { $messages.Add($text) }
        }
        $exception = $exception.InnerException
    }
    return ($messages -join ': ')
}

function Initialize-ZarnHttpClientSupport {
    [CmdletBinding()]
    param()
    if (-not ('System.Net.Http.HttpClient' -as [type])) {
        Add-Type -AssemblyName System.Net.Http
    }
    # .NET Framework 4.x may still default to TLS 1.0 for Windows PowerShell 5.1.
    if ($PSVersionTable.PSEdition -ne 'Core') {
        [System.Net.ServicePointManager]::SecurityProtocol = [System.Net.ServicePointManager]::SecurityProtocol -bor [System.Net.SecurityProtocolType]::Tls12
    }
}

function Copy-VerifiedRuntimeStream {
    # Copies a response body to a new file under the size rules and returns the byte count.
    # The body is written to <Destination>.part and renamed only when complete, so a partial
    # file never carries the final name.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][System.IO.Stream]$InputStream,
        [Parameter(Mandatory = $true)][string]$Destination,
        [long]$ExpectedSize = -1,
        [long]$MaximumSize = $script:ZarnStreamDefaultMaxBytes,
        [long]$ContentLength = -1,
        [switch]$ReportProgress
    )
    if ($MaximumSize -le 0 -or ($ExpectedSize -ge 0 -and $ExpectedSize -gt $MaximumSize)) {
        throw 'Invalid runtime download size policy'
    }
    $Destination = Get-ZarnFullPath -PathValue $Destination
    $parent = [System.IO.Path]::GetDirectoryName($Destination)
    $null = [System.IO.Directory]::CreateDirectory($parent)
    if ([System.IO.File]::Exists($Destination) -or [System.IO.Directory]::Exists($Destination)) {
        throw 'Runtime download destination already exists'
    }
    if ($ContentLength -ge 0 -and $ContentLength -gt $MaximumSize) {
        throw 'Runtime download exceeds the permitted size'
    }
    if ($ContentLength -ge 0 -and $ExpectedSize -ge 0 -and $ContentLength -ne $ExpectedSize) {
        throw 'Runtime download Content-Length does not match the manifest'
    }

    $partial = $Destination + '.part'
    $file = $null
    $published = $false
    $total = -1L
    if ($ExpectedSize -ge 0) { $total = $ExpectedSize } elseif ($ContentLength -ge 0) { $total = $ContentLength }
    # Where the stream offers it (.NET 7 and later) one read fills the whole 1 MiB chunk, which
    # keeps the work of this loop per byte low; elsewhere a read returns what has arrived.
    $memoryType = 'System.Memory[byte]' -as [type]
    $fillChunk = $false
    if ($null -ne $memoryType) {
        $fillChunk = $null -ne $InputStream.GetType().GetMethod('ReadAtLeastAsync',
            [type[]]@($memoryType, [int], [bool], [System.Threading.CancellationToken]))
    }
    $count = 0L
    $clock = [System.Diagnostics.Stopwatch]::StartNew()
    $culture = [System.Globalization.CultureInfo]::InvariantCulture
    try {
        if ([System.IO.File]::Exists($partial)) { [System.IO.File]::Delete($partial) }
        # Shared with nobody: no other process reads or changes the bytes before verification.
        $file = New-Object System.IO.FileStream($partial, [System.IO.FileMode]::CreateNew, [System.IO.FileAccess]::Write,
            [System.IO.FileShare]::None, 1, [System.IO.FileOptions]::None)
        $buffer = New-Object byte[] $script:ZarnDownloadChunkBytes
        $memory = $null
        if ($fillChunk) { $memory = $memoryType::new($buffer) }
        $noCancellation = [System.Threading.CancellationToken]::None
        $synced = 0L
        $lastPercent = -1L
        $lastReport = [System.TimeSpan]::Zero
        while ($true) {
            if ($fillChunk) {
                $task = $InputStream.ReadAtLeastAsync($memory, $buffer.Length, $false, $noCancellation).AsTask()
            } else {
                $task = $InputStream.ReadAsync($buffer, 0, $buffer.Length)
            }
            # A connection that delivers nothing for the read timeout must not hold the stage
            # forever. A failed read is reported by GetResult with its own exception.
            $settled = $true
            try { $settled = $task.Wait($script:ZarnHttpTimeoutMilliseconds) } catch { $settled = $true }
            if (-not $settled) {
                $InputStream.Dispose()
                throw ('Runtime download stalled: no data for ' + ($script:ZarnHttpTimeoutMilliseconds / 1000) + ' seconds')
            }
            $read = [int]$task.GetAwaiter().GetResult()
            if ($read -le 0) { break }
            $count += $read
            if ($count -gt $MaximumSize -or ($ExpectedSize -ge 0 -and $count -gt $ExpectedSize)) {
                throw 'Runtime download exceeded its declared size'
            }
            $file.Write($buffer, 0, $read)
            # Written through to the disk as the download goes, while the network is the slower
            # side, so that the final flush has only the last stretch left to write.
            if ($count - $synced -ge $script:ZarnDownloadSyncBytes) {
                $file.Flush($true)
                $synced = $count
            }
            if ($ReportProgress) {
                $percent = 0L
                if ($total -gt 0) { $percent = [long][System.Math]::Min(99, [System.Math]::Floor($count * 100.0 / $total)) }
                $elapsed = $clock.Elapsed
                if ($lastPercent -lt 0 -or $percent -ge $lastPercent + 1 -or ($elapsed - $lastReport).TotalMilliseconds -ge 250) {
                    $totalText = 'unknown'
                    if ($total -ge 0) { $totalText = [string]::Format($culture, '{0:F1} MiB', ($total / 1MB)) }
                    $speed = ($count / 1MB) / [System.Math]::Max($elapsed.TotalSeconds, 0.001)
                    Write-Host ([string]::Format($culture, 'DOWNLOAD_PROGRESS {0}% {1:F1} MiB / {2} {3:F1} MiB/s', $percent, ($count / 1MB), $totalText, $speed))
                    $lastPercent = $percent
                    $lastReport = $elapsed
                }
            }
        }
        # Through to the disk before the name says the file is complete.
        $file.Flush($true)
        $file.Dispose()
        $file = $null
        if ($ExpectedSize -ge 0 -and $count -ne $ExpectedSize) {
            throw 'Runtime download size does not match the manifest'
        }
        # Fails if the destination has appeared meanwhile.
        [System.IO.File]::Move($partial, $Destination)
        $published = $true
        if ($ReportProgress) {
            $final = $count
            if ($total -ge 0) { $final = $total }
            $speed = ($count / 1MB) / [System.Math]::Max($clock.Elapsed.TotalSeconds, 0.001)
            Write-Host ([string]::Format($culture, 'DOWNLOAD_PROGRESS 100% {0:F1} MiB / {1:F1} MiB {2:F1} MiB/s', ($count / 1MB), ($final / 1MB), $speed))
        }
    } catch {
        if ($null -ne $file) { $file.Dispose() }
        if ([System.IO.File]::Exists($partial)) { [System.IO.File]::Delete($partial) }
        # Only a file this call put there is removed; an existing one was refused above.
        if ($published -and [System.IO.File]::Exists($Destination)) { [System.IO.File]::Delete($Destination) }
        throw
    }
    return $count
}

function Receive-OfficialRuntimeFile {
    # Downloads one URL of the official runtime URL space to a new file and returns the number
    # of bytes written. Direct connection (a stale system proxy left by other tools can hold
    # large downloads at zero bytes while the direct route works), no redirects, no retry.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$Uri,
        [Parameter(Mandatory = $true)][string]$Destination,
        [long]$ExpectedSize = -1,
        [long]$MaximumSize = $script:ZarnStreamDefaultMaxBytes,
        [switch]$ReportProgress
    )
    $resolved = Resolve-OfficialRuntimeUri -Uri $Uri
    Initialize-ZarnHttpClientSupport
    $handler = New-Object System.Net.Http.HttpClientHandler
    $handler.UseProxy = $false
    $handler.AllowAutoRedirect = $false
    $client = New-Object System.Net.Http.HttpClient($handler)
    $response = $null
    $body = $null
    try {
        $client.Timeout = [System.TimeSpan]::FromMilliseconds($script:ZarnHttpTimeoutMilliseconds)
        $request = New-Object System.Net.Http.HttpRequestMessage([System.Net.Http.HttpMethod]::Get, $resolved)
        $null = $request.Headers.TryAddWithoutValidation('User-Agent', $script:ZarnUserAgent)
        try {
            $response = $client.SendAsync($request, [System.Net.Http.HttpCompletionOption]::ResponseHeadersRead).GetAwaiter().GetResult()
        } catch {
            throw ('Runtime download of ' + $resolved + ' failed: ' + (Get-ZarnExceptionChainText -ErrorRecord $_))
        }
        $status = [int]$response.StatusCode
        if ($status -ge 400) {
            try {
                $null = $response.EnsureSuccessStatusCode()
            } catch {
                throw (Get-ZarnErrorMessage -ErrorRecord $_)
            }
        }
        if ($status -ne 200) {
            throw ('Runtime server returned HTTP ' + $status)
        }
        if (-not [string]::Equals($response.RequestMessage.RequestUri.AbsoluteUri, $resolved, [System.StringComparison]::OrdinalIgnoreCase)) {
            throw 'Runtime download redirected unexpectedly'
        }
        $contentLength = -1L
        if ($null -ne $response.Content.Headers.ContentLength) { $contentLength = [long]$response.Content.Headers.ContentLength }
        $body = $response.Content.ReadAsStreamAsync().GetAwaiter().GetResult()
        return (Copy-VerifiedRuntimeStream -InputStream $body -Destination $Destination -ExpectedSize $ExpectedSize `
                -MaximumSize $MaximumSize -ContentLength $contentLength -ReportProgress:$ReportProgress)
    } finally {
        if ($null -ne $body) { $body.Dispose() }
        if ($null -ne $response) { $response.Dispose() }
        $client.Dispose()
    }
}

function Test-ZarnJsonInteger {
    # True for a JSON integer (not a string, a fraction or a boolean) within the bounds.
    [CmdletBinding()]
    param(
        [AllowNull()][object]$Value,
        [long]$Minimum = [long]::MinValue,
        [long]$Maximum = [long]::MaxValue
    )
    if (-not ($Value -is [int] -or $Value -is [long])) { return $false }
    return ([long]$Value -ge $Minimum -and [long]$Value -le $Maximum)
}

function Get-ZarnJsonMember {
    # A member of a parsed JSON object, matched with exact case (PowerShell's own member
    # access ignores case); $null when the object is no object or lacks the member.
    [CmdletBinding()]
    param(
        [AllowNull()][object]$Object,
        [Parameter(Mandatory = $true)][string]$Name
    )
    if (-not ($Object -is [System.Management.Automation.PSCustomObject])) { return $null }
    foreach ($property in $Object.PSObject.Properties) {
        # The comma keeps an array value from being unrolled into its elements.
        if ($property.Name -ceq $Name) { return ,$property.Value }
    }
    return $null
}

function Get-WindowsOfflineBundleSpec {
    # Validates a parsed runtime manifest and returns the Windows offline bundle it describes:
    # Uri, Sha256 (lower case), Size, UnpackedSize and Root.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][AllowNull()][object]$Manifest,
        [Parameter(Mandatory = $true)][string]$ManifestUri
    )
    $downloads = Get-ZarnJsonMember -Object $Manifest -Name 'downloads'
    $bundle = Get-ZarnJsonMember -Object $downloads -Name 'windows_offline_bundle'
    if (-not (Test-ZarnJsonInteger -Value (Get-ZarnJsonMember -Object $Manifest -Name 'schema_version') -Minimum 1 -Maximum 1) -or
        -not ($bundle -is [System.Management.Automation.PSCustomObject])) {
        throw 'Runtime manifest does not contain downloads.windows_offline_bundle'
    }
    $releaseId = Get-ZarnJsonMember -Object $Manifest -Name 'release_id'
    $version = Get-ZarnJsonMember -Object $Manifest -Name 'version'
    $source = Get-ZarnJsonMember -Object $Manifest -Name 'source'
    $sourceRoot = Get-ZarnJsonMember -Object $source -Name 'root'
    if (-not ($releaseId -is [string] -and $releaseId -cmatch '^[A-Za-z0-9][A-Za-z0-9._-]{0,127}\z') -or
        -not ($version -is [string] -and $version -cmatch '^[A-Za-z0-9][A-Za-z0-9._+-]{0,127}\z') -or
        -not ($source -is [System.Management.Automation.PSCustomObject]) -or
        -not ($sourceRoot -is [string] -and $sourceRoot -ceq $script:ZarnSourceRoot)) {
        throw 'Runtime manifest release/source metadata is invalid'
    }
    $sourceSha = Get-ZarnJsonMember -Object $source -Name 'sha256'
    if (-not ($sourceSha -is [string] -and $sourceSha -cmatch '^[0-9A-Fa-f]{64}\z')) {
        throw 'Runtime manifest source SHA-256 is invalid'
    }
    $sourceUrl = Get-ZarnJsonMember -Object $source -Name 'url'
    if (-not ($sourceUrl -is [string])) { $sourceUrl = '' }
    $null = Resolve-OfficialRuntimeUri -Uri $sourceUrl -BaseUri $ManifestUri

    $root = Get-ZarnJsonMember -Object $bundle -Name 'root'
    if (-not ($root -is [string] -and $root -ceq $script:ZarnBundleRoot)) {
        throw 'Unsupported Windows offline bundle root'
    }
    if ((Get-WindowsArch) -ne 'x64') {
        throw 'This offline bundle supports Windows x64 only'
    }
    $bundleUrl = Get-ZarnJsonMember -Object $bundle -Name 'url'
    if (-not ($bundleUrl -is [string])) { $bundleUrl = '' }
    $bundleUri = Resolve-OfficialRuntimeUri -Uri $bundleUrl -BaseUri $ManifestUri
    $sha = Get-ZarnJsonMember -Object $bundle -Name 'sha256'
    if ($sha -is [string]) { $sha = $sha.ToLowerInvariant() }
    if (-not ($sha -is [string] -and $sha -cmatch '^[0-9a-f]{64}\z')) {
        throw 'Windows offline bundle SHA-256 is invalid'
    }
    $size = Get-ZarnJsonMember -Object $bundle -Name 'size'
    if (-not (Test-ZarnJsonInteger -Value $size -Minimum 1 -Maximum $script:ZarnBundleMaxBytes)) {
        throw 'Windows offline bundle size is invalid'
    }
    $unpackedSize = Get-ZarnJsonMember -Object $bundle -Name 'unpacked_size'
    if (-not (Test-ZarnJsonInteger -Value $unpackedSize -Minimum 1 -Maximum $script:ZarnUnpackedMaxBytes)) {
        throw 'Windows offline bundle unpacked_size is invalid'
    }
    return [pscustomobject]@{
        Uri          = $bundleUri
        Sha256       = $sha
        Size         = [long]$size
        UnpackedSize = [long]$unpackedSize
        Root         = $script:ZarnBundleRoot
    }
}

function Read-ZarnRuntimeManifestFile {
    # The downloaded manifest, parsed as UTF-8 JSON.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$PathValue)
    $text = [System.IO.File]::ReadAllText($PathValue, (New-Object System.Text.UTF8Encoding($false)))
    try {
        return (ConvertFrom-Json -InputObject $text)
    } catch {
        throw ('Runtime manifest is not valid JSON: ' + (Get-ZarnErrorMessage -ErrorRecord $_))
    }
}

function Get-ZarnFileSha256 {
    # Lower-case hexadecimal SHA-256 of a file, read once front to back in 1 MiB blocks.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$PathValue)
    $stream = New-Object System.IO.FileStream($PathValue, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read,
        [System.IO.FileShare]::Read, 1MB, [System.IO.FileOptions]::SequentialScan)
    $sha = [System.Security.Cryptography.SHA256]::Create()
    try {
        $digest = $sha.ComputeHash($stream)
    } finally {
        $sha.Dispose()
        $stream.Dispose()
    }
    return ([System.BitConverter]::ToString($digest).Replace('-', '').ToLowerInvariant())
}

function Write-VerifiedCacheMarker {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$Directory,
        [Parameter(Mandatory = $true)][string]$ManifestUri,
        [Parameter(Mandatory = $true)][string]$Sha256
    )
    $marker = [ordered]@{
        schema_version        = 1
        manifest_url          = $ManifestUri
        offline_bundle_sha256 = $Sha256
        verified_at           = [System.DateTime]::UtcNow.ToString("yyyy-MM-dd'T'HH:mm:ss'Z'", [System.Globalization.CultureInfo]::InvariantCulture)
    }
    Write-ZarnTextFileAtomic -PathValue (Join-Path $Directory $script:ZarnCacheMarkerFileName) -Text (ConvertTo-Json -InputObject $marker -Depth 2)
}

function Publish-VerifiedOfflineCache {
    # Replaces the verified cache with the staging directory. The old cache moves aside first
    # and comes back if the new one cannot move in.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][object]$Paths)
    if ([System.IO.Directory]::Exists($Paths.Previous)) {
        try { Remove-ZarnDirectoryTree -PathValue $Paths.Previous } catch { $null = $_ }
    }
    if ([System.IO.Directory]::Exists($Paths.Cache)) {
        Move-ZarnDirectory -Source $Paths.Cache -Destination $Paths.Previous
    }
    try {
        Move-ZarnDirectory -Source $Paths.Staging -Destination $Paths.Cache
    } catch {
        $moveError = $_
        if (-not [System.IO.Directory]::Exists($Paths.Cache) -and [System.IO.Directory]::Exists($Paths.Previous)) {
            Move-ZarnDirectory -Source $Paths.Previous -Destination $Paths.Cache
        }
        throw $moveError
    }
    if ([System.IO.Directory]::Exists($Paths.Previous)) {
        try { Remove-ZarnDirectoryTree -PathValue $Paths.Previous } catch { $null = $_ }
    }
}

function Download-WindowsOfflineBundle {
    # The windows-bundle-download worker: fetches manifest and bundle anew (an earlier cache is
    # never reused) and replaces the verified cache only once the new download is verified.
    [CmdletBinding()]
    param()
    Write-Info 'Downloading the verified Zarn Windows offline bundle...'
    $manifestUri = Resolve-OfficialRuntimeUri -Uri $RuntimeManifestUrl
    $paths = Get-OfflineDownloadCachePaths
    if ($null -ne (Get-ZarnPathAttributes -PathValue $paths.Staging)) {
        throw ('Offline download staging directory already exists: ' + $paths.Staging)
    }
    $null = [System.IO.Directory]::CreateDirectory($paths.Staging)
    $published = $false
    $failure = $null
    try {
        $manifestPath = Join-Path $paths.Staging $script:ZarnCacheManifestFileName
        $null = Receive-OfficialRuntimeFile -Uri $manifestUri -Destination $manifestPath -MaximumSize $script:ZarnManifestMaxBytes
        $spec = Get-WindowsOfflineBundleSpec -Manifest (Read-ZarnRuntimeManifestFile -PathValue $manifestPath) -ManifestUri $manifestUri
        $archivePath = Join-Path $paths.Staging $script:ZarnBundleFileName
        $null = Receive-OfficialRuntimeFile -Uri $spec.Uri -Destination $archivePath -ExpectedSize $spec.Size `
            -MaximumSize $script:ZarnBundleMaxBytes -ReportProgress
        Write-Host 'VERIFYING_SHA256 windows_offline_bundle'
        if ((Get-ZarnFileSha256 -PathValue $archivePath) -cne $spec.Sha256) {
            throw 'Windows offline bundle integrity verification failed'
        }
        Write-Host 'SHA256_VERIFIED windows_offline_bundle'
        Write-Host 'POST_DOWNLOAD_PROGRESS 5% download-sha-verified'
        Write-VerifiedCacheMarker -Directory $paths.Staging -ManifestUri $manifestUri -Sha256 $spec.Sha256
        Publish-VerifiedOfflineCache -Paths $paths
        $published = $true
        Write-Success 'Offline download verified and cached'
    } catch {
        $failure = $_
    }
    if (-not $published -and $null -ne (Get-ZarnPathAttributes -PathValue $paths.Staging)) {
        try {
            Remove-SafeOfflineTransientDirectory -PathValue $paths.Staging
        } catch {
            $cleanup = Get-ZarnErrorMessage -ErrorRecord $_
            if ($null -ne $failure) {
                throw ('Offline download failed (' + (Get-ZarnErrorMessage -ErrorRecord $failure) + ') and staging cleanup failed: ' + $cleanup)
            }
            throw
        }
    }
    if ($null -ne $failure) { throw $failure }
}
