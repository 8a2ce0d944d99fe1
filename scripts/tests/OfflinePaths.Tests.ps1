# Offline paths and transient directories: which home folder and install directory the offline
# stages accept, which directories they may delete, the deletion with its retries and the sweep
# of leftovers. Everything runs on real directories in $TestDrive; only the deletion call itself
# is replaced, to make it fail on purpose.

BeforeAll {
    . (Join-Path $PSScriptRoot 'EngineProcess.ps1')
    . (Get-TestEnginePath)
    $refusal = 'Offline install target must be ZARN_HOME\zarn-agent and ZARN_HOME cannot be a volume root'

    function New-TestTransientName {
        param([string]$Kind = 'transaction', [int]$Digits = 32)
        return ('.zarn-offline-' + $Kind + '-' + ('0123456789abcdef' * 3).Substring(0, $Digits))
    }
}

Describe 'Home folder and install directory' {
    BeforeEach {
        $ZarnHome = Join-Path $TestDrive ('home-' + [guid]::NewGuid().ToString('N'))
        $InstallDir = Join-Path $ZarnHome 'zarn-agent'
    }

    It 'refuses <Case> before anything is created or deleted' -ForEach @(
        @{ Case = 'a volume root as home'; HomeValue = '/'; Install = '/zarn-agent' }
        @{ Case = 'a blank home'; HomeValue = ' '; Install = 'zarn-agent' }
        @{ Case = 'an install directory outside the home'; HomeValue = 'HOME'; Install = 'OTHER/zarn-agent' }
        @{ Case = 'an install directory of another name'; HomeValue = 'HOME'; Install = 'HOME/zarn' }
        @{ Case = 'an install directory one level deeper'; HomeValue = 'HOME'; Install = 'HOME/zarn-agent/zarn-agent' }
        @{ Case = 'an install directory in other letter case'; HomeValue = 'HOME'; Install = 'HOME/Zarn-Agent' }
    ) {
        $base = $ZarnHome
        $ZarnHome = $HomeValue.Replace('HOME', $base)
        $InstallDir = $Install.Replace('OTHER', (Join-Path $TestDrive 'other')).Replace('HOME', $base)
        { Get-OfflineInstallPaths } | Should -Throw -ExpectedMessage $refusal
        Test-Path -LiteralPath $base | Should -BeFalse
    }

    It 'creates the home folder and names a new transaction directory without creating it' {
        $InstallDir = $InstallDir + [System.IO.Path]::DirectorySeparatorChar
        $paths = Get-OfflineInstallPaths
        $paths.Home | Should -BeExactly $ZarnHome
        $paths.Install | Should -BeExactly (Join-Path $ZarnHome 'zarn-agent')
        [System.IO.Path]::GetDirectoryName($paths.Staging) | Should -BeExactly $ZarnHome
        [System.IO.Path]::GetFileName($paths.Staging) | Should -MatchExactly '^\.zarn-offline-transaction-[0-9a-f]{32}$'
        $paths.BundleExtract | Should -BeExactly (Join-Path $paths.Staging 'bundle')
        Test-Path -LiteralPath $ZarnHome -PathType Container | Should -BeTrue
        Test-Path -LiteralPath $paths.Staging | Should -BeFalse
    }

    It 'gives the download cache, its aside name and a new staging name inside the home' {
        $paths = Get-OfflineDownloadCachePaths
        $paths.Cache | Should -BeExactly (Join-Path $ZarnHome '.zarn-offline-verified-cache')
        $paths.Previous | Should -BeExactly (Join-Path $ZarnHome '.zarn-offline-verified-cache.previous')
        [System.IO.Path]::GetFileName($paths.Staging) | Should -MatchExactly '^\.zarn-offline-cache-staging-[0-9a-f]{32}$'
        (Get-OfflineDownloadCachePaths).Staging | Should -Not -Be $paths.Staging
    }
}

