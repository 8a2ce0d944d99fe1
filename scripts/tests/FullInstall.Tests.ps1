# End to end: the joined engine run as separate pwsh processes, the way the host runs it, against
# the local HTTPS runtime host, into throw-away homes directly inside the system temporary folder
# (-EphemeralUserIntegration keeps the user environment and the shortcuts inside them).

BeforeAll {
    . (Join-Path $PSScriptRoot 'TestRuntimeHost.ps1')
    . (Join-Path $PSScriptRoot 'EngineProcess.ps1')
    . (Join-Path $PSScriptRoot 'OfflineInstallFixtures.ps1')

    $www = Join-Path $TestDrive 'www'
    $first = New-TestRuntimeBundle -Out $www -Version '1.0.6'
    $second = New-TestRuntimeBundle -Out $www -Version '1.0.7'
    # A release whose runtime lacks its configuration template: the fourth stage fails.
    $broken = New-TestRuntimeBundle -Out $www -Version '1.0.8' -Arguments @('--no-latest', '--omit', 'zarn-agent/cli-config.yaml.example')
    $null = Start-TestRuntimeHost -Root $www
    $stageNames = @('windows-bundle-download', 'windows-bundle-install', 'path', 'config-templates', 'bootstrap-marker')
    $componentNames = @('zarn-agent', 'python', 'node', 'browser', 'bin', 'licenses', 'LICENSE', 'THIRD_PARTY_NOTICES.md', 'bundle-manifest.json')
    $homes = New-Object System.Collections.Generic.List[string]

    function Invoke-HostStage {
        # One stage, as the host starts it.
        param([string]$HomePath, [string]$Name, [string]$ManifestUrl)
        return (Invoke-TestEngine -Arguments @('-Stage', $Name, '-NonInteractive', '-Json', '-EphemeralUserIntegration', '-RuntimeManifestUrl', $ManifestUrl) `
                -Environment @{ ZARN_HOME = $HomePath; ZARN_TEST_SKILLS_SYNC_EXIT = $null })
    }

    function Invoke-HostInstall {
        # The five stages one after another; fails the test at the first stage that does not
        # succeed. Returns each stage's run by name.
        param([string]$HomePath, [string]$ManifestUrl, [scriptblock]$BeforeConfigTemplates)
        $runs = @{}
        foreach ($name in $stageNames) {
            if ($name -eq 'config-templates' -and $null -ne $BeforeConfigTemplates) { & $BeforeConfigTemplates }
            $run = Invoke-HostStage -HomePath $HomePath -Name $name -ManifestUrl $ManifestUrl
            $frame = @(Get-TestJsonLines -Lines $run.Lines)[-1]
            $context = $name + ': ' + ($run.Lines -join "`n") + "`n" + $run.Stderr
            $run.ExitCode | Should -Be 0 -Because $context
            $frame.stage | Should -BeExactly $name -Because $context
            $frame.ok | Should -BeTrue -Because $context
            $run.Lines[-1] | Should -BeExactly (ConvertTo-Json -InputObject $frame -Compress) -Because 'the frame is the last line'
            $runs[$name] = $run
        }
        return $runs
    }

    function Read-EmulatedUserEnvironment {
        param([string]$HomePath)
        $file = Join-Path (Join-Path $HomePath '.zarn-user-integration') 'environment.json'
        return ([System.IO.File]::ReadAllText($file) | ConvertFrom-Json)
    }

    function Enable-StandInPrograms {
        # The bundle's programs are shell scripts; the extraction applies no permissions.
        param([string]$HomePath)
        if ($IsWindows) { return }
        & chmod 755 (Join-Path (Join-Path (Join-Path (Join-Path $HomePath 'zarn-agent') 'venv') 'Scripts') 'python.exe')
    }

    function New-Home {
        $path = New-TestEphemeralHome
        $homes.Add($path)
        return $path
    }
}

AfterAll {
    Stop-TestRuntimeHost
    foreach ($path in $homes) { Remove-Item -LiteralPath $path -Recurse -Force -ErrorAction SilentlyContinue }
}

Describe 'EndToEnd: the five stages as separate processes' {
    BeforeAll {
        $homePath = New-Home
        $firstRuns = Invoke-HostInstall -HomePath $homePath -ManifestUrl $first.ManifestUrl -BeforeConfigTemplates { Enable-StandInPrograms -HomePath $homePath }
        $install = Join-Path $homePath 'zarn-agent'
        $firstMarker = [System.IO.File]::ReadAllText((Join-Path $install '.zarn-bootstrap-complete'))
    }

    It 'prints the install stage progress lines in order' {
        $progress = @($firstRuns['windows-bundle-install'].Lines | Where-Object { $_ -like 'POST_DOWNLOAD_PROGRESS *' } | ForEach-Object { [int]($_.Split(' ')[1].TrimEnd('%')) })
        $progress[0] | Should -Be 8
        $progress[-1] | Should -Be 96
        for ($i = 1; $i -lt $progress.Count; $i++) { $progress[$i] | Should -BeGreaterOrEqual $progress[$i - 1] }
    }

    It 'leaves the nine components with the release metadata and the install-method stamp' {
        foreach ($name in $componentNames) {
            Test-Path -LiteralPath (Join-Path $homePath $name) | Should -BeTrue -Because $name
        }
        $release = [System.IO.File]::ReadAllText((Join-Path $install '.zarn-runtime-release.json')) | ConvertFrom-Json
        $release.version | Should -BeExactly '1.0.6'
        $release.manifest_url | Should -BeExactly $first.ManifestUrl
        $release.offline_bundle_sha256 | Should -BeExactly $first.Sha256
        [System.IO.File]::ReadAllText((Join-Path $install '.install_method')) | Should -BeExactly "release`n"
        @(Get-ChildItem -LiteralPath $homePath -Force | Where-Object { $_.Name -like '*.zarn-previous' -or $_.Name -like '.zarn-offline-transaction-*' -or $_.Name -like '.zarn-offline-cache-staging-*' }) | Should -HaveCount 0
    }

    It 'leaves the configuration files, the data folders and the synced skills' {
        foreach ($name in @('cron', 'sessions', 'logs', 'pairing', 'hooks', 'image_cache', 'audio_cache', 'memories', 'skills')) {
            Test-Path -LiteralPath (Join-Path $homePath $name) -PathType Container | Should -BeTrue -Because $name
        }
        foreach ($name in @('.env', 'config.yaml', 'SOUL.md')) {
            (Get-Item -LiteralPath (Join-Path $homePath $name) -Force).Length | Should -BeGreaterThan 0 -Because $name
        }
        [System.IO.File]::ReadAllText((Join-Path $homePath '.env')) | Should -Match ('(?m)^AGENT_BROWSER_EXECUTABLE_PATH=' + [regex]::Escape((Join-Path (Join-Path $homePath 'browser') 'chrome.exe')) + '\r$')
        $listed = [System.IO.File]::ReadAllText((Join-Path (Join-Path $homePath 'skills') '.bundled_manifest')).Split("`r`n", [System.StringSplitOptions]::RemoveEmptyEntries)
        $listed | Should -Be @('office-documents', 'web-research')
        $firstRuns['config-templates'].Lines | Should -Contain ('[OK] Skills synced to ' + (Join-Path $homePath 'skills'))
        foreach ($skill in $listed) {
            Test-Path -LiteralPath (Join-Path (Join-Path (Join-Path $homePath 'skills') $skill) 'SKILL.md') | Should -BeTrue
        }
    }

    It 'leaves PATH, ZARN_HOME and the browser setting in the ephemeral user environment' {
        $environment = Read-EmulatedUserEnvironment -HomePath $homePath
        $entries = $environment.Path.Split([System.IO.Path]::PathSeparator)
        $entries | Should -Be @((Join-Path $homePath 'bin'), (Join-Path (Join-Path $homePath 'node') 'bin'), (Join-Path $homePath 'node'),
            (Join-Path (Join-Path $install 'venv') 'Scripts'))
        $environment.ZARN_HOME | Should -BeExactly $homePath
        $environment.AGENT_BROWSER_EXECUTABLE_PATH | Should -BeExactly (Join-Path (Join-Path $homePath 'browser') 'chrome.exe')
    }

    It 'leaves both shortcuts inside the throw-away home and the completion marker' {
        $desktopExe = $install
        foreach ($segment in @('apps', 'desktop', 'release', 'win-unpacked', 'Zarn.exe')) { $desktopExe = Join-Path $desktopExe $segment }
        foreach ($folder in @('Programs', 'Desktop')) {
            $link = Join-Path (Join-Path (Join-Path $homePath '.zarn-user-integration') $folder) 'Zarn.lnk'
            [System.IO.File]::ReadAllText($link) | Should -Match ('(?m)^TargetPath=' + [regex]::Escape($desktopExe) + '$')
        }
        $marker = $firstMarker | ConvertFrom-Json
        $marker.schemaVersion | Should -Be 2
        $marker.runtimeManifestUrl | Should -BeExactly $first.ManifestUrl
        $marker.runtimeVersion | Should -BeExactly '1.0.6'
        $firstMarker | Should -Match '"completedAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"'
    }

    It 'keeps the first runtime as the rollback set after a second install, and brings it back with -RollbackRuntime' {
        $null = Invoke-HostInstall -HomePath $homePath -ManifestUrl $second.ManifestUrl
        ([System.IO.File]::ReadAllText((Join-Path $install '.zarn-runtime-release.json')) | ConvertFrom-Json).version | Should -BeExactly '1.0.7'
        foreach ($name in $componentNames) {
            Test-Path -LiteralPath (Join-Path $homePath ('.' + $name + '.zarn-previous')) | Should -BeTrue -Because $name
        }

        $rollback = Invoke-TestEngine -Arguments @('-RollbackRuntime', '-EphemeralUserIntegration') -Environment @{ ZARN_HOME = $homePath }

        $rollback.ExitCode | Should -Be 0 -Because (($rollback.Lines -join "`n") + $rollback.Stderr)
        $rollback.Lines | Should -Contain '[OK] Previous offline runtime restored'
        ([System.IO.File]::ReadAllText((Join-Path $install '.zarn-runtime-release.json')) | ConvertFrom-Json).version | Should -BeExactly '1.0.6'
        [System.IO.File]::ReadAllText((Join-Path $install '.zarn-bootstrap-complete')) | Should -BeExactly $firstMarker
        @(Get-ChildItem -LiteralPath $homePath -Force | Where-Object { $_.Name -like '*.zarn-previous' -or $_.Name -like '*.rollback-current' }) | Should -HaveCount 0
    }
}

Describe 'The full install in one process' {
    It 'runs all five stages and ends with the final JSON line' {
        $homePath = New-Home

        $run = Invoke-TestEngine -Arguments @('-Json', '-NonInteractive', '-EphemeralUserIntegration', '-RuntimeManifestUrl', $first.ManifestUrl) `
            -Environment @{ ZARN_HOME = $homePath }

        $context = ($run.Lines -join "`n") + $run.Stderr
        $run.ExitCode | Should -Be 0 -Because $context
        $frames = @(Get-TestJsonLines -Lines $run.Lines)
        @($frames | Select-Object -SkipLast 1 | ForEach-Object { $_.stage + ' ' + $_.ok }) | Should -Be @($stageNames | ForEach-Object { $_ + ' True' }) -Because $context
        $run.Lines[-1] | Should -BeExactly '{"ok":true,"protocol_version":1}'
        Test-Path -LiteralPath (Join-Path (Join-Path $homePath 'zarn-agent') '.zarn-bootstrap-complete') | Should -BeTrue
    }

    It 'prints the completion summary without -Json' {
        $homePath = New-Home

        $run = Invoke-TestEngine -Arguments @('-NonInteractive', '-EphemeralUserIntegration', '-RuntimeManifestUrl', $first.ManifestUrl) `
            -Environment @{ ZARN_HOME = $homePath }

        $run.ExitCode | Should -Be 0
        $run.Lines | Should -Contain '|              [OK] Installation Complete!                |' -Because (($run.Lines -join "`n") + $run.Stderr)
        $run.Lines | Should -Contain ('[OK] Bootstrap marker written: ' + (Join-Path (Join-Path $homePath 'zarn-agent') '.zarn-bootstrap-complete'))
        @(Get-TestJsonLines -Lines $run.Lines) | Should -HaveCount 0
    }

    It 'stops at the first stage that fails and writes no completion marker' {
        $homePath = New-Home

        $run = Invoke-TestEngine -Arguments @('-Json', '-NonInteractive', '-EphemeralUserIntegration', '-RuntimeManifestUrl', $broken.ManifestUrl) `
            -Environment @{ ZARN_HOME = $homePath }

        $run.ExitCode | Should -Be 1
        $frames = @(Get-TestJsonLines -Lines $run.Lines)
        @($frames | ForEach-Object { $_.stage + ' ' + $_.ok }) | Should -Be @('windows-bundle-download True', 'windows-bundle-install True', 'path True', 'config-templates False') -Because (($run.Lines -join "`n") + $run.Stderr)
        $frames[-1].reason | Should -BeExactly ('Required configuration template is missing: ' + (Join-Path (Join-Path $homePath 'zarn-agent') 'cli-config.yaml.example'))
        Test-Path -LiteralPath (Join-Path (Join-Path $homePath 'zarn-agent') '.zarn-bootstrap-complete') | Should -BeFalse
    }
}
