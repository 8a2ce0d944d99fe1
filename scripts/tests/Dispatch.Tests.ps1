# Entry dispatch, exit statuses and the stage runner. The wiring that only a real process shows
# (exit statuses, standard output, dot-sourcing) is checked by running the joined engine as the
# host does; the many alike mode cases run the same dispatch function in-process.

BeforeAll {
    . (Join-Path $PSScriptRoot 'EngineProcess.ps1')
    . (Get-TestEnginePath)

    $manifestLine = '{"protocol_version":1,"stages":[' +
        '{"name":"windows-bundle-download","title":"Downloading verified offline bundle","category":"download","needs_user_input":false},' +
        '{"name":"windows-bundle-install","title":"Installing verified offline runtime","category":"install","needs_user_input":false},' +
        '{"name":"path","title":"Adding Zarn to PATH","category":"finalize","needs_user_input":false},' +
        '{"name":"config-templates","title":"Writing configuration templates","category":"finalize","needs_user_input":false},' +
        '{"name":"bootstrap-marker","title":"Marking install complete","category":"finalize","needs_user_input":false}]}'
    $refusedUrl = 'http://localhost/runtime/latest.json'
    $refusal = 'Refusing runtime URL outside ' + $script:ZarnRuntimeBase + ': ' + $refusedUrl
    $banner = @('', '+---------------------------------------------------------+',
        '|             * Zarn Agent Installer                    |', '+---------------------------------------------------------+',
        '|  Zarn - AI for office, assistant, and expert work.      |', '+---------------------------------------------------------+', '')
    $failureBlock = @(
        '',
        ('[X] Installation failed: ' + $refusal),
        '',
        '-> If the error is unclear, try downloading and running the script directly:',
        ("  Invoke-WebRequest -Uri '" + $script:ZarnRuntimeBase + "install.ps1' -OutFile install.ps1"),
        '  .\install.ps1',
        ''
    )

    # PATH folders for the ensure mode: none with node, one with a working node, one with a
    # node that fails.
    $binWithoutNode = Join-Path $TestDrive 'bin-without-node'
    $binWithNode = Join-Path $TestDrive 'bin-with-node'
    $binBrokenNode = Join-Path $TestDrive 'bin-broken-node'
    foreach ($dir in @($binWithoutNode, $binWithNode, $binBrokenNode)) { $null = New-Item -ItemType Directory -Path $dir }
    $nodeScripts = @{ $binWithNode = "#!/bin/sh`necho v20.11.1`n"; $binBrokenNode = "#!/bin/sh`necho 'node: broken' >&2`nexit 3`n" }
    foreach ($dir in $nodeScripts.Keys) {
        $node = Join-Path $dir 'node'
        [System.IO.File]::WriteAllText($node, $nodeScripts[$dir])
        [System.IO.File]::SetUnixFileMode($node, [System.IO.UnixFileMode]'UserRead, UserWrite, UserExecute')
    }

    function New-TestHomePath {
        return (Join-Path $TestDrive ('home-' + [guid]::NewGuid().ToString('N')))
    }

    function Invoke-TestEntry {
        # Runs the entry dispatch in-process with the script parameters given (the rest at their
        # defaults) and returns its output lines (host lines and machine lines in order) and the
        # exit status it chose.
        param(
            [hashtable]$Parameters = @{},
            [switch]$StagePresent
        )
        $Ensure = ''; $PostInstall = $false; $RollbackRuntime = $false; $ProtocolVersion = $false; $Manifest = $false
        $Stage = ''; $Json = $false; $NonInteractive = $false; $IncludeDesktop = $false
        $EphemeralUserIntegration = $false; $AllowOnlineDevelopmentInstall = $false
        $ZarnHome = New-TestHomePath
        $RuntimeManifestUrl = $script:ZarnDefaultManifestUrl
        foreach ($name in $Parameters.Keys) { Set-Variable -Name $name -Value $Parameters[$name] }
        $InstallDir = Join-Path $ZarnHome 'zarn-agent'
        $script:ZarnRunState.ErrorFrameWritten = $false
        $script:ZarnRunState.ExitCode = $null
        $records = @(Invoke-InstallerEntry -StagePresent:$StagePresent 6>&1)
        $lines = foreach ($record in $records) {
            if ($record -is [System.Management.Automation.InformationRecord]) { [string]$record.MessageData } else { [string]$record }
        }
        return [pscustomobject]@{ Lines = @($lines); ExitCode = $script:ZarnRunState.ExitCode; Home = $ZarnHome }
    }
}

