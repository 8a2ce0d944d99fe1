# Guards the fixture every download test relies on: the generated bundle is what the install
# stage expects, the local runtime host is trusted through SSL_CERT_FILE, and each misbehaviour
# mode does what it says.

BeforeAll {
    . (Join-Path $PSScriptRoot 'TestRuntimeHost.ps1')
    Add-Type -AssemblyName System.IO.Compression
    Add-Type -AssemblyName System.IO.Compression.FileSystem

    $script:www = Join-Path $TestDrive 'www'
    $script:bundle = New-TestRuntimeBundle -Out $script:www
    $script:server = Start-TestRuntimeHost -Root $script:www
    $script:bundleUrl = 'https://localhost' + $script:bundle.BundleUrlPath

    # An HttpClient like the engine's (no proxy, no redirects) that trusts the test CA on its own,
    # so these tests do not depend on how this pwsh process was started.
    $handler = [System.Net.Http.SocketsHttpHandler]::new()
    $handler.UseProxy = $false
    $handler.AllowAutoRedirect = $false
    $policy = [System.Security.Cryptography.X509Certificates.X509ChainPolicy]::new()
    $policy.TrustMode = [System.Security.Cryptography.X509Certificates.X509ChainTrustMode]::CustomRootTrust
    $policy.RevocationMode = [System.Security.Cryptography.X509Certificates.X509RevocationMode]::NoCheck
    $null = $policy.CustomTrustStore.Add([System.Security.Cryptography.X509Certificates.X509Certificate2]::new($script:server.CaFile))
    $handler.SslOptions.CertificateChainPolicy = $policy
    $script:client = [System.Net.Http.HttpClient]::new($handler)

    function Invoke-TestGet {
        # Returns the status, the headers as sent, the body bytes read and the error that ended
        # the read, if any.
        param([string] $Url, [string] $Method = 'GET')
        $request = [System.Net.Http.HttpRequestMessage]::new([System.Net.Http.HttpMethod]::new($Method), $Url)
        $response = $script:client.SendAsync($request, [System.Net.Http.HttpCompletionOption]::ResponseHeadersRead).GetAwaiter().GetResult()
        $body = [System.IO.MemoryStream]::new()
        $failure = $null
        $stream = $response.Content.ReadAsStream()
        try { $stream.CopyTo($body) } catch { $failure = $_.Exception } finally { $stream.Dispose() }
        $result = [pscustomobject]@{
            Status        = [int]$response.StatusCode
            ContentLength = $response.Content.Headers.ContentLength
            Chunked       = $response.Headers.TransferEncodingChunked
            Location      = $response.Headers.Location
            Body          = $body.ToArray()
            Failure       = $failure
        }
        $response.Dispose()
        return $result
    }

    function Get-TestSha256 {
        param([byte[]] $Bytes)
        return [System.Convert]::ToHexString([System.Security.Cryptography.SHA256]::HashData($Bytes)).ToLowerInvariant()
    }
}

AfterAll {
    if ($script:client) { $script:client.Dispose() }
    Stop-TestRuntimeHost
}

