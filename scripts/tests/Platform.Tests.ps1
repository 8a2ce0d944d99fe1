# The platform seams: the processor-architecture probe, the TEMP/TMP long-name fix, the
# -EphemeralUserIntegration assertion and the file-backed user environment and known folders
# that stand in for the Windows ones. The CIM query and the Windows Scripting file-system object
# exist only on Windows; their wrappers are mocked.

BeforeAll {
    . (Join-Path $PSScriptRoot 'EngineProcess.ps1')
    . (Get-TestEnginePath)
}

Describe 'Get-WindowsArch' {
    BeforeEach {
        $saved = @{ W6432 = $env:PROCESSOR_ARCHITEW6432; Arch = $env:PROCESSOR_ARCHITECTURE }
        $env:PROCESSOR_ARCHITEW6432 = $null
        $env:PROCESSOR_ARCHITECTURE = $null
    }
    AfterEach {
        $env:PROCESSOR_ARCHITEW6432 = $saved.W6432
        $env:PROCESSOR_ARCHITECTURE = $saved.Arch
    }

    It 'maps the processor code <Code> to <Expected>' -ForEach @(
        @{ Code = 12; Expected = 'arm64' }
        @{ Code = 9; Expected = 'x64' }
        @{ Code = 0; Expected = 'x86' }
        @{ Code = 5; Expected = 'arm' }
    ) {
        # An x64 process emulated on ARM64 Windows still sees the real processor here.
        $env:PROCESSOR_ARCHITECTURE = 'AMD64'
        Mock Get-ZarnProcessorArchitectureCode -MockWith ([scriptblock]::Create([string]$Code))
        Get-WindowsArch | Should -BeExactly $Expected
    }

    It 'falls back to <Variables> when the query <Query>' -ForEach @(
        @{ Query = 'fails'; Code = $null; W6432 = 'ARM64'; Arch = 'x86'; Variables = 'PROCESSOR_ARCHITEW6432'; Expected = 'arm64' }
        @{ Query = 'gives an unknown code'; Code = 6; W6432 = $null; Arch = 'amd64'; Variables = 'PROCESSOR_ARCHITECTURE'; Expected = 'x64' }
        @{ Query = 'fails'; Code = $null; W6432 = $null; Arch = 'x86'; Variables = 'PROCESSOR_ARCHITECTURE'; Expected = 'x86' }
        @{ Query = 'fails'; Code = $null; W6432 = $null; Arch = 'IA64'; Variables = 'the bitness of the system'; Expected = 'x64' }
    ) {
        if ($null -eq $Code) { Mock Get-ZarnProcessorArchitectureCode { throw 'Access denied' } } else { Mock Get-ZarnProcessorArchitectureCode -MockWith ([scriptblock]::Create([string]$Code)) }
        $env:PROCESSOR_ARCHITEW6432 = $W6432
        $env:PROCESSOR_ARCHITECTURE = $Arch
        Get-WindowsArch | Should -BeExactly $Expected
    }
}

Describe 'TEMP and TMP long names' {
    BeforeEach {
        $saved = @{ TEMP = $env:TEMP; TMP = $env:TMP }
    }
    AfterEach {
        $env:TEMP = $saved.TEMP
        $env:TMP = $saved.TMP
    }

    It 'replaces a short-name TEMP and TMP with the long form the file-system object reports' {
        Mock Get-ZarnLongPathName { $PathValue.Replace('FIRST~1.LAS', 'First Last') }
        $env:TEMP = 'C:\Users\FIRST~1.LAS\AppData\Local\Temp'
        $env:TMP = 'C:\Users\FIRST~1.LAS\AppData\Local\Temp\2'
        Update-TempPathLongNames
        $env:TEMP | Should -BeExactly 'C:\Users\First Last\AppData\Local\Temp'
        $env:TMP | Should -BeExactly 'C:\Users\First Last\AppData\Local\Temp\2'
    }

    It 'keeps <Case>' -ForEach @(
        @{ Case = 'a value without a short component'; Value = 'C:\Users\First~Last\Temp'; LongName = 'C:\changed' }
        @{ Case = 'a value whose path no longer exists'; Value = 'C:\Users\FIRST~1.LAS\Gone'; LongName = $null }
    ) {
        Mock Get-ZarnLongPathName -MockWith { $LongName }.GetNewClosure()
        $env:TEMP = $Value
        Update-TempPathLongNames
        $env:TEMP | Should -BeExactly $Value
    }
}

