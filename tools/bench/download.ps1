# Measures the download stage's two heavy steps against the reference tools, in one process so
# that pwsh's own start-up is not counted, alternating the contenders round by round so that a
# noisy machine treats them alike. Called by download.sh; prints one line per figure.
#
#   copy:   Receive-OfficialRuntimeFile (HttpClient, 1 MiB chunks, size rules, progress lines,
#           flush to disk, rename)  vs  curl -s -o  on the same loopback HTTPS URL, and vs curl
#           followed by `sync FILE`: the stage makes the file durable before naming it complete
#           (a verified cache must survive a power cut), which curl alone does not do
#   digest: Get-ZarnFileSha256  vs  sha256sum  on the same file

param(
    [Parameter(Mandatory = $true)][string]$Engine,
    [Parameter(Mandatory = $true)][string]$Url,
    [Parameter(Mandatory = $true)][long]$Size,
    [Parameter(Mandatory = $true)][string]$Sha256,
    [Parameter(Mandatory = $true)][string]$CaFile,
    [Parameter(Mandatory = $true)][string]$WorkDir,
    [int]$Rounds = 3
)

. $Engine
$ErrorActionPreference = 'Stop'

function Measure-Seconds {
    param([scriptblock]$Action)
    $clock = [System.Diagnostics.Stopwatch]::StartNew()
    & $Action
    return $clock.Elapsed.TotalSeconds
}

$ours = Join-Path $WorkDir 'ours.zip'
$theirs = Join-Path $WorkDir 'curl.zip'
$best = @{ OurCopy = [double]::MaxValue; CurlCopy = [double]::MaxValue; CurlDurable = [double]::MaxValue; OurDigest = [double]::MaxValue; Sha256sum = [double]::MaxValue }

# One warm-up fetch each: TLS session set-up, JIT and the page cache of the served file.
$null = Receive-OfficialRuntimeFile -Uri $Url -Destination $ours -ExpectedSize $Size -MaximumSize 8GB 6>$null
& curl -s --cacert $CaFile -o $theirs $Url
Remove-Item -LiteralPath $ours, $theirs

for ($round = 1; $round -le $Rounds; $round++) {
    $curl = Measure-Seconds { & curl -s --cacert $CaFile -o $theirs $Url; if ($LASTEXITCODE -ne 0) { throw "curl failed: $LASTEXITCODE" } }
    $curlDurable = $curl + (Measure-Seconds { & sync $theirs; if ($LASTEXITCODE -ne 0) { throw "sync failed: $LASTEXITCODE" } })
    $copy = Measure-Seconds { $null = Receive-OfficialRuntimeFile -Uri $Url -Destination $ours -ExpectedSize $Size -MaximumSize 8GB -ReportProgress 6>$null }
    $digest = Measure-Seconds { $script:digestValue = Get-ZarnFileSha256 -PathValue $ours }
    $sum = Measure-Seconds { $script:sumValue = (& sha256sum $theirs).Split(' ')[0] }
    if ($script:digestValue -ne $Sha256 -or $script:sumValue -ne $Sha256) { throw 'digest mismatch during the benchmark' }
    Remove-Item -LiteralPath $ours, $theirs
    [Console]::Error.WriteLine(('round {0}: copy {1:F2} s, curl {2:F2} s (with sync {3:F2} s), digest {4:F2} s, sha256sum {5:F2} s' -f $round, $copy, $curl, $curlDurable, $digest, $sum))
    $best.OurCopy = [Math]::Min($best.OurCopy, $copy)
    $best.CurlCopy = [Math]::Min($best.CurlCopy, $curl)
    $best.CurlDurable = [Math]::Min($best.CurlDurable, $curlDurable)
    $best.OurDigest = [Math]::Min($best.OurDigest, $digest)
    $best.Sha256sum = [Math]::Min($best.Sha256sum, $sum)
}

$mib = $Size / 1MB
$culture = [System.Globalization.CultureInfo]::InvariantCulture
$copyRatio = $best.CurlCopy / $best.OurCopy
$durableRatio = $best.CurlDurable / $best.OurCopy
$digestRatio = $best.Sha256sum / $best.OurDigest
$verdict = @{ $true = 'met'; $false = 'NOT met' }
[string]::Format($culture, 'download copy: {0:F2} s ({1:F0} MiB/s) vs curl -s -o {2:F2} s ({3:F0} MiB/s): ratio {4:F2}x curl (budget >= 0.90x: {5})',
    $best.OurCopy, ($mib / $best.OurCopy), $best.CurlCopy, ($mib / $best.CurlCopy), $copyRatio, $verdict[$copyRatio -ge 0.9])
[string]::Format($culture, 'download copy vs curl then sync of the file (the same durability): {0:F2} s ({1:F0} MiB/s): ratio {2:F2}x',
    $best.CurlDurable, ($mib / $best.CurlDurable), $durableRatio)
[string]::Format($culture, 'sha-256 digest: {0:F2} s ({1:F0} MiB/s) vs sha256sum {2:F2} s ({3:F0} MiB/s): ratio {4:F2}x sha256sum (budget >= 0.90x: {5})',
    $best.OurDigest, ($mib / $best.OurDigest), $best.Sha256sum, ($mib / $best.Sha256sum), $digestRatio, $verdict[$digestRatio -ge 0.9])