Describe 'Generated offline bundle' {
    It 'holds every file the install stage requires under the zarn-windows-x64 root' {
        $required = @('python/python.exe', 'zarn-agent/pyproject.toml', 'zarn-agent/zarn_cli/main.py',
            'zarn-agent/LICENSE', 'zarn-agent/THIRD_PARTY_NOTICES.md', 'zarn-agent/venv/pyvenv.cfg',
            'zarn-agent/venv/Scripts/python.exe', 'zarn-agent/venv/Scripts/zarn.exe',
            'zarn-agent/apps/desktop/release/win-unpacked/Zarn.exe', 'browser/chrome.exe', 'node/node.exe',
            'node/agent-browser.cmd', 'bin/rg.exe', 'LICENSE', 'THIRD_PARTY_NOTICES.md', 'bundle-manifest.json',
            'zarn-agent/tools/skills_sync.py', 'zarn-agent/cli-config.yaml.example', 'zarn-agent/.env.example')
        $zip = [System.IO.Compression.ZipFile]::OpenRead($script:bundle.BundlePath)
        try {
            $names = @($zip.Entries | ForEach-Object { $_.FullName })
            $unpacked = ($zip.Entries | Measure-Object -Property Length -Sum).Sum
        } finally { $zip.Dispose() }
        foreach ($file in $required) { $names | Should -Contain ('zarn-windows-x64/' + $file) }
        @($names | Where-Object { $_ -like 'zarn-windows-x64/zarn-agent/skills/*/SKILL.md' }).Count | Should -BeGreaterThan 0
        @($names | Where-Object { -not $_.StartsWith('zarn-windows-x64/') }) | Should -BeNullOrEmpty
        $unpacked | Should -Be $script:bundle.Manifest.downloads.windows_offline_bundle.unpacked_size
    }

    It 'publishes the release manifest and latest.json with the size and digest of the archive' {
        $latest = Get-Content -LiteralPath $script:bundle.LatestPath -Raw | ConvertFrom-Json
        $spec = $latest.downloads.windows_offline_bundle
        $spec.url | Should -Be $script:bundleUrl
        $spec.size | Should -Be (Get-Item -LiteralPath $script:bundle.BundlePath).Length
        $spec.sha256 | Should -Be (Get-FileHash -LiteralPath $script:bundle.BundlePath -Algorithm SHA256).Hash.ToLowerInvariant()
        $script:bundle.Manifest.downloads.windows_offline_bundle.sha256 | Should -Be $spec.sha256
    }

    It 'writes a forced Zip64 archive with the requested file count that .NET reads whole' {
        $out = Join-Path $TestDrive 'zip64'
        $b = New-TestRuntimeBundle -Out $out -Arguments @('--zip64', '--files', '300', '--total-size', '2M', '--no-latest')
        $b.Size | Should -Be 2097152
        $zip = [System.IO.Compression.ZipFile]::OpenRead($b.BundlePath)
        try {
            @($zip.Entries | Where-Object { -not $_.FullName.EndsWith('/') }).Count | Should -Be 300
            $read = 0
            foreach ($entry in $zip.Entries) {
                $s = $entry.Open()
                try { $s.CopyTo([System.IO.Stream]::Null) } finally { $s.Dispose() }
                $read += $entry.Length
            }
        } finally { $zip.Dispose() }
        $read | Should -Be $b.Manifest.downloads.windows_offline_bundle.unpacked_size
        Test-Path -LiteralPath (Join-Path $out 'runtime/latest.json') | Should -BeFalse
    }

    It 'corrupts the archive after the digest was taken, leaving it readable' {
        $b = New-TestRuntimeBundle -Out (Join-Path $TestDrive 'corrupt') -Arguments @('--corrupt')
        (Get-FileHash -LiteralPath $b.BundlePath -Algorithm SHA256).Hash.ToLowerInvariant() | Should -Not -Be $b.Sha256
        (Get-Item -LiteralPath $b.BundlePath).Length | Should -Be $b.Size
        $zip = [System.IO.Compression.ZipFile]::OpenRead($b.BundlePath)
        $zip.Entries.Count | Should -BeGreaterThan 0
        $zip.Dispose()
    }
}