Describe 'The engine run as a process' {
    It 'prints exactly the five-stage manifest line, runs nothing and exits 0' {
        $homePath = New-TestHomePath
        $run = Invoke-TestEngine -Arguments @('-Manifest', '-IncludeDesktop') -Environment @{ ZARN_HOME = $homePath }
        $run.Lines | Should -Be @($manifestLine)
        $run.ExitCode | Should -Be 0
        Test-Path -LiteralPath $homePath | Should -BeFalse
    }

    It 'prints the bare protocol version and exits 0' {
        $run = Invoke-TestEngine -Arguments @('-ProtocolVersion')
        $run.Lines | Should -Be @('1')
        $run.ExitCode | Should -Be 0
    }

    It 'answers an empty stage name with the unknown-stage error frame and exit status 2' {
        $homePath = New-TestHomePath
        $run = Invoke-TestEngine -Arguments @('-Stage', '', '-NonInteractive', '-Json') -Environment @{ ZARN_HOME = $homePath }
        $run.Lines | Should -Be @('{"ok":false,"stage":"","reason":"unknown stage: . Run install.ps1 -Manifest to list valid stages."}')
        $run.ExitCode | Should -Be 2
        Test-Path -LiteralPath $homePath | Should -BeFalse
    }

    It 'reports a failing stage with exactly one frame and exit status 1' {
        $run = Invoke-TestEngine -Arguments @('-Stage', 'windows-bundle-download', '-NonInteractive', '-Json', '-RuntimeManifestUrl', $refusedUrl) `
            -Environment @{ ZARN_HOME = (New-TestHomePath) }
        $frames = @(Get-TestJsonLines -Lines $run.Lines)
        $frames.Count | Should -Be 1
        @($frames[0].PSObject.Properties.Name) | Should -Be @('stage', 'ok', 'skipped', 'reason', 'duration_ms')
        $frames[0].stage | Should -BeExactly 'windows-bundle-download'
        $frames[0].ok | Should -BeFalse
        $frames[0].reason | Should -BeExactly $refusal
        $frames[0].duration_ms | Should -BeOfType [long]
        $run.ExitCode | Should -Be 1
    }

    It 'runs the stage named "Path" on the throw-away home and names it "path" in its frame' {
        $ephemeralHome = New-TestEphemeralHome
        try {
            $run = Invoke-TestEngine -Arguments @('-Stage', 'Path', '-NonInteractive', '-Json', '-EphemeralUserIntegration') `
                -Environment @{ ZARN_HOME = $ephemeralHome }
            $frames = @(Get-TestJsonLines -Lines $run.Lines)
            $frames.Count | Should -Be 1
            $frames[0].stage | Should -BeExactly 'path'
            $frames[0].ok | Should -BeTrue
            $run.ExitCode | Should -Be 0
        } finally {
            Remove-Item -LiteralPath $ephemeralHome -Recurse -Force
        }
    }

    It 'shows a failed full install to a person and sets no exit status of its own' {
        $run = Invoke-TestEngine -Arguments @('-RuntimeManifestUrl', $refusedUrl) -Environment @{ ZARN_HOME = (New-TestHomePath) }
        $run.Lines | Should -Be ($banner + @('-> Downloading the verified Zarn Windows offline bundle...') + $failureBlock)
        $run.ExitCode | Should -Be 0
    }

    It 'refuses -Ensure together with -Stage without a frame and with exit status 1' {
        $run = Invoke-TestEngine -Arguments @('-Ensure', 'node', '-Stage', 'path', '-Json')
        $run.Lines | Should -Be @('[X] Cannot use -Ensure and -Stage simultaneously')
        $run.ExitCode | Should -Be 1
    }

    It 'defines its functions without running anything when dot-sourced' {
        $info = [System.Diagnostics.ProcessStartInfo]::new((Get-TestPwshPath))
        foreach ($a in @('-NoProfile', '-Command', ('. ''' + (Get-TestEnginePath) + '''; (Get-Command Invoke-Stage).Name'))) { $info.ArgumentList.Add($a) }
        $info.RedirectStandardOutput = $true
        $info.UseShellExecute = $false
        $process = [System.Diagnostics.Process]::Start($info)
        $output = $process.StandardOutput.ReadToEnd()
        $process.WaitForExit()
        $output.Trim() | Should -BeExactly 'Invoke-Stage'
    }
}

Describe 'Entry dispatch' {
    It 'answers the stage name "<Name>" with the unknown-stage error frame and status 2' -ForEach @(
        @{ Name = 'nope' }
        @{ Name = 'uv' }
        @{ Name = 'path ' }
    ) {
        $run = Invoke-TestEntry -Parameters @{ Stage = $Name; Json = $true } -StagePresent
        $run.Lines | Should -Be @(ConvertTo-Json -Compress -InputObject ([ordered]@{
                    ok = $false; stage = $Name; reason = ('unknown stage: ' + $Name + '. Run install.ps1 -Manifest to list valid stages.')
                }))
        $run.ExitCode | Should -Be 2
        Test-Path -LiteralPath $run.Home | Should -BeFalse
    }

    It 'prints the manifest and runs nothing when -Manifest comes with <Other>' -ForEach @(
        @{ Other = '-Stage'; Parameters = @{ Manifest = $true; Stage = 'windows-bundle-download'; Json = $true } }
        @{ Other = '-IncludeDesktop'; Parameters = @{ Manifest = $true; IncludeDesktop = $true } }
    ) {
        $run = Invoke-TestEntry -Parameters $Parameters -StagePresent:($Parameters.ContainsKey('Stage'))
        $run.Lines | Should -Be @($manifestLine)
        $run.ExitCode | Should -Be 0
        Test-Path -LiteralPath $run.Home | Should -BeFalse
    }

    It 'runs the rollback and prints no manifest when -RollbackRuntime comes with -Manifest' {
        $run = Invoke-TestEntry -Parameters @{ RollbackRuntime = $true; Manifest = $true }
        # A fresh home has no rollback set, so the rollback itself fails and says so.
        @($run.Lines | Where-Object { $_.StartsWith('{') }).Count | Should -Be 0
        @($run.Lines | Where-Object { $_.StartsWith('[X] Installation failed: Offline rollback set is incomplete') }).Count | Should -Be 1
        $run.ExitCode | Should -BeNullOrEmpty
    }

    It 'reports a failed full install with -Json by the failing frame alone and status 1' {
        $run = Invoke-TestEntry -Parameters @{ Json = $true; RuntimeManifestUrl = $refusedUrl }
        $frames = @(Get-TestJsonLines -Lines $run.Lines)
        $frames.Count | Should -Be 1
        $frames[0].stage | Should -BeExactly 'windows-bundle-download'
        $frames[0].reason | Should -BeExactly $refusal
        $run.Lines | Should -Not -Contain ('[X] Installation failed: ' + $refusal)
        $run.ExitCode | Should -Be 1
    }

    It 'refuses -EphemeralUserIntegration with a home that is not directly inside the temporary folder' {
        $nested = Join-Path (Join-Path $TestDrive 'nested') 'home'
        $run = Invoke-TestEntry -Parameters @{ Stage = 'path'; Json = $true; EphemeralUserIntegration = $true; ZarnHome = $nested } -StagePresent
        $temp = [System.IO.Path]::GetTempPath().TrimEnd([System.IO.Path]::DirectorySeparatorChar)
        $run.Lines | Should -Be @(ConvertTo-Json -Compress -InputObject ([ordered]@{
                    ok = $false; stage = 'path'
                    reason = ('-EphemeralUserIntegration needs a throw-away ZarnHome directly inside the system temporary folder ' + $temp + '; refusing ZarnHome ' + $nested)
                }))
        $run.ExitCode | Should -Be 1
        Test-Path -LiteralPath $nested | Should -BeFalse
    }

    It 'announces the developer opt-in and then refuses the graph it does not carry' {
        $run = Invoke-TestEntry -Parameters @{ AllowOnlineDevelopmentInstall = $true; Manifest = $true }
        $run.Lines | Should -Be @('[!] Developer opt-in enabled: using the historical online install graph',
            '{"ok":false,"stage":null,"reason":"The historical online install graph is not included in this installer; run without -AllowOnlineDevelopmentInstall"}')
        $run.ExitCode | Should -Be 1
    }
}

Describe 'Ensure and post-install modes' {
    BeforeEach { $savedPath = $env:PATH }
    AfterEach { $env:PATH = $savedPath }

    It 'with -Ensure "<Ensure>" prints the expected lines and ends with status <ExitCode>' -ForEach @(
        @{ Ensure = 'ripgrep'; Bin = 'without'; ExitCode = 0; Expected = @('-> ripgrep: install manually on Windows (scoop install ripgrep)') }
        @{ Ensure = ' FFmpeg , RIPGREP'; Bin = 'without'; ExitCode = 0; Expected = @('-> ffmpeg: install manually on Windows (scoop install ffmpeg)', '-> ripgrep: install manually on Windows (scoop install ripgrep)') }
        @{ Ensure = 'ripgrep,bogus,ffmpeg'; Bin = 'without'; ExitCode = 1; Expected = @('-> ripgrep: install manually on Windows (scoop install ripgrep)', '[X] Unknown dependency: bogus') }
        @{ Ensure = 'ripgrep,'; Bin = 'without'; ExitCode = 1; Expected = @('-> ripgrep: install manually on Windows (scoop install ripgrep)', '[X] Unknown dependency: ') }
        @{ Ensure = 'node'; Bin = 'with'; ExitCode = 0; Expected = @('[OK] Node.js v20.11.1 found') }
        @{ Ensure = 'node'; Bin = 'without'; ExitCode = 1; Expected = @('[!] Node.js was not found on PATH, and this installer does not provision it; install Node.js and run again', '[X] Node.js could not be installed') }
        @{ Ensure = 'node'; Bin = 'broken'; ExitCode = 1; Expected = @('[!] Node.js was not found on PATH, and this installer does not provision it; install Node.js and run again', '[X] Node.js could not be installed') }
        @{ Ensure = 'browser'; Bin = 'without'; ExitCode = 1; Expected = @('[X] Node.js is required for browser tools but could not be installed') }
        @{ Ensure = 'browser'; Bin = 'with'; ExitCode = 0; Expected = @('[OK] Node.js v20.11.1 found', '-> Browser tools come with the Zarn offline runtime; nothing else to install') }
    ) {
        $env:PATH = @{ with = $binWithNode; without = $binWithoutNode; broken = $binBrokenNode }[$Bin]
        $run = Invoke-TestEntry -Parameters @{ Ensure = $Ensure }
        $run.Lines | Should -Be $Expected
        $run.ExitCode | Should -Be $ExitCode
    }

    It 'runs the post-install setup as ensure node,browser when Node.js is usable' {
        $env:PATH = $binWithNode
        $run = Invoke-TestEntry -Parameters @{ PostInstall = $true }
        $run.Lines | Should -Be @('-> Running post-install setup...', '[OK] Node.js v20.11.1 found', '[OK] Node.js v20.11.1 found',
            '-> Browser tools come with the Zarn offline runtime; nothing else to install', '-> Post-install complete')
        $run.ExitCode | Should -Be 0
    }

    It 'stops the post-install setup with the ensure refusal when Node.js is missing' {
        $env:PATH = $binWithoutNode
        $run = Invoke-TestEntry -Parameters @{ PostInstall = $true }
        $run.Lines[0] | Should -Be '-> Running post-install setup...'
        $run.Lines[-1] | Should -Be '[X] Node.js could not be installed'
        $run.ExitCode | Should -Be 1
    }
}

Describe 'Stepping out of the install directory' {
    BeforeEach {
        $savedLocation = Get-Location
        $savedDirectory = [System.Environment]::CurrentDirectory
        $ZarnHome = New-TestHomePath
        $InstallDir = Join-Path $ZarnHome 'zarn-agent'
        $null = New-Item -ItemType Directory -Path (Join-Path $InstallDir 'venv') -Force
        $null = New-Item -ItemType Directory -Path (Join-Path $ZarnHome 'zarn-agent-old') -Force
    }
    AfterEach {
        Set-Location -LiteralPath $savedLocation
        [System.Environment]::CurrentDirectory = $savedDirectory
    }

    It 'leaves <Folder> for the profile folder only when it lies inside the install directory' -ForEach @(
        @{ Folder = 'zarn-agent'; Steps = $true }
        @{ Folder = 'zarn-agent/venv'; Steps = $true }
        @{ Folder = 'zarn-agent-old'; Steps = $false }
    ) {
        $start = Join-Path $ZarnHome $Folder
        Set-Location -LiteralPath $start
        $lines = @(Get-TestHostLines -Records @(Step-OutOfInstallDir 6>&1))
        if ($Steps) {
            $lines | Should -Be @('-> Stepping out of ' + $InstallDir + ' so Windows can replace files there if needed...')
            (Get-Location).ProviderPath | Should -Be ([System.Environment]::GetFolderPath('UserProfile'))
            [System.Environment]::CurrentDirectory | Should -Be ([System.Environment]::GetFolderPath('UserProfile'))
        } else {
            $lines.Count | Should -Be 0
            (Get-Location).ProviderPath | Should -Be $start
        }
    }
}

Describe 'Stage lookup' {
    It 'resolves "<Name>" to <Expected>' -ForEach @(
        @{ Name = 'PATH'; Expected = 'path' }
        @{ Name = 'Windows-Bundle-Download'; Expected = 'windows-bundle-download' }
        @{ Name = 'Repository'; Expected = 'repository' }
        @{ Name = 'uv'; Expected = $null }
        @{ Name = ''; Expected = $null }
    ) {
        $AllowOnlineDevelopmentInstall = $false
        $definition = Get-InstallStage -Name $Name
        if ($null -eq $Expected) { $definition | Should -BeNullOrEmpty } else { $definition.Name | Should -BeExactly $Expected }
    }

    It 'gives the repository alias the download and the install in one worker, and keeps it off the manifest' {
        $AllowOnlineDevelopmentInstall = $false
        (Get-InstallStage -Name 'repository').Worker | Should -Be 'Stage-WindowsBundleUpdate'
        (Get-StageManifest).stages.name | Should -Not -Contain 'repository'
    }
}

Describe 'Stage runner' {
    BeforeAll {
        function Invoke-TestWorkerLeaking { 'stray text'; 42 }
        function Invoke-TestWorkerSkipping { $script:ZarnRunState.SoftSkipReason = 'browser tools are not available' }
        function Invoke-TestWorkerFailing { throw 'worker failed: disk full' }
        function Invoke-TestWorkerFailingInDotNet { $null = [System.IO.File]::ReadAllText((Join-Path $TestDrive 'missing/file.txt')) }
        function Invoke-TestWorkerRecordingPath { $script:pathSeenByWorker = $env:PATH }
    }

    BeforeEach {
        $script:ZarnRunState.ErrorFrameWritten = $false
        $ZarnHome = New-TestHomePath
        $Json = $true
        $Stage = ''
        $EphemeralUserIntegration = $true
        $savedPath = $env:PATH
    }

    AfterEach {
        $env:PATH = $savedPath
    }

    It 'writes one frame for <Worker> with ok <Ok>, skipped <Skipped> and reason "<Reason>"' -ForEach @(
        @{ Worker = 'Invoke-TestWorkerLeaking'; Ok = $true; Skipped = $false; Reason = $null }
        @{ Worker = 'Invoke-TestWorkerSkipping'; Ok = $true; Skipped = $true; Reason = 'browser tools are not available' }
        @{ Worker = 'Invoke-TestWorkerFailing'; Ok = $false; Skipped = $false; Reason = 'worker failed: disk full' }
    ) {
        $definition = New-InstallStageDefinition -Name 'demo' -Title 'Demo' -Category 'finalize' -NeedsUserInput $false -Worker $Worker
        # The frame comes out before a failure is passed on.
        $lines = New-Object System.Collections.Generic.List[string]
        $caught = $null
        try { Invoke-Stage -Definition $definition | ForEach-Object { $lines.Add($_) } } catch { $caught = $_ }
        if ($Ok) { $caught | Should -BeNullOrEmpty } else { $caught.Exception.Message | Should -BeExactly $Reason }
        $lines.Count | Should -Be 1
        $frame = ConvertFrom-Json -InputObject $lines[0]
        $frame.stage | Should -BeExactly 'demo'
        $frame.ok | Should -Be $Ok
        $frame.skipped | Should -Be $Skipped
        $frame.reason | Should -Be $Reason
        $frame.duration_ms | Should -BeGreaterOrEqual 0
        $script:ZarnRunState.ErrorFrameWritten | Should -Be (-not $Ok)
    }

    It 'gives the message of a failing .NET call as the reason, not PowerShell''s wrapper text' {
        $definition = New-InstallStageDefinition -Name 'demo' -Title 'Demo' -Category 'finalize' -NeedsUserInput $false -Worker 'Invoke-TestWorkerFailingInDotNet'
        $lines = New-Object System.Collections.Generic.List[string]
        try { Invoke-Stage -Definition $definition | ForEach-Object { $lines.Add($_) } } catch { $null = $_ }
        (ConvertFrom-Json -InputObject $lines[0]).reason | Should -BeLike 'Could not find a part of the path*'
    }

    It 'writes no frame outside stage mode without -Json' {
        $Json = $false
        $definition = New-InstallStageDefinition -Name 'demo' -Title 'Demo' -Category 'finalize' -NeedsUserInput $false -Worker 'Invoke-TestWorkerLeaking'
        @(Invoke-Stage -Definition $definition).Count | Should -Be 0
    }

    It 'gives the worker the user PATH first, then the inherited one' {
        Set-ZarnUserEnvironmentVariable -Name 'Path' -Value '/opt/zarn-user/bin'
        $definition = New-InstallStageDefinition -Name 'demo' -Title 'Demo' -Category 'finalize' -NeedsUserInput $false -Worker 'Invoke-TestWorkerRecordingPath'
        $null = Invoke-Stage -Definition $definition
        $script:pathSeenByWorker | Should -BeExactly ('/opt/zarn-user/bin' + [System.IO.Path]::PathSeparator + $script:ZarnInheritedPath)
    }
}
