# The windows-bundle-install stage: cache re-verification, layout checks, the virtual-environment
# fix, release metadata, the nine-component swap and its undo, and the browser configuration.
# Faults are injected by mocking the one move wrapper (Move-OfflineComponent); everything else
# runs for real on real bundles from tools/make_bundle.py.

BeforeDiscovery {
    $componentNames = @('zarn-agent', 'python', 'node', 'browser', 'bin', 'licenses',
        'LICENSE', 'THIRD_PARTY_NOTICES.md', 'bundle-manifest.json')
    $moveFaults = foreach ($name in $componentNames) {
        @{ Name = $name; Move = 'new component into place' }
        @{ Name = $name; Move = 'old component aside' }
    }
}

BeforeAll {
    $engine = $env:ZARN_INSTALL_SCRIPT
    if (-not $engine) { $engine = Join-Path (Split-Path -Parent (Split-Path -Parent $PSScriptRoot)) 'build/install.ps1' }
    . $engine
    . (Join-Path $PSScriptRoot 'OfflineInstallFixtures.ps1')

    $url1 = Get-TestManifestUrl -Version '1.0.6'
    $url2 = Get-TestManifestUrl -Version '1.0.7'
    $release1 = New-TestRuntimeRelease -Out (Join-Path $TestDrive 'good') -Version '1.0.6'
    $release2 = New-TestRuntimeRelease -Out (Join-Path $TestDrive 'good') -Version '1.0.7'
    $corrupt2 = New-TestRuntimeRelease -Out (Join-Path $TestDrive 'corrupt') -Version '1.0.7' -Arguments @('--corrupt')
    $readme2 = New-TestRuntimeRelease -Out (Join-Path $TestDrive 'readme') -Version '1.0.7' -Arguments @('--extra-file', 'README.txt')
    $pth2 = New-TestRuntimeRelease -Out (Join-Path $TestDrive 'pth') -Version '1.0.7' `
        -Arguments @('--extra-file', 'zarn-agent/venv/Lib/site-packages/build_paths.pth=C:\zarn-build\src')

    $userEnvText = "OPENAI_API_KEY=sk-test`r`nAGENT_BROWSER_EXECUTABLE_PATH=C:\old\chrome.exe`r`nOTHER=1`n"

    # An earlier installation: 1.0.6 installed over a .env with the user's own settings, and the
    # verified cache of 1.0.7 waiting for the install stage.
    $templateHome = Join-Path $TestDrive 'template-home'
    $ZarnHome = $templateHome
    $InstallDir = Join-Path $templateHome 'zarn-agent'
    $RuntimeManifestUrl = $url1
    $null = New-Item -ItemType Directory -Path $templateHome
    [System.IO.File]::WriteAllText((Join-Path $templateHome '.env'), $userEnvText)
    $null = Publish-TestVerifiedCache -HomePath $templateHome -ReleaseDir $release1 -ManifestUrl $url1
    Install-WindowsOfflineBundle *> $null
    $null = Publish-TestVerifiedCache -HomePath $templateHome -ReleaseDir $release2 -ManifestUrl $url2
    $templateUserBrowser = Get-ZarnUserEnvironmentVariable -Name 'AGENT_BROWSER_EXECUTABLE_PATH'

    function Get-ComponentTarget {
        param([string]$Name)
        if ($Name -eq 'zarn-agent') { return $InstallDir }
        return (Join-Path $ZarnHome $Name)
    }

    function Invoke-InstallCapturingError {
        return (Invoke-TestCapturingError -Action { Install-WindowsOfflineBundle })
    }

    function Get-BrowserConfiguration {
        return [pscustomobject]@{
            User    = (Get-ZarnUserEnvironmentVariable -Name 'AGENT_BROWSER_EXECUTABLE_PATH')
            Process = [System.Environment]::GetEnvironmentVariable('AGENT_BROWSER_EXECUTABLE_PATH')
        }
    }
}