Describe '-EphemeralUserIntegration' {
    BeforeEach {
        $EphemeralUserIntegration = $true
        $temp = [System.IO.Path]::GetTempPath()
    }

    It 'accepts a home directly inside the system temporary folder' {
        $ZarnHome = Join-Path $temp 'zarn-ephemeral-home'
        { Assert-EphemeralUserIntegration } | Should -Not -Throw
    }

    It 'refuses <Case>' -ForEach @(
        @{ Case = 'a home deeper inside the temporary folder'; Relative = 'outer/home' }
        @{ Case = 'the temporary folder itself'; Relative = '' }
        @{ Case = 'a home outside the temporary folder'; Relative = $null }
    ) {
        $ZarnHome = if ($null -eq $Relative) { Join-Path ([System.Environment]::GetFolderPath('UserProfile')) 'zarn-home' } else { Join-Path $temp $Relative }
        { Assert-EphemeralUserIntegration } | Should -Throw -ExpectedMessage '-EphemeralUserIntegration needs a throw-away ZarnHome directly inside the system temporary folder *'
    }

    It 'does nothing without the switch' {
        $EphemeralUserIntegration = $false
        $ZarnHome = '/'
        { Assert-EphemeralUserIntegration } | Should -Not -Throw
    }
}

Describe 'The file-backed user environment and known folders' {
    BeforeEach {
        $EphemeralUserIntegration = $true
        $ZarnHome = Join-Path $TestDrive ('home-' + [guid]::NewGuid().ToString('N'))
        $root = Join-Path $ZarnHome '.zarn-user-integration'
    }

    It 'keeps values under names that compare without regard to case, and announces each write' {
        Get-ZarnUserEnvironmentVariable -Name 'Path' | Should -BeNullOrEmpty
        Set-ZarnUserEnvironmentVariable -Name 'Path' -Value '/opt/a'
        Set-ZarnUserEnvironmentVariable -Name 'ZARN_HOME' -Value $ZarnHome
        Set-ZarnUserEnvironmentVariable -Name 'PATH' -Value '/opt/b'
        Get-ZarnUserEnvironmentVariable -Name 'path' | Should -BeExactly '/opt/b'
        Get-ZarnUserEnvironmentVariable -Name 'Zarn_Home' | Should -BeExactly $ZarnHome
        $stored = Get-Content -LiteralPath (Join-Path $root 'environment.json') -Raw | ConvertFrom-Json
        @($stored.PSObject.Properties.Name) | Should -Be @('ZARN_HOME', 'PATH')
        @(Get-Content -LiteralPath (Join-Path $root 'environment-broadcasts.log')).Count | Should -Be 3
    }

    It 'removes a value written as <Case>' -ForEach @(
        @{ Case = 'null'; Value = $null }
        @{ Case = 'empty'; Value = '' }
    ) {
        Set-ZarnUserEnvironmentVariable -Name 'AGENT_BROWSER_EXECUTABLE_PATH' -Value '/opt/chrome'
        Set-ZarnUserEnvironmentVariable -Name 'AGENT_BROWSER_EXECUTABLE_PATH' -Value $Value
        Get-ZarnUserEnvironmentVariable -Name 'AGENT_BROWSER_EXECUTABLE_PATH' | Should -BeNullOrEmpty
    }

    It 'refuses a damaged store with its path instead of losing what it holds' {
        $null = New-Item -ItemType Directory -Path $root -Force
        [System.IO.File]::WriteAllText((Join-Path $root 'environment.json'), '{"Path": "/opt/a"')
        { Set-ZarnUserEnvironmentVariable -Name 'ZARN_HOME' -Value $ZarnHome } |
            Should -Throw -ExpectedMessage ('Emulated user environment ' + (Join-Path $root 'environment.json') + ' is not valid JSON: *')
        Get-Content -LiteralPath (Join-Path $root 'environment.json') -Raw | Should -BeExactly '{"Path": "/opt/a"'
    }

    It 'puts the <Name> folder inside the home' -ForEach @(
        @{ Name = 'Programs' }
        @{ Name = 'Desktop' }
    ) {
        Get-ZarnKnownFolder -Name $Name | Should -BeExactly (Join-Path $root $Name)
    }
}
