# The windows-bundle-download stage against the real local HTTPS runtime host
# (tools/runtime_host.py): manifest validation, the fetch rules, the size rules of the stream
# copy, the digest check, publication of the verified cache, and what every refusal leaves
# behind: nothing outside the staging directory, and an earlier verified cache byte for byte.
#
# HttpClient in this process trusts the host only when pwsh was started with SSL_CERT_FILE
# naming the test CA (build/runtime-host/ca.pem); ./run test does that.

BeforeAll {
    . (Join-Path $PSScriptRoot 'EngineProcess.ps1')
    . (Join-Path $PSScriptRoot 'TestRuntimeHost.ps1')
    . (Get-TestEnginePath)

    $www = Join-Path $TestDrive 'www'
    $release = New-TestRuntimeBundle -Out $www -Version '1.0.6'
    $newer = New-TestRuntimeBundle -Out $www -Version '1.0.7'
    $server = Start-TestRuntimeHost -Root $www
    if (-not (Test-TestRuntimeHostProcessTrust)) {
        throw ('This pwsh process does not trust the test runtime host: start it with SSL_CERT_FILE=' +
            $server.CaFile + ' (./run test does)')
    }
    $manifestText = [System.IO.File]::ReadAllText($release.ManifestPath)

    function Get-TestTreeState {
        # Every file below a folder with its SHA-256, and every folder, as sorted text lines.
        param([string]$PathValue)
        if (-not (Test-Path -LiteralPath $PathValue)) { return @() }
        $lines = foreach ($item in Get-ChildItem -LiteralPath $PathValue -Recurse -Force) {
            $relative = [System.IO.Path]::GetRelativePath($PathValue, $item.FullName)
            if ($item.PSIsContainer) { $relative + '/' } else { $relative + ' ' + (Get-FileHash -LiteralPath $item.FullName -Algorithm SHA256).Hash }
        }
        return @($lines | Sort-Object)
    }

    function New-TestHomeWithCache {
        # A home whose verified cache holds release 1.0.6, published by the stage itself.
        $homePath = Join-Path $TestDrive ('home-' + [guid]::NewGuid().ToString('N'))
        $ZarnHome = $homePath
        $InstallDir = Join-Path $homePath 'zarn-agent'
        $RuntimeManifestUrl = $release.ManifestUrl
        $null = Download-WindowsOfflineBundle 6>$null
        return $homePath
    }

    function Publish-TestManifestCase {
        # Serves a variant of the 1.0.6 manifest under /runtime/cases/<id>/manifest.json and
        # returns its URL.
        param([scriptblock]$Mutate, [string]$RawText)
        $id = [guid]::NewGuid().ToString('N')
        $folder = Join-Path (Join-Path (Join-Path $www 'runtime') 'cases') $id
        $null = New-Item -ItemType Directory -Path $folder -Force
        $text = $RawText
        if ($null -eq $RawText -or $RawText -eq '') {
            $manifest = ConvertFrom-Json -InputObject $manifestText
            if ($null -ne $Mutate) { & $Mutate $manifest }
            $text = ConvertTo-Json -InputObject $manifest -Depth 10
        }
        [System.IO.File]::WriteAllText((Join-Path $folder 'manifest.json'), $text)
        return ('https://localhost/runtime/cases/' + $id + '/manifest.json')
    }

    function Invoke-TestDownload {
        # Runs the stage worker on a home; returns the error it failed with (or $null) and the
        # lines it printed.
        param([string]$HomePath, [string]$ManifestUrl)
        $ZarnHome = $HomePath
        $InstallDir = Join-Path $HomePath 'zarn-agent'
        $RuntimeManifestUrl = $ManifestUrl
        $records = New-Object System.Collections.Generic.List[object]
        $failure = $null
        try {
            Download-WindowsOfflineBundle 6>&1 | ForEach-Object { $records.Add($_) }
        } catch {
            $failure = $_
        }
        return [pscustomobject]@{ Error = $failure; Lines = @(Get-TestHostLines -Records $records.ToArray()) }
    }

    $templateHome = New-TestHomeWithCache
}

AfterAll {
    Stop-TestRuntimeHost
}

