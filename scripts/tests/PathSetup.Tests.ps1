# The path stage: the user PATH and ZARN_HOME in the user environment, and the process PATH.
# The emulated user environment (files in the home folder) runs for real; the Windows registry,
# where the value's kind and its unexpanded references matter, is stood in for by mocks of the
# registry wrapper.

BeforeAll {
    $engine = $env:ZARN_INSTALL_SCRIPT
    if (-not $engine) { $engine = Join-Path (Split-Path -Parent (Split-Path -Parent $PSScriptRoot)) 'build/install.ps1' }
    . $engine
    . (Join-Path $PSScriptRoot 'OfflineInstallFixtures.ps1')
    $sep = [string][System.IO.Path]::PathSeparator
    $dirSep = [string][System.IO.Path]::DirectorySeparatorChar

    function Invoke-PathStage {
        $failure = Invoke-TestCapturingError -Action { Set-PathVariable }
        if ($null -ne $failure) { throw $failure }
    }
}

Describe 'Set-PathVariable' {
    BeforeEach {
        $ZarnHome = Join-Path $TestDrive ('home-' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        $InstallDir = Join-Path $ZarnHome 'zarn-agent'
        $NoVenv = $false
        $null = New-Item -ItemType Directory -Path $ZarnHome
        $savedPath = $env:PATH
        $savedHome = $env:ZARN_HOME
        $commandDir = Join-Path (Join-Path $InstallDir 'venv') 'Scripts'
        $nodeDir = Join-Path $ZarnHome 'node'
        $nodeBin = Join-Path $nodeDir 'bin'
        $binDir = Join-Path $ZarnHome 'bin'
        $managed = @($binDir, $nodeBin, $nodeDir, $commandDir)
    }
    AfterEach {
        $env:PATH = $savedPath
        $env:ZARN_HOME = $savedHome
    }

    It 'turns <Case> into <Expected>' -ForEach @(
        @{ Case = 'an absent user PATH'; Before = $null; Expected = 'the four managed paths' }
        @{ Case = 'an empty user PATH'; Before = ''; Expected = 'the four managed paths' }
        @{ Case = 'blank entries and duplicates'; Before = '/opt/a{0} {0}{0}/opt/b{0}/opt/a{0}/OPT/B'; Expected = 'the managed paths, then /opt/a and /opt/b' }
        @{ Case = 'user entries'; Before = '/opt/tools{0}/usr/local/bin'; Expected = 'the managed paths, then the user entries' }
    ) {
        if ($null -ne $Before) {
            Set-ZarnUserEnvironmentVariable -Name 'Path' -Value ($Before -f $sep)
        }
        Invoke-PathStage
        $expectedList = switch ($Expected) {
            'the four managed paths' { $managed }
            'the managed paths, then /opt/a and /opt/b' { $managed + @('/opt/a', '/opt/b') }
            'the managed paths, then the user entries' { $managed + @('/opt/tools', '/usr/local/bin') }
        }
        Get-ZarnUserEnvironmentVariable -Name 'Path' | Should -BeExactly ($expectedList -join $sep)
        @($stageOutput | Where-Object { $_ -like '*Added to user PATH: *' }) | Should -HaveCount 4
        $stageOutput[0] | Should -BeExactly '-> Setting up zarn command...'
        $stageOutput[-1] | Should -BeExactly '[OK] zarn command ready'
    }

    It 'adds nothing and prints no added line on a second run' {
        Set-ZarnUserEnvironmentVariable -Name 'Path' -Value ('/opt/a' + $sep + '/opt/b')
        Invoke-PathStage
        $first = Get-ZarnUserEnvironmentVariable -Name 'Path'

        Invoke-PathStage

        Get-ZarnUserEnvironmentVariable -Name 'Path' | Should -BeExactly $first
        @($stageOutput | Where-Object { $_ -like '*Added to user PATH: *' }) | Should -HaveCount 0
        @($stageOutput | Where-Object { $_ -like '*Set ZARN_HOME=*' }) | Should -HaveCount 0
    }

    It 'counts an entry in other letter case as present but not one with a trailing separator' {
        $upperBin = $binDir.ToUpperInvariant()
        $slashedNode = $nodeDir + $dirSep
        Set-ZarnUserEnvironmentVariable -Name 'Path' -Value ($upperBin + $sep + $slashedNode)

        Invoke-PathStage

        Get-ZarnUserEnvironmentVariable -Name 'Path' | Should -BeExactly (@($nodeBin, $nodeDir, $commandDir, $upperBin, $slashedNode) -join $sep)
        $stageOutput | Should -Not -Contain ('[OK] Added to user PATH: ' + $binDir)
        $stageOutput | Should -Contain ('[OK] Added to user PATH: ' + $nodeDir)
    }

    It 'puts the install directory itself first with NoVenv' {
        $NoVenv = $true
        Invoke-PathStage
        (Get-ZarnUserEnvironmentVariable -Name 'Path').Split($sep)[-1] | Should -BeExactly $InstallDir
    }

    It 'writes ZARN_HOME when <Case>' -ForEach @(
        @{ Case = 'it is absent'; Before = $null }
        @{ Case = 'it names another folder'; Before = '/elsewhere/zarn' }
    ) {
        if ($null -ne $Before) { Set-ZarnUserEnvironmentVariable -Name 'ZARN_HOME' -Value $Before }
        Invoke-PathStage
        Get-ZarnUserEnvironmentVariable -Name 'ZARN_HOME' | Should -BeExactly $ZarnHome
        $stageOutput | Should -Contain ('[OK] Set ZARN_HOME=' + $ZarnHome)
        $env:ZARN_HOME | Should -BeExactly $ZarnHome
    }

    It 'keeps ZARN_HOME that names the home folder in other letter case and prints nothing about it' {
        Set-ZarnUserEnvironmentVariable -Name 'ZARN_HOME' -Value $ZarnHome.ToUpperInvariant()
        Invoke-PathStage
        Get-ZarnUserEnvironmentVariable -Name 'ZARN_HOME' | Should -BeExactly $ZarnHome.ToUpperInvariant()
        @($stageOutput | Where-Object { $_ -like '*Set ZARN_HOME=*' }) | Should -HaveCount 0
        $env:ZARN_HOME | Should -BeExactly $ZarnHome
    }

    It 'prepends only the missing managed paths to the process PATH' {
        $env:PATH = $nodeDir + $sep + '/usr/bin'
        Invoke-PathStage
        $env:PATH | Should -BeExactly (@($binDir, $nodeBin, $commandDir, $nodeDir, '/usr/bin') -join $sep)
    }
}

Describe 'Set-PathVariable with the Windows registry' {
    BeforeEach {
        $ZarnHome = Join-Path $TestDrive ('reg-' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        $InstallDir = Join-Path $ZarnHome 'zarn-agent'
        $null = New-Item -ItemType Directory -Path $ZarnHome
        $savedPath = $env:PATH
        $savedHome = $env:ZARN_HOME
        $managedText = @((Join-Path $ZarnHome 'bin'), (Join-Path (Join-Path $ZarnHome 'node') 'bin'), (Join-Path $ZarnHome 'node'),
            (Join-Path (Join-Path $InstallDir 'venv') 'Scripts')) -join $sep
    }
    AfterEach {
        $env:PATH = $savedPath
        $env:ZARN_HOME = $savedHome
    }

    It 'writes <Case> back as <Written> with its references unexpanded' -ForEach @(
        @{ Case = 'an expandable value'; Kind = 'ExpandString'; Raw = '%USERPROFILE%\bin{0}%LOCALAPPDATA%\Programs\tool'; Written = 'ExpandString' }
        @{ Case = 'a plain string value'; Kind = 'String'; Raw = 'C:\Tools{0}%NOT_EXPANDED%'; Written = 'String' }
        @{ Case = 'an absent value'; Kind = $null; Raw = $null; Written = 'ExpandString' }
    ) {
        # Script scope: a mock body would see the mocked function's caller's locals first.
        $script:testRegistryValue = [pscustomobject]@{ Value = $null; Kind = 'ExpandString' }
        if ($null -ne $Raw) { $script:testRegistryValue = [pscustomobject]@{ Value = ($Raw -f $sep); Kind = $Kind } }
        $rawValue = $script:testRegistryValue.Value
        Mock Get-ZarnUserRegistryValue -ParameterFilter { $Name -eq 'Path' } -MockWith { $script:testRegistryValue }
        Mock Set-ZarnUserRegistryValue -MockWith { }

        $null = Set-PathVariable 6>&1

        $expected = $managedText
        if ($null -ne $rawValue) { $expected = $managedText + $sep + $rawValue }
        Should -Invoke Set-ZarnUserRegistryValue -Times 1 -Exactly -ParameterFilter (New-TestParameterFilter -Equals @{ Name = 'Path'; Value = $expected; Kind = $Written })
    }

    It 'treats a managed path as present only in the raw form it was written in' {
        $raw = '%ZARN_TEST_HOME%' + $dirSep + 'bin'
        $script:testRegistryValue = [pscustomobject]@{ Value = $raw; Kind = 'ExpandString' }
        Mock Get-ZarnUserRegistryValue -ParameterFilter { $Name -eq 'Path' } -MockWith { $script:testRegistryValue }
        Mock Set-ZarnUserRegistryValue -MockWith { }

        $null = Invoke-TestCapturingError -Action { Set-PathVariable }

        $stageOutput | Should -Contain ('[OK] Added to user PATH: ' + (Join-Path $ZarnHome 'bin'))
        Should -Invoke Set-ZarnUserRegistryValue -Times 1 -Exactly -ParameterFilter (New-TestParameterFilter -Equals @{ Value = ($managedText + $sep + $raw) })
    }
}