Describe 'Local runtime host trust' {
    It 'is trusted by a child pwsh through SSL_CERT_FILE, which downloads the bundle intact' {
        $env:SSL_CERT_FILE | Should -Be $script:server.CaFile
        $command = '$c = [System.Net.Http.HttpClient]::new(); ' +
            '$b = $c.GetByteArrayAsync(''' + $script:bundleUrl + ''').GetAwaiter().GetResult(); ' +
            '[System.Convert]::ToHexString([System.Security.Cryptography.SHA256]::HashData($b)).ToLowerInvariant()'
        $output = & pwsh -NoProfile -NonInteractive -Command $command 2>&1
        $LASTEXITCODE | Should -Be 0
        ($output | Select-Object -Last 1) | Should -Be $script:bundle.Sha256
    }

    It 'is not trusted by a child pwsh without SSL_CERT_FILE' {
        $saved = $env:SSL_CERT_FILE
        try {
            $env:SSL_CERT_FILE = $null
            $command = 'try { $null = [System.Net.Http.HttpClient]::new().GetStringAsync(''' +
                $script:server.BaseUri + 'latest.json'').GetAwaiter().GetResult(); ''trusted'' } catch { ''refused'' }'
            $output = & pwsh -NoProfile -NonInteractive -Command $command 2>&1
        } finally { $env:SSL_CERT_FILE = $saved }
        ($output | Select-Object -Last 1) | Should -Be 'refused'
    }

    It 'is trusted by curl through CURL_CA_BUNDLE' {
        $json = & curl -sS --fail ($script:server.BaseUri + 'latest.json')
        $LASTEXITCODE | Should -Be 0
        ($json -join "`n" | ConvertFrom-Json).downloads.windows_offline_bundle.sha256 | Should -Be $script:bundle.Sha256
    }

    It 'is trusted by HttpClient in this process when it was started with SSL_CERT_FILE' {
        if (-not (Test-TestRuntimeHostProcessTrust)) {
            Set-ItResult -Skipped -Because 'this pwsh was not started with SSL_CERT_FILE naming the test CA (./run test does that)'
            return
        }
        $c = [System.Net.Http.HttpClient]::new()
        try { $text = $c.GetStringAsync($script:server.BaseUri + 'latest.json').GetAwaiter().GetResult() } finally { $c.Dispose() }
        ($text | ConvertFrom-Json).version | Should -Be '1.0.6'
    }
}

Describe 'Local runtime host requests' {
    It 'answers <Url> with <Status>' -ForEach @(
        @{ Url = '/runtime/latest.json'; Status = 200 }
        @{ Url = '/runtime/releases/'; Status = 404 }
        @{ Url = '/runtime/releases/1.0.6'; Status = 404 }
        @{ Url = '/runtime/missing.json'; Status = 404 }
        @{ Url = '/.misbehave.json'; Status = 404 }
        @{ Url = '/runtime/releases/1.0.6/%2e%2e/%2e%2e/%2e%2e/.misbehave.json'; Status = 404 }
    ) {
        (Invoke-TestGet -Url ('https://localhost' + $Url)).Status | Should -Be $Status
    }

    It 'refuses a path that climbs out of the root' {
        Set-Content -LiteralPath (Join-Path $TestDrive 'secret.txt') -Value 'secret'
        $code = & curl -sS -o /dev/null -w '%{http_code}' --path-as-is 'https://localhost/runtime/../../secret.txt'
        $code | Should -Be '404'
    }

    It 'refuses a symbolic link that leads out of the root' {
        Set-Content -LiteralPath (Join-Path $TestDrive 'outside.txt') -Value 'outside'
        $null = New-Item -ItemType SymbolicLink -Path (Join-Path $script:www 'runtime/outside.txt') -Target (Join-Path $TestDrive 'outside.txt')
        (Invoke-TestGet -Url ($script:server.BaseUri + 'outside.txt')).Status | Should -Be 404
    }

    It 'answers HEAD with the length and no body' {
        $r = Invoke-TestGet -Url $script:bundleUrl -Method 'HEAD'
        $r.Status | Should -Be 200
        $r.ContentLength | Should -Be $script:bundle.Size
        $r.Body.Length | Should -Be 0
    }
}