Describe 'A successful download' {
    It 'publishes the served manifest and archive with the cache marker, and prints its progress' {
        $homePath = Join-Path $TestDrive ('fresh-' + [guid]::NewGuid().ToString('N'))
        $started = [DateTime]::UtcNow.AddSeconds(-1)
        $run = Invoke-TestDownload -HomePath $homePath -ManifestUrl $release.ManifestUrl
        $run.Error | Should -BeNullOrEmpty

        $cache = Join-Path $homePath '.zarn-offline-verified-cache'
        @(Get-ChildItem -LiteralPath $homePath -Force).Name | Should -Be @('.zarn-offline-verified-cache')
        @(Get-ChildItem -LiteralPath $cache -Force).Name | Sort-Object | Should -Be @('manifest.json', 'verified-cache.json', 'zarn-windows-x64.zip')
        (Get-FileHash -LiteralPath (Join-Path $cache 'manifest.json')).Hash | Should -Be (Get-FileHash -LiteralPath $release.ManifestPath).Hash
        (Get-FileHash -LiteralPath (Join-Path $cache 'zarn-windows-x64.zip')).Hash | Should -Be (Get-FileHash -LiteralPath $release.BundlePath).Hash

        $markerBytes = [System.IO.File]::ReadAllBytes((Join-Path $cache 'verified-cache.json'))
        $markerBytes[0] | Should -Be ([byte][char]'{')
        $markerBytes[-1] | Should -Be ([byte][char]'}')
        $markerText = [System.Text.Encoding]::UTF8.GetString($markerBytes)
        $markerText | Should -Match "`n  "
        $marker = ConvertFrom-Json -InputObject $markerText
        @($marker.PSObject.Properties.Name) | Should -Be @('schema_version', 'manifest_url', 'offline_bundle_sha256', 'verified_at')
        $marker.schema_version | Should -Be 1
        $marker.manifest_url | Should -BeExactly $release.ManifestUrl
        $marker.offline_bundle_sha256 | Should -BeExactly $release.Sha256.ToLowerInvariant()
        $markerText | Should -Match '"verified_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"'
        ([DateTime]$marker.verified_at).ToUniversalTime() | Should -BeGreaterOrEqual $started.AddSeconds(-1)

        $run.Lines[0] | Should -Be '-> Downloading the verified Zarn Windows offline bundle...'
        $progress = @($run.Lines | Where-Object { $_.StartsWith('DOWNLOAD_PROGRESS ') })
        $progress.Count | Should -BeGreaterOrEqual 2
        $progress[0] | Should -Match '^DOWNLOAD_PROGRESS \d{1,2}% \d+\.\d MiB / \d+\.\d MiB \d+\.\d MiB/s$'
        $progress[-1] | Should -Match '^DOWNLOAD_PROGRESS 100% \d+\.\d MiB / \d+\.\d MiB \d+\.\d MiB/s$'
        $tail = $run.Lines[([array]::IndexOf($run.Lines, $progress[-1]))..($run.Lines.Count - 1)]
        $tail[1..4] | Should -Be @('VERIFYING_SHA256 windows_offline_bundle', 'SHA256_VERIFIED windows_offline_bundle',
            'POST_DOWNLOAD_PROGRESS 5% download-sha-verified', '[OK] Offline download verified and cached')
    }

    It 'replaces an earlier cache and leaves neither the aside copy nor leftovers of interrupted runs' {
        $homePath = Join-Path $TestDrive ('replace-' + [guid]::NewGuid().ToString('N'))
        Copy-Item -LiteralPath $templateHome -Destination $homePath -Recurse
        $leftovers = @(('.zarn-offline-transaction-' + ('ab' * 16)), ('.zarn-offline-cache-staging-' + ('cd' * 16)))
        foreach ($name in $leftovers) { $null = New-Item -ItemType Directory -Path (Join-Path (Join-Path $homePath $name) 'bundle') -Force }

        $run = Invoke-TestDownload -HomePath $homePath -ManifestUrl $newer.ManifestUrl
        $run.Error | Should -BeNullOrEmpty
        @(Get-ChildItem -LiteralPath $homePath -Force).Name | Should -Be @('.zarn-offline-verified-cache')
        $cache = Join-Path $homePath '.zarn-offline-verified-cache'
        (Get-FileHash -LiteralPath (Join-Path $cache 'zarn-windows-x64.zip')).Hash | Should -Be (Get-FileHash -LiteralPath $newer.BundlePath).Hash
        (Get-Content -LiteralPath (Join-Path $cache 'verified-cache.json') -Raw | ConvertFrom-Json).manifest_url | Should -BeExactly $newer.ManifestUrl
    }

    It 'runs as the stage process the host starts, ending with an ok frame' {
        $homePath = Join-Path $TestDrive ('process-' + [guid]::NewGuid().ToString('N'))
        $run = Invoke-TestEngine -Arguments @('-Stage', 'windows-bundle-download', '-NonInteractive', '-Json', '-RuntimeManifestUrl', $release.ManifestUrl) `
            -Environment @{ ZARN_HOME = $homePath; SSL_CERT_FILE = $server.CaFile }
        $run.ExitCode | Should -Be 0 -Because ($run.Stdout + $run.Stderr)
        $frame = ConvertFrom-Json -InputObject $run.Lines[-1]
        $frame.stage | Should -BeExactly 'windows-bundle-download'
        $frame.ok | Should -BeTrue
        @($run.Lines | Where-Object { $_ -like 'DOWNLOAD_PROGRESS 100% *' }).Count | Should -Be 1
        Test-Path -LiteralPath (Join-Path (Join-Path $homePath '.zarn-offline-verified-cache') 'verified-cache.json') | Should -BeTrue
    }

    It 'runs the repository alias as the download and then the install in one process' {
        $homePath = New-TestEphemeralHome
        try {
            $run = Invoke-TestEngine -Arguments @('-Stage', 'repository', '-NonInteractive', '-Json', '-EphemeralUserIntegration', '-RuntimeManifestUrl', $release.ManifestUrl) `
                -Environment @{ ZARN_HOME = $homePath; SSL_CERT_FILE = $server.CaFile }
            $run.ExitCode | Should -Be 0 -Because ($run.Stdout + $run.Stderr)
            $frames = @(Get-TestJsonLines -Lines $run.Lines)
            $frames.Count | Should -Be 1
            $frames[0].stage | Should -BeExactly 'repository'
            $frames[0].ok | Should -BeTrue
            $downloaded = [array]::IndexOf($run.Lines, '[OK] Offline download verified and cached')
            $downloaded | Should -BeGreaterOrEqual 0
            ($run.Lines | Select-Object -Skip ($downloaded + 1)) | Should -Contain '-> Installing the cached verified Zarn Windows offline bundle...'
            Test-Path -LiteralPath (Join-Path (Join-Path $homePath 'zarn-agent') '.zarn-runtime-release.json') -PathType Leaf | Should -BeTrue
        } finally {
            Remove-Item -LiteralPath $homePath -Recurse -Force
        }
    }
}