Describe 'windows-bundle-install over an earlier installation' {
    BeforeEach {
        $ZarnHome = Join-Path $TestDrive ('home-' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        $InstallDir = Join-Path $ZarnHome 'zarn-agent'
        $RuntimeManifestUrl = $url2
        Copy-TestTree -Source $templateHome -Destination $ZarnHome
        $savedProcessBrowser = $env:AGENT_BROWSER_EXECUTABLE_PATH
        $env:AGENT_BROWSER_EXECUTABLE_PATH = 'process-value-before'
        $before = Get-TestHomeListing -HomePath $ZarnHome
        $browserBefore = Get-BrowserConfiguration
    }
    AfterEach {
        $env:AGENT_BROWSER_EXECUTABLE_PATH = $savedProcessBrowser
    }

    It 'swaps in all nine components and keeps every replaced one as the rollback set' {
        $failure = Invoke-InstallCapturingError
        $failure | Should -BeNullOrEmpty
        (Read-OfflineJsonFile -PathValue (Join-Path $InstallDir '.zarn-runtime-release.json')).version | Should -Be '1.0.7'
        $previousRelease = Join-Path (Join-Path $ZarnHome '.zarn-agent.zarn-previous') '.zarn-runtime-release.json'
        (Read-OfflineJsonFile -PathValue $previousRelease).version | Should -Be '1.0.6'
        foreach ($name in $script:OfflineRuntimeComponentNames) {
            Test-OfflineEntryExists -PathValue (Get-ComponentTarget -Name $name) | Should -BeTrue
            Test-OfflineEntryExists -PathValue (Join-Path $ZarnHome ('.' + $name + '.zarn-previous')) | Should -BeTrue
        }
        @(Get-ChildItem -LiteralPath $ZarnHome -Force -Filter '.zarn-offline-transaction-*') | Should -HaveCount 0
        @(Get-ChildItem -LiteralPath $ZarnHome -Force -Filter '*.zarn-failed') | Should -HaveCount 0
    }

    It 'keeps the other .env settings byte for byte and replaces only the browser line' {
        $null = Invoke-InstallCapturingError
        $browser = Join-Path (Join-Path $ZarnHome 'browser') 'chrome.exe'
        $expected = "OPENAI_API_KEY=sk-test`r`nAGENT_BROWSER_EXECUTABLE_PATH=" + $browser + "`r`nOTHER=1`n"
        [System.IO.File]::ReadAllText((Join-Path $ZarnHome '.env')) | Should -BeExactly $expected
        (Get-BrowserConfiguration).User | Should -BeExactly $browser
        (Get-BrowserConfiguration).Process | Should -BeExactly $browser
    }

    It 'puts the home folder back exactly when moving the <Move> fails for <Name>' -ForEach $moveFaults {
        $target = Get-ComponentTarget -Name $Name
        $backup = Join-Path $ZarnHome ('.' + $Name + '.zarn-previous')
        $injected = 'injected move failure: ' + $Name
        if ($Move -eq 'new component into place') {
            Mock Move-OfflineComponent -ParameterFilter (New-TestParameterFilter -Equals @{ Destination = $target } -Like @{ Source = '*.zarn-offline-transaction-*' }) -MockWith { throw $injected }
        } else {
            Mock Move-OfflineComponent -ParameterFilter (New-TestParameterFilter -Equals @{ Source = $target; Destination = $backup }) -MockWith { throw $injected }
        }

        $failure = Invoke-InstallCapturingError

        $failure.Exception.Message | Should -BeExactly $injected
        (Get-TestHomeListing -HomePath $ZarnHome) -join "`n" | Should -BeExactly ($before -join "`n")
        @(Get-ChildItem -LiteralPath $ZarnHome -Force -Filter '*.zarn-failed') | Should -HaveCount 0
        $browserAfter = Get-BrowserConfiguration
        $browserAfter.User | Should -BeExactly $browserBefore.User
        $browserAfter.Process | Should -BeExactly 'process-value-before'
    }

    It 'reports the first error with the rollback notes when the undo step <Step> fails too' -ForEach @(
        @{ Step = 'remove new'; Note = 'python remove new: injected undo failure' }
        @{ Step = 'restore previous'; Note = 'python restore previous: injected undo failure' }
        @{ Step = 'cleanup failed copy'; Note = 'python cleanup failed copy: injected undo failure' }
        @{ Step = 'browser configuration'; Note = 'browser configuration restore: injected undo failure' }
    ) {
        $browserTarget = Get-ComponentTarget -Name 'browser'
        $pythonTarget = Get-ComponentTarget -Name 'python'
        $pythonBackup = Join-Path $ZarnHome '.python.zarn-previous'
        $pythonFailed = Join-Path $ZarnHome '.python.zarn-failed'
        Mock Move-OfflineComponent -ParameterFilter (New-TestParameterFilter -Equals @{ Destination = $browserTarget } -Like @{ Source = '*.zarn-offline-transaction-*' }) -MockWith { throw 'injected move failure: browser' }
        switch ($Step) {
            'remove new' { Mock Move-OfflineComponent -ParameterFilter (New-TestParameterFilter -Equals @{ Source = $pythonTarget; Destination = $pythonFailed }) -MockWith { throw 'injected undo failure' } }
            'restore previous' { Mock Move-OfflineComponent -ParameterFilter (New-TestParameterFilter -Equals @{ Source = $pythonBackup; Destination = $pythonTarget }) -MockWith { throw 'injected undo failure' } }
            'cleanup failed copy' { Mock Remove-OfflinePathRecursive -ParameterFilter (New-TestParameterFilter -Equals @{ PathValue = $pythonFailed }) -MockWith { throw 'injected undo failure' } }
            'browser configuration' { Mock Restore-OfflineBrowserConfiguration -MockWith { throw 'injected undo failure' } }
        }

        $failure = Invoke-InstallCapturingError

        $failure.Exception.Message | Should -BeExactly ('Offline install failed (injected move failure: browser); rollback errors: ' + $Note)
        $failure.Exception.InnerException.Message | Should -BeExactly 'injected move failure: browser'
        # Components whose undo went well are back in place.
        foreach ($name in @('zarn-agent', 'node', 'bin', 'LICENSE')) {
            $name + ' ' + (Test-OfflineEntryExists -PathValue (Join-Path $ZarnHome ('.' + $name + '.zarn-previous'))) | Should -Be ($name + ' False')
        }
    }

    It 'fails on a .env that is not valid UTF-8 and leaves it and every component as before' {
        $envPath = Join-Path $ZarnHome '.env'
        [System.IO.File]::WriteAllBytes($envPath, [byte[]](0x4B, 0x3D, 0xC3, 0x28, 0xFF, 0x0D, 0x0A))
        $before = Get-TestHomeListing -HomePath $ZarnHome

        $failure = Invoke-InstallCapturingError

        $failure.Exception.Message | Should -Match 'UTF-8'
        [System.IO.File]::ReadAllBytes($envPath) | Should -Be ([byte[]](0x4B, 0x3D, 0xC3, 0x28, 0xFF, 0x0D, 0x0A))
        (Get-TestHomeListing -HomePath $ZarnHome) -join "`n" | Should -BeExactly ($before -join "`n")
        (Get-BrowserConfiguration).User | Should -BeExactly $browserBefore.User
    }

    It 'refuses <Case> and leaves the installed runtime untouched' -ForEach @(
        @{ Case = 'a cache made for another manifest URL'; Url = 'https://localhost/runtime/releases/1.0.6/manifest.json'; Message = 'Verified offline download cache does not match this manifest request' }
        @{ Case = 'a manifest URL differing only in letter case'; Url = 'https://localhost/runtime/releases/1.0.7/Manifest.json'; Message = 'Verified offline download cache does not match this manifest request' }
        @{ Case = 'a cache marker with a string schema_version'; Marker = @{ schema_version = '1' }; Message = 'Verified offline download cache does not match this manifest request' }
        @{ Case = 'a cache marker with another digest'; Marker = @{ offline_bundle_sha256 = ('0' * 64) }; Message = 'Verified offline download cache metadata does not match the manifest' }
        @{ Case = 'an archive of another length'; AppendByte = $true; Message = 'Verified offline download cache metadata does not match the manifest' }
        @{ Case = 'a cached manifest above 1 MiB'; LargeManifest = $true; Message = 'Cached runtime manifest is unexpectedly large' }
        @{ Case = 'an archive with one flipped byte'; Release = 'corrupt'; Message = 'Windows offline bundle integrity verification failed' }
        @{ Case = 'a bundle with an extra top-level README.txt'; Release = 'readme'; Message = 'Windows offline bundle contains an unexpected top-level entry: README.txt' }
        @{ Case = 'a .pth file with a build-machine path'; Release = 'pth'; Message = 'Offline bundle contains a non-relocatable .pth file: build_paths.pth' }
    ) {
        $cache = Join-Path $ZarnHome '.zarn-offline-verified-cache'
        if ($Release) {
            $dir = @{ corrupt = $corrupt2; readme = $readme2; pth = $pth2 }[$Release]
            $null = Publish-TestVerifiedCache -HomePath $ZarnHome -ReleaseDir $dir -ManifestUrl $url2
        }
        if ($Url) { $RuntimeManifestUrl = $Url }
        if ($Marker) {
            $markerPath = Join-Path $cache 'verified-cache.json'
            $data = [ordered]@{}
            foreach ($property in (Read-OfflineJsonFile -PathValue $markerPath).PSObject.Properties) { $data[$property.Name] = $property.Value }
            foreach ($key in $Marker.Keys) { $data[$key] = $Marker[$key] }
            [System.IO.File]::WriteAllText($markerPath, ($data | ConvertTo-Json))
        }
        if ($AppendByte) {
            $stream = [System.IO.File]::Open((Join-Path $cache 'zarn-windows-x64.zip'), 'Append')
            $stream.WriteByte(0)
            $stream.Dispose()
        }
        if ($LargeManifest) {
            $manifestPath = Join-Path $cache 'manifest.json'
            $text = [System.IO.File]::ReadAllText($manifestPath).TrimEnd()
            $text = $text.Substring(0, $text.Length - 1) + ', "padding": "' + ('x' * 1048576) + '"}'
            [System.IO.File]::WriteAllText($manifestPath, $text)
        }
        $before = Get-TestHomeListing -HomePath $ZarnHome

        $failure = Invoke-InstallCapturingError

        $failure.Exception.Message | Should -BeExactly $Message
        (Get-TestHomeListing -HomePath $ZarnHome) -join "`n" | Should -BeExactly ($before -join "`n")
    }

    It 'discards an older rollback set without following links in it or links as it' {
        $outside = Join-Path $TestDrive ('outside-' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        $null = New-Item -ItemType Directory -Path (Join-Path $outside 'keep')
        [System.IO.File]::WriteAllText((Join-Path (Join-Path $outside 'keep') 'file.txt'), 'user data')
        $nodeBackup = Join-Path $ZarnHome '.node.zarn-previous'
        $null = New-Item -ItemType Directory -Path $nodeBackup
        $null = New-Item -ItemType SymbolicLink -Path (Join-Path $nodeBackup 'link') -Target $outside
        $null = New-Item -ItemType SymbolicLink -Path (Join-Path $ZarnHome '.bin.zarn-previous') -Target $outside
        $outsideBefore = Get-TestTreeListing -Root $outside

        $failure = Invoke-InstallCapturingError

        $failure | Should -BeNullOrEmpty
        (Get-TestTreeListing -Root $outside) -join "`n" | Should -BeExactly ($outsideBefore -join "`n")
        (Get-Item -LiteralPath (Join-Path $ZarnHome '.bin.zarn-previous') -Force).LinkType | Should -BeNullOrEmpty
    }

    It 'fails when a previous backup cannot be deleted and swaps nothing' {
        $stale = Join-Path $ZarnHome '.node.zarn-previous'
        $null = New-Item -ItemType Directory -Path $stale
        $before = Get-TestHomeListing -HomePath $ZarnHome
        Mock Remove-OfflinePathRecursive -ParameterFilter (New-TestParameterFilter -Equals @{ PathValue = $stale }) -MockWith { throw 'injected: backup is locked' }

        $failure = Invoke-InstallCapturingError

        $failure.Exception.Message | Should -BeExactly 'injected: backup is locked'
        (Get-TestHomeListing -HomePath $ZarnHome) -join "`n" | Should -BeExactly ($before -join "`n")
    }

    It 'reports a transaction cleanup failure after a successful swap with the new runtime in place' {
        Mock Remove-SafeOfflineTransientDirectory -MockWith { throw 'injected: staging is locked' }

        $failure = Invoke-InstallCapturingError

        $failure.Exception.Message | Should -BeExactly 'injected: staging is locked'
        (Read-OfflineJsonFile -PathValue (Join-Path $InstallDir '.zarn-runtime-release.json')).version | Should -Be '1.0.7'
    }

    It 'names both the install error and the cleanup failure when both happen' {
        $nodeTarget = Get-ComponentTarget -Name 'node'
        Mock Move-OfflineComponent -ParameterFilter (New-TestParameterFilter -Equals @{ Destination = $nodeTarget } -Like @{ Source = '*.zarn-offline-transaction-*' }) -MockWith { throw 'injected move failure: node' }
        Mock Remove-SafeOfflineTransientDirectory -MockWith { throw 'injected: staging is locked' }

        $failure = Invoke-InstallCapturingError

        $failure.Exception.Message | Should -BeExactly 'Offline install failed (injected move failure: node) and staging cleanup failed: injected: staging is locked'
        (Read-OfflineJsonFile -PathValue (Join-Path $InstallDir '.zarn-runtime-release.json')).version | Should -Be '1.0.6'
    }
}

Describe 'windows-bundle-install into an empty home folder' {
    BeforeEach {
        $ZarnHome = Join-Path $TestDrive ('fresh-' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        $InstallDir = Join-Path $ZarnHome 'zarn-agent'
        $RuntimeManifestUrl = $url1
        $savedProcessBrowser = $env:AGENT_BROWSER_EXECUTABLE_PATH
    }
    AfterEach {
        $env:AGENT_BROWSER_EXECUTABLE_PATH = $savedProcessBrowser
    }

    It 'fails without a prior download and installs nothing' {
        $failure = Invoke-InstallCapturingError

        $failure.Exception.Message | Should -BeExactly ('Verified offline download cache is incomplete: ' + (Join-Path (Join-Path $ZarnHome '.zarn-offline-verified-cache') 'manifest.json'))
        @(Get-ChildItem -LiteralPath $ZarnHome -Force) | Should -HaveCount 0
    }

    It 'installs every component, sets no backup, and prints its progress lines in order' {
        $null = Publish-TestVerifiedCache -HomePath $ZarnHome -ReleaseDir $release1 -ManifestUrl $url1

        $failure = Invoke-InstallCapturingError

        $failure | Should -BeNullOrEmpty
        foreach ($name in $script:OfflineRuntimeComponentNames) {
            Test-OfflineEntryExists -PathValue (Get-ComponentTarget -Name $name) | Should -BeTrue
        }
        @(Get-ChildItem -LiteralPath $ZarnHome -Force -Filter '*.zarn-previous') | Should -HaveCount 0
        $fixed = @($stageOutput | Where-Object { $_ -match '^(POST_DOWNLOAD_PROGRESS (8|15|90|92|96)%|VERIFYING_SHA256|SHA256_VERIFIED)' })
        $fixed | Should -Be @(
            'POST_DOWNLOAD_PROGRESS 8% cache-metadata-verified'
            'VERIFYING_SHA256 windows_offline_bundle'
            'SHA256_VERIFIED windows_offline_bundle'
            'POST_DOWNLOAD_PROGRESS 15% install-sha-verified'
            'POST_DOWNLOAD_PROGRESS 90% runtime-prepared'
            'POST_DOWNLOAD_PROGRESS 92% atomic-swap-start'
            'POST_DOWNLOAD_PROGRESS 96% runtime-installed'
        )
        $stageOutput | Should -Contain 'POST_DOWNLOAD_PROGRESS 85% archive-extract-complete'
        $stageOutput[-1] | Should -Match 'Verified Windows offline bundle installed$'
    }

    It 'stamps the install method, the release metadata and the relocated virtual environment' {
        $null = Publish-TestVerifiedCache -HomePath $ZarnHome -ReleaseDir $release1 -ManifestUrl $url1
        $manifest = Read-OfflineJsonFile -PathValue (Join-Path $release1 'manifest.json')

        $null = Invoke-InstallCapturingError

        [System.IO.File]::ReadAllBytes((Join-Path $InstallDir '.install_method')) | Should -Be ([byte[]](0x72, 0x65, 0x6C, 0x65, 0x61, 0x73, 0x65, 0x0A))
        $releaseText = [System.IO.File]::ReadAllText((Join-Path $InstallDir '.zarn-runtime-release.json'))
        $releaseText | Should -Not -Match '\n$'
        $release = $releaseText | ConvertFrom-Json
        @($release.PSObject.Properties.Name) | Should -Be @('schema_version', 'release_id', 'version', 'source_sha256', 'manifest_url',
            'offline_bundle_sha256', 'offline_bundle_root', 'installed_at')
        $release.schema_version | Should -Be 1
        $release.release_id | Should -BeExactly 'zarn-runtime-1.0.6'
        $release.source_sha256 | Should -BeExactly $manifest.source.sha256
        $release.manifest_url | Should -BeExactly $url1
        $release.offline_bundle_sha256 | Should -BeExactly $manifest.downloads.windows_offline_bundle.sha256
        $release.offline_bundle_root | Should -BeExactly 'zarn-windows-x64'
        $releaseText | Should -Match '"installed_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"'

        $python = Join-Path $ZarnHome 'python'
        $pythonExe = Join-Path $python 'python.exe'
        [System.IO.File]::ReadAllText((Join-Path (Join-Path $InstallDir 'venv') 'pyvenv.cfg')) | Should -BeExactly (
            "home = $python`r`ninclude-system-site-packages = false`r`nversion = 3.11.9`r`nexecutable = $pythonExe`r`n" +
            "command = $pythonExe -m venv " + (Join-Path $InstallDir 'venv') + "`r`n")
    }
}

Describe 'Assert-OfflineBundleLayout' {
    BeforeAll {
        Add-Type -AssemblyName System.IO.Compression.FileSystem
        $extracted = Join-Path $TestDrive 'layout-source'
        [System.IO.Compression.ZipFile]::ExtractToDirectory((Get-ChildItem -LiteralPath $release1 -Filter '*.zip').FullName, $extracted)
    }
    BeforeEach {
        $root = Join-Path $TestDrive ('layout-' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        Copy-TestTree -Source (Join-Path $extracted 'zarn-windows-x64') -Destination $root
        $sitePackages = Join-Path (Join-Path (Join-Path (Join-Path $root 'zarn-agent') 'venv') 'Lib') 'site-packages'
    }

    It 'accepts the generated bundle' {
        { Assert-OfflineBundleLayout -StagedRoot $root } | Should -Not -Throw
    }

    It 'refuses <Case>' -ForEach @(
        @{ Case = 'a hidden top-level file'; Create = '.DS_Store'; Message = 'Windows offline bundle contains an unexpected top-level entry: .DS_Store' }
        @{ Case = 'a top-level name in other letter case'; Rename = @('bin', 'Bin'); Message = 'Windows offline bundle contains an unexpected top-level entry: Bin' }
        @{ Case = 'a missing node launcher'; Delete = 'node/agent-browser.cmd'; Message = 'Windows offline bundle is missing required file: node\agent-browser.cmd' }
        @{ Case = 'a missing desktop executable'; Delete = 'zarn-agent/apps/desktop/release/win-unpacked/Zarn.exe'; Message = 'Windows offline bundle is missing required file: zarn-agent\apps\desktop\release\win-unpacked\Zarn.exe' }
        @{ Case = 'licenses as a file'; Delete = 'licenses'; Create = 'licenses'; Message = 'Windows offline bundle is missing required directory: licenses' }
        @{ Case = 'a .pth with a drive path'; Pth = "  D:/build/lib`n"; Message = 'Offline bundle contains a non-relocatable .pth file: x.pth' }
        @{ Case = 'a .pth with a backslash drive path'; Pth = "ok`r`nC:\build"; Message = 'Offline bundle contains a non-relocatable .pth file: x.pth' }
        @{ Case = 'a .pth with a rooted path'; Pth = "`t/opt/build/lib"; Message = 'Offline bundle contains a non-relocatable .pth file: x.pth' }
        @{ Case = 'a .pth of an editable install'; Pth = "import __Editable___zarn_finder; __editable___zarn_finder.install()"; Message = 'Offline bundle contains a non-relocatable .pth file: x.pth' }
    ) {
        if ($Delete) { Remove-OfflinePathRecursive -PathValue (Join-Path $root $Delete) }
        if ($Create) { [System.IO.File]::WriteAllText((Join-Path $root $Create), 'x') }
        if ($Rename) { Move-OfflineComponent -Source (Join-Path $root $Rename[0]) -Destination (Join-Path $root $Rename[1]) }
        if ($Pth) { [System.IO.File]::WriteAllText((Join-Path $sitePackages 'x.pth'), $Pth) }

        { Assert-OfflineBundleLayout -StagedRoot $root } | Should -Throw -ExpectedMessage $Message
    }

    It 'accepts relative .pth lines such as <Pth>' -ForEach @(
        @{ Pth = 'zarn_extras' }
        @{ Pth = 'import os; os.environ.get("X")' }
        @{ Pth = '../shared/lib' }
    ) {
        [System.IO.File]::WriteAllText((Join-Path $sitePackages 'x.pth'), $Pth)
        { Assert-OfflineBundleLayout -StagedRoot $root } | Should -Not -Throw
    }
}

Describe 'Set-OfflineVenvHome' {
    BeforeEach {
        $staged = Join-Path $TestDrive ('venv-' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        $stagedInstall = Join-Path $staged 'zarn-agent'
        $stagedPython = Join-Path $staged 'python'
        $scripts = Join-Path (Join-Path $stagedInstall 'venv') 'Scripts'
        $null = New-Item -ItemType Directory -Path $scripts, $stagedPython
        [System.IO.File]::WriteAllText((Join-Path $scripts 'python.exe'), 'x')
        [System.IO.File]::WriteAllText((Join-Path $stagedPython 'python.exe'), 'x')
        $config = Join-Path (Join-Path $stagedInstall 'venv') 'pyvenv.cfg'
    }

    It 'rewrites <Case>' -ForEach @(
        @{ Case = 'keys in any letter case and spacing'; Text = "  HOME=C:\b\python`nversion = 3.11`nExecutable =C:\b\python\python.exe`ncommand= C:\b\python.exe -m venv C:\b\venv`n"
            Expected = "home = /final/python`r`nversion = 3.11`r`nexecutable = /final/python/python.exe`r`ncommand = /final/python/python.exe -m venv /final/zarn-agent/venv`r`n" }
        @{ Case = 'a file without a home line'; Text = "version = 3.11"
            Expected = "home = /final/python`r`nversion = 3.11`r`n" }
        @{ Case = 'keys that only begin like home'; Text = "homepage = x`r`nhome = old`r`n"
            Expected = "homepage = x`r`nhome = /final/python`r`n" }
    ) {
        [System.IO.File]::WriteAllText($config, $Text)
        Set-OfflineVenvHome -StagedInstallRoot $stagedInstall -StagedPythonRoot $stagedPython -FinalInstallDir '/final/zarn-agent' -FinalPythonHome '/final/python'
        $expectedText = $Expected
        if ([System.IO.Path]::DirectorySeparatorChar -eq '\') { $expectedText = $Expected.Replace('/final/python/python.exe', '/final/python\python.exe').Replace('/final/zarn-agent/venv', '/final/zarn-agent\venv') }
        [System.IO.File]::ReadAllText($config) | Should -BeExactly $expectedText
        [System.IO.File]::ReadAllBytes($config)[0] | Should -Not -Be 0xEF
    }

    It 'refuses a staged runtime without its Python' {
        Remove-Item -LiteralPath (Join-Path $stagedPython 'python.exe')
        [System.IO.File]::WriteAllText($config, 'home = x')
        { Set-OfflineVenvHome -StagedInstallRoot $stagedInstall -StagedPythonRoot $stagedPython -FinalInstallDir '/f' -FinalPythonHome '/p' } |
            Should -Throw -ExpectedMessage ('Offline Python runtime is incomplete: ' + (Join-Path $stagedPython 'python.exe'))
    }
}

Describe 'Write-OfflineRuntimeMetadata' {
    BeforeEach {
        $stagedRoot = Join-Path $TestDrive ('meta-' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        $null = New-Item -ItemType Directory -Path $stagedRoot
        $spec = [pscustomobject]@{ Sha256 = ('a' * 64); Size = 1; UnpackedSize = 1; Root = 'zarn-windows-x64' }
    }

    It 'refuses <Case>' -ForEach @(
        @{ Case = 'a version with a space'; Json = '{"release_id":"r1","version":"1.0 beta","source":{"root":"zarn-runtime","url":"src.tar.gz","sha256":"' + ('b' * 64) + '"}}'; Message = 'Runtime manifest release metadata is invalid' }
        @{ Case = 'a release_id with a plus'; Json = '{"release_id":"r+1","version":"1","source":{"root":"zarn-runtime","url":"src.tar.gz","sha256":"' + ('b' * 64) + '"}}'; Message = 'Runtime manifest release metadata is invalid' }
        @{ Case = 'a missing source'; Json = '{"release_id":"r1","version":"1"}'; Message = 'Runtime manifest source metadata is missing' }
        @{ Case = 'a source root in other letter case'; Json = '{"release_id":"r1","version":"1","source":{"root":"Zarn-Runtime","url":"src.tar.gz","sha256":"' + ('b' * 64) + '"}}'; Message = 'Runtime manifest source root is invalid' }
        @{ Case = 'a short source digest'; Json = '{"release_id":"r1","version":"1","source":{"root":"zarn-runtime","url":"src.tar.gz","sha256":"abc"}}'; Message = 'Runtime manifest source SHA-256 is invalid' }
    ) {
        { Write-OfflineRuntimeMetadata -StagedRoot $stagedRoot -Manifest ($Json | ConvertFrom-Json) -ManifestUri $url1 -BundleSpec $spec } |
            Should -Throw -ExpectedMessage $Message
        @(Get-ChildItem -LiteralPath $stagedRoot -Force) | Should -HaveCount 0
    }

    It 'records the source digest in lower case' {
        $manifest = ('{"release_id":"r1","version":"1+x","source":{"root":"zarn-runtime","url":"src.tar.gz","sha256":"' + ('AB' * 32) + '"}}') | ConvertFrom-Json
        Write-OfflineRuntimeMetadata -StagedRoot $stagedRoot -Manifest $manifest -ManifestUri $url1 -BundleSpec $spec
        (Read-OfflineJsonFile -PathValue (Join-Path $stagedRoot '.zarn-runtime-release.json')).source_sha256 | Should -BeExactly ('ab' * 32)
    }
}

Describe 'Set-OfflineBrowserConfiguration' {
    BeforeEach {
        $ZarnHome = Join-Path $TestDrive ('browser-' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        $InstallDir = Join-Path $ZarnHome 'zarn-agent'
        $browser = Join-Path (Join-Path $ZarnHome 'browser') 'chrome.exe'
        $null = New-Item -ItemType Directory -Path (Split-Path -Parent $browser)
        [System.IO.File]::WriteAllText($browser, 'x')
        $envPath = Join-Path $ZarnHome '.env'
        $savedProcessBrowser = $env:AGENT_BROWSER_EXECUTABLE_PATH
    }
    AfterEach {
        $env:AGENT_BROWSER_EXECUTABLE_PATH = $savedProcessBrowser
    }

    It 'writes <Case>' -ForEach @(
        @{ Case = 'a new .env when none exists'; Before = $null; After = "AGENT_BROWSER_EXECUTABLE_PATH={0}`r`n" }
        @{ Case = 'a line after content without a final line feed'; Before = 'A=1'; After = "A=1`r`nAGENT_BROWSER_EXECUTABLE_PATH={0}`r`n" }
        @{ Case = 'a line after content ending in a line feed'; Before = "A=1`n"; After = "A=1`nAGENT_BROWSER_EXECUTABLE_PATH={0}`r`n" }
        @{ Case = 'only the first matching line, keeping its line ending'
            Before = "A=1`nAGENT_BROWSER_EXECUTABLE_PATH=old`r`nAGENT_BROWSER_EXECUTABLE_PATH=second`n"
            After = "A=1`nAGENT_BROWSER_EXECUTABLE_PATH={0}`r`nAGENT_BROWSER_EXECUTABLE_PATH=second`n" }
        @{ Case = 'a replacement on the last line without a line feed'; Before = 'AGENT_BROWSER_EXECUTABLE_PATH=old'; After = 'AGENT_BROWSER_EXECUTABLE_PATH={0}' }
        @{ Case = 'a new line beside a key in other letter case'; Before = "agent_browser_executable_path=x`n"; After = "agent_browser_executable_path=x`nAGENT_BROWSER_EXECUTABLE_PATH={0}`r`n" }
        @{ Case = 'non-ASCII settings unchanged'; Before = "NAME=" + [char]0x5F20 + [char]0x4E09 + "`n"; After = "NAME=" + [char]0x5F20 + [char]0x4E09 + "`nAGENT_BROWSER_EXECUTABLE_PATH={0}`r`n" }
        @{ Case = 'a path with dollar signs literally'; Before = "AGENT_BROWSER_EXECUTABLE_PATH=old`n"; After = "AGENT_BROWSER_EXECUTABLE_PATH={0}`n"; Browser = 'br$1$$owser' }
    ) {
        if ($Browser) {
            $browser = Join-Path (Join-Path $ZarnHome $Browser) 'chrome.exe'
            $null = New-Item -ItemType Directory -Path (Split-Path -Parent $browser)
            [System.IO.File]::WriteAllText($browser, 'x')
        }
        $utf8 = New-Object System.Text.UTF8Encoding($false)
        if ($null -ne $Before) {
            [System.IO.File]::WriteAllBytes($envPath, $utf8.GetBytes($Before))
        }
        Set-OfflineBrowserConfiguration -BrowserPath $browser
        [System.IO.File]::ReadAllBytes($envPath) | Should -Be ($utf8.GetBytes($After.Replace('{0}', $browser)))
        @(Get-ChildItem -LiteralPath $ZarnHome -Force | Where-Object { $_.Name -like '.env.*' }) | Should -HaveCount 0
        $env:AGENT_BROWSER_EXECUTABLE_PATH | Should -BeExactly $browser
        Get-ZarnUserEnvironmentVariable -Name 'AGENT_BROWSER_EXECUTABLE_PATH' | Should -BeExactly $browser
    }

    It 'accepts a byte-order mark on reading and writes none' {
        [System.IO.File]::WriteAllBytes($envPath, [byte[]](0xEF, 0xBB, 0xBF, 0x41, 0x3D, 0x31, 0x0A))
        Set-OfflineBrowserConfiguration -BrowserPath $browser
        [System.IO.File]::ReadAllText($envPath, (New-Object System.Text.UTF8Encoding($false))) | Should -BeExactly ("A=1`nAGENT_BROWSER_EXECUTABLE_PATH=" + $browser + "`r`n")
    }

    It 'restores the exact .env bytes and both variables from a snapshot' {
        [System.IO.File]::WriteAllBytes($envPath, [byte[]](0x41, 0x3D, 0x31))
        Set-ZarnUserEnvironmentVariable -Name 'AGENT_BROWSER_EXECUTABLE_PATH' -Value $null
        $env:AGENT_BROWSER_EXECUTABLE_PATH = 'before'
        $snapshot = Get-OfflineBrowserConfigurationSnapshot
        Set-OfflineBrowserConfiguration -BrowserPath $browser

        Restore-OfflineBrowserConfiguration -Snapshot $snapshot

        [System.IO.File]::ReadAllBytes($envPath) | Should -Be ([byte[]](0x41, 0x3D, 0x31))
        Get-ZarnUserEnvironmentVariable -Name 'AGENT_BROWSER_EXECUTABLE_PATH' | Should -BeNullOrEmpty
        $env:AGENT_BROWSER_EXECUTABLE_PATH | Should -BeExactly 'before'
    }

    It 'puts back a user value from the Windows registry raw and with its kind' {
        $script:testRegistryValue = [pscustomobject]@{ Value = '%LOCALAPPDATA%\Chromium\chrome.exe'; Kind = 'ExpandString' }
        Mock Get-ZarnUserRegistryValue -ParameterFilter { $Name -eq 'AGENT_BROWSER_EXECUTABLE_PATH' } -MockWith { $script:testRegistryValue }
        Mock Set-ZarnUserRegistryValue -MockWith { }
        $snapshot = Get-OfflineBrowserConfigurationSnapshot

        Restore-OfflineBrowserConfiguration -Snapshot $snapshot

        Should -Invoke Set-ZarnUserRegistryValue -Times 1 -Exactly -ParameterFilter (New-TestParameterFilter -Equals @{
                Name = 'AGENT_BROWSER_EXECUTABLE_PATH'; Value = '%LOCALAPPDATA%\Chromium\chrome.exe'; Kind = 'ExpandString' })
    }

    It 'removes a user value that did not exist before the snapshot' {
        Set-ZarnUserEnvironmentVariable -Name 'AGENT_BROWSER_EXECUTABLE_PATH' -Value $null
        $snapshot = Get-OfflineBrowserConfigurationSnapshot
        Set-OfflineBrowserConfiguration -BrowserPath $browser
        Mock Set-ZarnUserRegistryValue -MockWith { }

        Restore-OfflineBrowserConfiguration -Snapshot $snapshot

        Should -Invoke Set-ZarnUserRegistryValue -Times 1 -Exactly -ParameterFilter { $Name -eq 'AGENT_BROWSER_EXECUTABLE_PATH' -and $null -eq $Value }
    }

    It 'removes a .env that did not exist before the snapshot' {
        $snapshot = Get-OfflineBrowserConfigurationSnapshot
        Set-OfflineBrowserConfiguration -BrowserPath $browser
        Restore-OfflineBrowserConfiguration -Snapshot $snapshot
        Test-Path -LiteralPath $envPath | Should -BeFalse
    }

    It 'refuses a missing browser executable' {
        { Set-OfflineBrowserConfiguration -BrowserPath (Join-Path $ZarnHome 'none.exe') } | Should -Throw -ExpectedMessage 'Bundled browser executable is missing after install'
    }
}