Describe 'The transient-path test' {
    BeforeEach {
        $ZarnHome = Join-Path $TestDrive ('home-' + [guid]::NewGuid().ToString('N'))
        $InstallDir = Join-Path $ZarnHome 'zarn-agent'
        $null = New-Item -ItemType Directory -Path $ZarnHome
    }

    It 'accepts a <Kind> directory (or nothing yet) directly inside the home' -ForEach @(
        @{ Kind = 'transaction'; Exists = $true }
        @{ Kind = 'cache-staging'; Exists = $false }
    ) {
        $path = Join-Path $ZarnHome (New-TestTransientName -Kind $Kind)
        if ($Exists) { $null = New-Item -ItemType Directory -Path $path }
        Assert-SafeOfflineTransientPath -PathValue ($path + '/') | Should -BeExactly $path
    }

    It 'refuses <Case>' -ForEach @(
        @{ Case = 'a transient name one level deeper'; Relative = 'zarn-agent/TRANSIENT' }
        @{ Case = 'a name with 31 hexadecimal digits'; Relative = '.zarn-offline-transaction-0123456789abcdef0123456789abcde' }
        @{ Case = 'a name with 33 hexadecimal digits'; Relative = '.zarn-offline-transaction-0123456789abcdef0123456789abcdef0' }
        @{ Case = 'a name of another kind'; Relative = '.zarn-offline-download-0123456789abcdef0123456789abcdef' }
        @{ Case = 'the home folder itself'; Relative = '' }
        @{ Case = 'the verified cache'; Relative = '.zarn-offline-verified-cache' }
        @{ Case = 'a transient name next to the home'; Relative = '../TRANSIENT' }
    ) {
        $path = Join-Path $ZarnHome $Relative.Replace('TRANSIENT', (New-TestTransientName))
        $full = [System.IO.Path]::GetFullPath($path).TrimEnd('/')
        { Assert-SafeOfflineTransientPath -PathValue $path } | Should -Throw -ExpectedMessage ('Refusing unsafe offline transient path: ' + $full)
    }

    It 'refuses a <Case> named like a transaction directory and leaves its target alone' -ForEach @(
        @{ Case = 'link to a directory' }
        @{ Case = 'file' }
        @{ Case = 'dangling link' }
    ) {
        $target = Join-Path $TestDrive ('target-' + [guid]::NewGuid().ToString('N'))
        $null = New-Item -ItemType Directory -Path $target
        [System.IO.File]::WriteAllText((Join-Path $target 'keep.txt'), 'user data')
        $path = Join-Path $ZarnHome (New-TestTransientName)
        switch ($Case) {
            'link to a directory' { $null = New-Item -ItemType SymbolicLink -Path $path -Target $target }
            'file' { [System.IO.File]::WriteAllText($path, 'not a directory') }
            'dangling link' { $null = New-Item -ItemType SymbolicLink -Path $path -Target (Join-Path $TestDrive 'nowhere') }
        }
        { Remove-SafeOfflineTransientDirectory -PathValue $path } | Should -Throw -ExpectedMessage ('Offline transient path is not a real directory: ' + $path)
        Get-Content -LiteralPath (Join-Path $target 'keep.txt') | Should -Be 'user data'
        (Get-Item -LiteralPath $path -Force) | Should -Not -BeNullOrEmpty
    }
}