Describe 'Local runtime host misbehaviour' {
    AfterEach { Clear-TestRuntimeHostMisbehaviour }

    It 'mode <Mode> <Says>' -ForEach @(
        @{ Mode = 'status'; Options = @{ code = 503 }; Says = 'answers with the given status'
            Check = { param($r, $size) $r.Status | Should -Be 503 } }
        @{ Mode = 'redirect'; Options = @{ location = 'https://localhost/runtime/latest.json' }; Says = 'answers 302 with the location'
            Check = { param($r, $size) $r.Status | Should -Be 302; $r.Location | Should -Be 'https://localhost/runtime/latest.json' } }
        @{ Mode = 'redirect'; Options = @{ location = '/runtime/latest.json'; code = 301 }; Says = 'answers with another redirect status'
            Check = { param($r, $size) $r.Status | Should -Be 301 } }
        @{ Mode = 'wrong-length'; Options = @{ declared = 100 }; Says = 'declares a Content-Length that differs from the file'
            Check = { param($r, $size) $r.ContentLength | Should -Be 100; $r.Body.Length | Should -Be 100 } }
        @{ Mode = 'truncate'; Options = @{ bytes = 1000 }; Says = 'ends the body early under the true Content-Length'
            Check = { param($r, $size) $r.ContentLength | Should -Be $size; $r.Body.Length | Should -Be 1000; $r.Failure | Should -Not -BeNullOrEmpty } }
        @{ Mode = 'overlong'; Options = @{}; Says = 'sends one byte more than the file without a Content-Length'
            Check = { param($r, $size) $r.ContentLength | Should -BeNullOrEmpty; $r.Body.Length | Should -Be ($size + 1); $r.Failure | Should -BeNullOrEmpty } }
        @{ Mode = 'overlong'; Options = @{ extra = 7; length = 'body' }; Says = 'sends a longer body under a matching Content-Length'
            Check = { param($r, $size) $r.ContentLength | Should -Be ($size + 7); $r.Body.Length | Should -Be ($size + 7) } }
        @{ Mode = 'no-length'; Options = @{}; Says = 'sends the whole file ended by the close'
            Check = { param($r, $size) $r.ContentLength | Should -BeNullOrEmpty; $r.Chunked | Should -Not -BeTrue; $r.Body.Length | Should -Be $size; $r.Failure | Should -BeNullOrEmpty } }
        @{ Mode = 'no-length'; Options = @{ framing = 'chunked' }; Says = 'sends the whole file chunked'
            Check = { param($r, $size) $r.ContentLength | Should -BeNullOrEmpty; $r.Chunked | Should -BeTrue; $r.Body.Length | Should -Be $size } }
    ) {
        Set-TestRuntimeHostMisbehaviour -Path $script:bundle.BundleUrlPath -Mode $Mode -Options $Options
        $r = Invoke-TestGet -Url $script:bundleUrl
        & $Check $r $script:bundle.Size
        if ($r.Body.Length -eq $script:bundle.Size) { Get-TestSha256 -Bytes $r.Body | Should -Be $script:bundle.Sha256 }
    }

    It 'mode slow throttles the body to the given rate' {
        # 12 KB or so at 20,000 bytes/s cannot arrive in less than half a second.
        Set-TestRuntimeHostMisbehaviour -Path $script:bundle.BundleUrlPath -Mode slow -Options @{ rate = 20000 }
        $watch = [System.Diagnostics.Stopwatch]::StartNew()
        $r = Invoke-TestGet -Url $script:bundleUrl
        $watch.Stop()
        Get-TestSha256 -Bytes $r.Body | Should -Be $script:bundle.Sha256
        $watch.Elapsed.TotalSeconds | Should -BeGreaterThan (($script:bundle.Size / 20000) * 0.8)
    }

    It 'applies a rule to its own path only and drops it when cleared' {
        Set-TestRuntimeHostMisbehaviour -Path $script:bundle.BundleUrlPath -Mode status -Options @{ code = 500 }
        (Invoke-TestGet -Url ($script:server.BaseUri + 'latest.json')).Status | Should -Be 200
        (Invoke-TestGet -Url $script:bundleUrl).Status | Should -Be 500
        Clear-TestRuntimeHostMisbehaviour -Path $script:bundle.BundleUrlPath
        (Invoke-TestGet -Url $script:bundleUrl).Status | Should -Be 200
    }
}