Describe 'A refused download' {
    BeforeEach {
        $homePath = Join-Path $TestDrive ('case-' + [guid]::NewGuid().ToString('N'))
        Copy-Item -LiteralPath $templateHome -Destination $homePath -Recurse
        $before = Get-TestTreeState -PathValue $homePath
    }

    AfterEach {
        Clear-TestRuntimeHostMisbehaviour
    }

    It 'fails with "<Expected>" when <Case>, leaving the earlier cache byte for byte' -ForEach @(
        # Before any request.
        @{ Case = 'the manifest URL is plain http'; Url = 'http://localhost/runtime/latest.json'; Expected = 'Refusing runtime URL outside https://localhost/runtime/: http://localhost/runtime/latest.json' }
        # Fetching the manifest.
        @{ Case = 'the manifest answer is a redirect'; Misbehave = @{ Target = 'manifest'; Mode = 'redirect'; Options = @{ location = '/runtime/latest.json'; code = 302 } }; Expected = 'Runtime server returned HTTP 302' }
        @{ Case = 'the manifest is missing'; Misbehave = @{ Target = 'manifest'; Mode = 'status'; Options = @{ code = 404 } }; Expected = 'Response status code does not indicate success: 404 (Not Found).' }
        @{ Case = 'the manifest is larger than 1 MiB'; Mutate = { param($m) $m | Add-Member -NotePropertyName notes -NotePropertyValue ('x' * 1MB) }; Expected = 'Runtime download exceeds the permitted size' }
        @{ Case = 'the manifest is larger than 1 MiB and comes without a length'; Mutate = { param($m) $m | Add-Member -NotePropertyName notes -NotePropertyValue ('x' * 1MB) }; Misbehave = @{ Target = 'manifest'; Mode = 'no-length'; Options = @{} }; Expected = 'Runtime download exceeded its declared size' }
        @{ Case = 'the manifest is not JSON'; Raw = '{"schema_version": 1,'; Expected = 'Runtime manifest is not valid JSON: *' }
        # The manifest's content.
        @{ Case = 'schema_version is 2'; Mutate = { param($m) $m.schema_version = 2 }; Expected = 'Runtime manifest does not contain downloads.windows_offline_bundle' }
        @{ Case = 'schema_version is the text "1"'; Mutate = { param($m) $m.schema_version = '1' }; Expected = 'Runtime manifest does not contain downloads.windows_offline_bundle' }
        @{ Case = 'the Windows bundle is missing'; Mutate = { param($m) $m.downloads.PSObject.Properties.Remove('windows_offline_bundle') }; Expected = 'Runtime manifest does not contain downloads.windows_offline_bundle' }
        @{ Case = 'the member names differ in letter case'; Mutate = { param($m) $m.PSObject.Properties.Remove('downloads'); $m | Add-Member -NotePropertyName Downloads -NotePropertyValue (ConvertFrom-Json -InputObject $manifestText).downloads }; Expected = 'Runtime manifest does not contain downloads.windows_offline_bundle' }
        @{ Case = 'release_id holds a space'; Mutate = { param($m) $m.release_id = 'zarn runtime' }; Expected = 'Runtime manifest release/source metadata is invalid' }
        @{ Case = 'version is 129 characters long'; Mutate = { param($m) $m.version = '1' * 129 }; Expected = 'Runtime manifest release/source metadata is invalid' }
        @{ Case = 'version is a number'; Mutate = { param($m) $m.version = 106 }; Expected = 'Runtime manifest release/source metadata is invalid' }
        @{ Case = 'source is missing'; Mutate = { param($m) $m.PSObject.Properties.Remove('source') }; Expected = 'Runtime manifest release/source metadata is invalid' }
        @{ Case = 'source.root differs only in letter case'; Mutate = { param($m) $m.source.root = 'Zarn-Runtime' }; Expected = 'Runtime manifest release/source metadata is invalid' }
        @{ Case = 'source.sha256 has 63 digits'; Mutate = { param($m) $m.source.sha256 = $m.source.sha256.Substring(1) }; Expected = 'Runtime manifest source SHA-256 is invalid' }
        @{ Case = 'source.url names another host'; Mutate = { param($m) $m.source.url = 'https://mirror.example/runtime/src.tar.gz' }; Expected = 'Refusing runtime URL outside https://localhost/runtime/: https://mirror.example/runtime/src.tar.gz' }
        @{ Case = 'the bundle root is another folder'; Mutate = { param($m) $m.downloads.windows_offline_bundle.root = 'zarn-windows-X64' }; Expected = 'Unsupported Windows offline bundle root' }
        @{ Case = 'the processor is ARM64'; Arm64 = $true; Expected = 'This offline bundle supports Windows x64 only' }
        @{ Case = 'the bundle URL carries a query'; Mutate = { param($m) $m.downloads.windows_offline_bundle.url += '?mirror=1' }; Expected = 'Refusing runtime URL with credentials, query, or fragment: *?mirror=1' }
        @{ Case = 'the bundle digest is no hexadecimal'; Mutate = { param($m) $m.downloads.windows_offline_bundle.sha256 = 'z' * 64 }; Expected = 'Windows offline bundle SHA-256 is invalid' }
        @{ Case = 'the bundle size is 0'; Mutate = { param($m) $m.downloads.windows_offline_bundle.size = 0 }; Expected = 'Windows offline bundle size is invalid' }
        @{ Case = 'the bundle size is one byte over 8 GiB'; Mutate = { param($m) $m.downloads.windows_offline_bundle.size = 8589934593 }; Expected = 'Windows offline bundle size is invalid' }
        @{ Case = 'the bundle size is text'; Mutate = { param($m) $m.downloads.windows_offline_bundle.size = [string]$m.downloads.windows_offline_bundle.size }; Expected = 'Windows offline bundle size is invalid' }
        @{ Case = 'the bundle size is a fraction'; Mutate = { param($m) $m.downloads.windows_offline_bundle.size = 12.5 }; Expected = 'Windows offline bundle size is invalid' }
        @{ Case = 'the bundle size is an array'; Mutate = { param($m) $m.downloads.windows_offline_bundle.size = @($m.downloads.windows_offline_bundle.size) }; Expected = 'Windows offline bundle size is invalid' }
        @{ Case = 'unpacked_size is one byte over 16 GiB'; Mutate = { param($m) $m.downloads.windows_offline_bundle.unpacked_size = 17179869185 }; Expected = 'Windows offline bundle unpacked_size is invalid' }
        @{ Case = 'unpacked_size is missing'; Mutate = { param($m) $m.downloads.windows_offline_bundle.PSObject.Properties.Remove('unpacked_size') }; Expected = 'Windows offline bundle unpacked_size is invalid' }
        # Fetching the bundle.
        @{ Case = 'the bundle answer is a redirect'; Misbehave = @{ Target = 'bundle'; Mode = 'redirect'; Options = @{ location = 'BUNDLE'; code = 302 } }; Expected = 'Runtime server returned HTTP 302' }
        @{ Case = 'the bundle Content-Length differs from the manifest'; Misbehave = @{ Target = 'bundle'; Mode = 'wrong-length'; Options = @{ declared = 'SIZE-1' } }; Expected = 'Runtime download Content-Length does not match the manifest' }
        @{ Case = 'the bundle has one byte too many and no length'; Misbehave = @{ Target = 'bundle'; Mode = 'overlong'; Options = @{ extra = 1; length = 'none' } }; Expected = 'Runtime download exceeded its declared size' }
        @{ Case = 'the bundle has one byte too few and no length'; Mutate = { param($m) $m.downloads.windows_offline_bundle.size += 1 }; Misbehave = @{ Target = 'bundle'; Mode = 'no-length'; Options = @{} }; Expected = 'Runtime download size does not match the manifest' }
        @{ Case = 'the connection ends before the declared length'; Misbehave = @{ Target = 'bundle'; Mode = 'truncate'; Options = @{ bytes = 100 } }; Expected = 'The response ended prematurely*' }
        @{ Case = 'the bundle digest differs'; Mutate = { param($m) $m.downloads.windows_offline_bundle.sha256 = $newer.Sha256.ToUpperInvariant() }; Expected = 'Windows offline bundle integrity verification failed' }
    ) {
        $manifestUrl = $release.ManifestUrl
        if ($Url) { $manifestUrl = $Url }
        if ($Mutate -or $Raw) { $manifestUrl = Publish-TestManifestCase -Mutate $Mutate -RawText $Raw }
        if ($Misbehave) {
            $path = ([uri]$manifestUrl).AbsolutePath
            if ($Misbehave.Target -eq 'bundle') { $path = $release.BundleUrlPath }
            $options = @{}
            foreach ($key in $Misbehave.Options.Keys) {
                $value = $Misbehave.Options[$key]
                if ($value -eq 'SIZE-1') { $value = $release.Size - 1 }
                if ($value -eq 'BUNDLE') { $value = $release.BundleUrlPath }
                $options[$key] = $value
            }
            Set-TestRuntimeHostMisbehaviour -Path $path -Mode $Misbehave.Mode -Options $options
        }
        if ($Arm64) { Mock Get-ZarnProcessorArchitectureCode { 12 } }

        $run = Invoke-TestDownload -HomePath $homePath -ManifestUrl $manifestUrl

        $run.Error | Should -Not -BeNullOrEmpty
        Get-ZarnErrorMessage -ErrorRecord $run.Error | Should -BeLike $Expected
        Get-TestTreeState -PathValue $homePath | Should -Be $before
        $run.Lines | Should -Not -Contain '[OK] Offline download verified and cached'
        if ($Arm64) { @($run.Lines | Where-Object { $_.StartsWith('DOWNLOAD_PROGRESS') }).Count | Should -Be 0 }
    }

    It 'puts the earlier cache back when the new one cannot move in' {
        Mock Move-ZarnDirectory -ParameterFilter { $Source -like '*.zarn-offline-cache-staging-*' } -MockWith { throw 'Access to the path is denied.' }
        $run = Invoke-TestDownload -HomePath $homePath -ManifestUrl $newer.ManifestUrl
        Get-ZarnErrorMessage -ErrorRecord $run.Error | Should -BeExactly 'Access to the path is denied.'
        Get-TestTreeState -PathValue $homePath | Should -Be $before
    }

    It 'reports a staging directory it cannot remove together with the first error' {
        Mock Remove-SafeOfflineTransientDirectory -MockWith { throw 'Offline transient directory could not be removed: held' }
        $manifestUrl = Publish-TestManifestCase -Mutate { param($m) $m.downloads.windows_offline_bundle.sha256 = $newer.Sha256 }
        $run = Invoke-TestDownload -HomePath $homePath -ManifestUrl $manifestUrl
        Get-ZarnErrorMessage -ErrorRecord $run.Error |
            Should -BeExactly 'Offline download failed (Windows offline bundle integrity verification failed) and staging cleanup failed: Offline transient directory could not be removed: held'
    }
}