Describe 'Removing transient directories' {
    BeforeEach {
        $ZarnHome = Join-Path $TestDrive ('home-' + [guid]::NewGuid().ToString('N'))
        $InstallDir = Join-Path $ZarnHome 'zarn-agent'
        $null = New-Item -ItemType Directory -Path $ZarnHome
        $transient = Join-Path $ZarnHome (New-TestTransientName)
        $null = New-Item -ItemType Directory -Path $transient
        Mock Start-Sleep { }
    }

    It 'removes a tree whose paths exceed 260 characters and removes links inside it without following them' {
        $outside = Join-Path $TestDrive ('outside-' + [guid]::NewGuid().ToString('N'))
        $null = New-Item -ItemType Directory -Path $outside
        [System.IO.File]::WriteAllText((Join-Path $outside 'keep.txt'), 'user data')
        $deep = $transient
        foreach ($i in 1..6) { $deep = Join-Path $deep ('segment-' + $i + '-' + ('x' * 40)) }
        $null = New-Item -ItemType Directory -Path $deep
        $file = Join-Path $deep 'payload.bin'
        [System.IO.File]::WriteAllText($file, 'payload')
        $file.Length | Should -BeGreaterThan 260
        $null = New-Item -ItemType SymbolicLink -Path (Join-Path $transient 'link-out') -Target $outside

        Remove-SafeOfflineTransientDirectory -PathValue $transient

        Test-Path -LiteralPath $transient | Should -BeFalse
        Get-Content -LiteralPath (Join-Path $outside 'keep.txt') | Should -Be 'user data'
    }

    It 'retries a deletion that fails a few times and then succeeds' {
        $script:attempts = 0
        Mock Remove-ZarnDirectoryTree {
            $script:attempts++
            if ($script:attempts -lt 4) { throw 'The process cannot access the file because it is being used by another process.' }
            [System.IO.Directory]::Delete($PathValue, $true)
        }
        Remove-SafeOfflineTransientDirectory -PathValue $transient
        Test-Path -LiteralPath $transient | Should -BeFalse
        $script:attempts | Should -Be 4
        Should -Invoke Start-Sleep -Times 3 -Exactly
    }

    It 'gives up after 20 attempts and names the directory and the last error' {
        Mock Remove-ZarnDirectoryTree { throw 'The process cannot access the file because it is being used by another process.' }
        { Remove-SafeOfflineTransientDirectory -PathValue $transient } |
            Should -Throw -ExpectedMessage ('Offline transient directory could not be removed: ' + $transient + ': The process cannot access the file because it is being used by another process.')
        Should -Invoke Remove-ZarnDirectoryTree -Times 20 -Exactly
        Should -Invoke Start-Sleep -Times 19 -Exactly
        Test-Path -LiteralPath $transient | Should -BeTrue
    }

    It 'sweeps every leftover transient directory, hidden or not, and nothing else' {
        $staging = Join-Path $ZarnHome (New-TestTransientName -Kind 'cache-staging')
        $upper = Join-Path $ZarnHome ('.ZARN-OFFLINE-TRANSACTION-' + ('ABCDEF0123456789' * 2))
        $keep = @(
            (Join-Path $ZarnHome (New-TestTransientName -Digits 31)),
            (Join-Path $ZarnHome '.zarn-offline-verified-cache'),
            (Join-Path (Join-Path $ZarnHome 'zarn-agent') (New-TestTransientName))
        )
        foreach ($dir in @($staging, $upper) + $keep) { $null = New-Item -ItemType Directory -Path $dir -Force }
        [System.IO.File]::WriteAllText((Join-Path $staging 'zarn-windows-x64.zip.part'), 'partial')

        Remove-StaleOfflineTransientDirectories

        foreach ($gone in @($transient, $staging, $upper)) { Test-Path -LiteralPath $gone | Should -BeFalse }
        foreach ($kept in $keep) { Test-Path -LiteralPath $kept | Should -BeTrue }
    }

    It 'stops the sweep at a file named like a transaction directory' {
        $file = Join-Path $ZarnHome (New-TestTransientName -Kind 'cache-staging')
        [System.IO.File]::WriteAllText($file, 'not a directory')
        { Get-OfflineInstallPaths } | Should -Throw -ExpectedMessage ('Offline transient path is not a real directory: ' + $file)
        Test-Path -LiteralPath $file | Should -BeTrue
    }
}

Describe 'Extended-length paths' {
    It 'writes <Path> as <Expected>' -ForEach @(
        @{ Path = 'C:\Users\Ann\AppData\Local\zarn'; Expected = '\\?\C:\Users\Ann\AppData\Local\zarn' }
        @{ Path = '\\server\share\zarn'; Expected = '\\?\UNC\server\share\zarn' }
        @{ Path = '\\?\C:\zarn'; Expected = '\\?\C:\zarn' }
    ) {
        Format-WindowsExtendedPath -FullPath $Path | Should -BeExactly $Expected
    }

    It 'leaves the full path as it is where the system has no such form' -Skip:$IsWindows {
        ConvertTo-WindowsExtendedPath -PathValue (Join-Path $TestDrive 'a/../b') | Should -BeExactly (Join-Path $TestDrive 'b')
    }
}