Describe 'The stream copy' {
    BeforeEach {
        $folder = Join-Path $TestDrive ('copy-' + [guid]::NewGuid().ToString('N'))
        $destination = Join-Path $folder 'bundle.zip'
        $savedCulture = [System.Threading.Thread]::CurrentThread.CurrentCulture
    }
    AfterEach {
        [System.Threading.Thread]::CurrentThread.CurrentCulture = $savedCulture
    }

    It 'refuses the size policy <Case>' -ForEach @(
        @{ Case = 'with no room at all'; Expected = -1; Maximum = 0 }
        @{ Case = 'whose expected size exceeds the maximum'; Expected = 11; Maximum = 10 }
    ) {
        $stream = [System.IO.MemoryStream]::new([byte[]]::new(5))
        { Copy-VerifiedRuntimeStream -InputStream $stream -Destination $destination -ExpectedSize $Expected -MaximumSize $Maximum } |
            Should -Throw -ExpectedMessage 'Invalid runtime download size policy'
        Test-Path -LiteralPath $destination | Should -BeFalse
    }

    It 'refuses an existing destination and leaves it as it was' {
        $null = New-Item -ItemType Directory -Path $folder
        [System.IO.File]::WriteAllText($destination, 'earlier download')
        $stream = [System.IO.MemoryStream]::new([byte[]]::new(5))
        { Copy-VerifiedRuntimeStream -InputStream $stream -Destination $destination } | Should -Throw -ExpectedMessage 'Runtime download destination already exists'
        Get-Content -LiteralPath $destination -Raw | Should -BeExactly 'earlier download'
    }

    It 'replaces a leftover partial file and renames the complete one' {
        $null = New-Item -ItemType Directory -Path $folder
        [System.IO.File]::WriteAllText($destination + '.part', 'stale partial data from a crash')
        $stream = [System.IO.MemoryStream]::new([byte[]](1..10))
        Copy-VerifiedRuntimeStream -InputStream $stream -Destination $destination -ExpectedSize 10 | Should -Be 10
        [System.IO.File]::ReadAllBytes($destination) | Should -Be ([byte[]](1..10))
        Test-Path -LiteralPath ($destination + '.part') | Should -BeFalse
    }

    It 'prints a progress line per chunk (<Case>), never 100% before the end, with a point as decimal separator' -ForEach @(
        @{ Case = 'with a known total'; Expected = 5242881; ContentLength = -1; Total = '5.0 MiB'; Percents = @(19, 39, 59, 79, 99) }
        @{ Case = 'with only a Content-Length'; Expected = -1; ContentLength = 5242881; Total = '5.0 MiB'; Percents = @(19, 39, 59, 79, 99) }
        @{ Case = 'without a total'; Expected = -1; ContentLength = -1; Total = 'unknown'; Percents = @(0) }
    ) {
        [System.Threading.Thread]::CurrentThread.CurrentCulture = [System.Globalization.CultureInfo]::GetCultureInfo('de-DE')
        $stream = [System.IO.MemoryStream]::new([byte[]]::new(5242881))
        $records = @(Copy-VerifiedRuntimeStream -InputStream $stream -Destination $destination -ExpectedSize $Expected `
                -ContentLength $ContentLength -ReportProgress 6>&1)
        $lines = @(Get-TestHostLines -Records $records)
        $running = @($lines | Select-Object -SkipLast 1)
        $running[0] | Should -Match ('^DOWNLOAD_PROGRESS ' + $Percents[0] + '% 1\.0 MiB / ' + [regex]::Escape($Total) + ' \d+\.\d MiB/s$')
        # A slow machine may add lines after 250 ms; every whole-percent step is there regardless.
        $seen = @($running | ForEach-Object { [int]($_ -replace '^DOWNLOAD_PROGRESS (\d+)%.*$', '$1') })
        foreach ($percent in $Percents) { $seen | Should -Contain $percent }
        $running | Where-Object { $_ -like 'DOWNLOAD_PROGRESS 100%*' } | Should -BeNullOrEmpty
        $lines[-1] | Should -Match '^DOWNLOAD_PROGRESS 100% 5\.0 MiB / 5\.0 MiB \d+\.\d MiB/s$'
    }
}
