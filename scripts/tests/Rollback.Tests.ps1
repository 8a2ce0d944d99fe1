# The rollback mode: Restore-PreviousRuntimeRelease puts back the runtime that the last install
# replaced, and a failure at any of its moves (injected through Move-OfflineComponent) leaves the
# current runtime and the rollback set exactly as they were.

BeforeDiscovery {
    $componentNames = @('zarn-agent', 'python', 'node', 'browser', 'bin', 'licenses',
        'LICENSE', 'THIRD_PARTY_NOTICES.md', 'bundle-manifest.json')
    $moveFaults = foreach ($name in $componentNames) {
        @{ Name = $name; Move = 'current component aside' }
        @{ Name = $name; Move = 'backup into place' }
    }
}

BeforeAll {
    $engine = $env:ZARN_INSTALL_SCRIPT
    if (-not $engine) { $engine = Join-Path (Split-Path -Parent (Split-Path -Parent $PSScriptRoot)) 'build/install.ps1' }
    . $engine
    . (Join-Path $PSScriptRoot 'OfflineInstallFixtures.ps1')

    $url1 = Get-TestManifestUrl -Version '1.0.6'
    $url2 = Get-TestManifestUrl -Version '1.0.7'
    $release1 = New-TestRuntimeRelease -Out (Join-Path $TestDrive 'releases') -Version '1.0.6'
    $release2 = New-TestRuntimeRelease -Out (Join-Path $TestDrive 'releases') -Version '1.0.7'
    $savedProcessBrowser = $env:AGENT_BROWSER_EXECUTABLE_PATH

    # After the first install only, and after a second one that left the rollback set.
    $firstOnlyHome = Join-Path $TestDrive 'first-only'
    $ZarnHome = $firstOnlyHome
    $InstallDir = Join-Path $ZarnHome 'zarn-agent'
    $RuntimeManifestUrl = $url1
    $null = Publish-TestVerifiedCache -HomePath $ZarnHome -ReleaseDir $release1 -ManifestUrl $url1
    Install-WindowsOfflineBundle *> $null

    $twoInstallsHome = Join-Path $TestDrive 'two-installs'
    Copy-TestTree -Source $firstOnlyHome -Destination $twoInstallsHome
    $ZarnHome = $twoInstallsHome
    $InstallDir = Join-Path $ZarnHome 'zarn-agent'
    $RuntimeManifestUrl = $url2
    $null = Publish-TestVerifiedCache -HomePath $ZarnHome -ReleaseDir $release2 -ManifestUrl $url2
    Install-WindowsOfflineBundle *> $null
    $env:AGENT_BROWSER_EXECUTABLE_PATH = $savedProcessBrowser

    function Get-ComponentTarget {
        param([string]$Name)
        if ($Name -eq 'zarn-agent') { return $InstallDir }
        return (Join-Path $ZarnHome $Name)
    }

    function Get-ComponentListing {
        # The content of one component (a tree or a single file), independent of its name.
        param([string]$PathValue)
        if ([System.IO.Directory]::Exists($PathValue)) { return ((Get-TestTreeListing -Root $PathValue) -join "`n") }
        return (Get-FileHash -LiteralPath $PathValue -Algorithm SHA256).Hash
    }

    function Invoke-RollbackCapturingError {
        return (Invoke-TestCapturingError -Action { Restore-PreviousRuntimeRelease })
    }
}

Describe 'Restore-PreviousRuntimeRelease after two installs' {
    BeforeEach {
        $ZarnHome = Join-Path $TestDrive ('home-' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        $InstallDir = Join-Path $ZarnHome 'zarn-agent'
        Copy-TestTree -Source $twoInstallsHome -Destination $ZarnHome
        $before = Get-TestHomeListing -HomePath $ZarnHome
    }

    It 'brings back the first runtime and consumes the rollback set' {
        $previous = @{}
        foreach ($name in $script:OfflineRuntimeComponentNames) {
            $previous[$name] = Get-ComponentListing -PathValue (Join-Path $ZarnHome ('.' + $name + '.zarn-previous'))
        }

        $failure = Invoke-RollbackCapturingError

        $failure | Should -BeNullOrEmpty
        foreach ($name in $script:OfflineRuntimeComponentNames) {
            Get-ComponentListing -PathValue (Get-ComponentTarget -Name $name) | Should -BeExactly $previous[$name] -Because $name
        }
        (Read-OfflineJsonFile -PathValue (Join-Path $InstallDir '.zarn-runtime-release.json')).version | Should -Be '1.0.6'
        @(Get-ChildItem -LiteralPath $ZarnHome -Force | Where-Object { $_.Name -like '*.zarn-previous' -or $_.Name -like '*.rollback-current' }) | Should -HaveCount 0
    }

    It 'refuses a second rollback in a row as incomplete' {
        $null = Invoke-RollbackCapturingError
        $after = Get-TestHomeListing -HomePath $ZarnHome

        $failure = Invoke-RollbackCapturingError

        $failure.Exception.Message | Should -BeExactly ('Offline rollback set is incomplete; missing ' + (Join-Path $ZarnHome '.zarn-agent.zarn-previous'))
        (Get-TestHomeListing -HomePath $ZarnHome) -join "`n" | Should -BeExactly ($after -join "`n")
    }

    It 'restores the other eight components and keeps the current bundle-manifest.json without its backup' {
        Remove-Item -LiteralPath (Join-Path $ZarnHome '.bundle-manifest.json.zarn-previous') -Force
        $current = Get-ComponentListing -PathValue (Join-Path $ZarnHome 'bundle-manifest.json')

        $failure = Invoke-RollbackCapturingError

        $failure | Should -BeNullOrEmpty
        Get-ComponentListing -PathValue (Join-Path $ZarnHome 'bundle-manifest.json') | Should -BeExactly $current
        (Read-OfflineJsonFile -PathValue (Join-Path $InstallDir '.zarn-runtime-release.json')).version | Should -Be '1.0.6'
    }

    It 'refuses a rollback set without the <Name> backup and moves nothing' -ForEach @(
        @{ Name = 'python' }, @{ Name = 'browser' }, @{ Name = 'bin' }
    ) {
        $backup = Join-Path $ZarnHome ('.' + $Name + '.zarn-previous')
        Remove-OfflinePathRecursive -PathValue $backup
        $before = Get-TestHomeListing -HomePath $ZarnHome

        $failure = Invoke-RollbackCapturingError

        $failure.Exception.Message | Should -BeExactly ('Offline rollback set is incomplete; missing ' + $backup)
        (Get-TestHomeListing -HomePath $ZarnHome) -join "`n" | Should -BeExactly ($before -join "`n")
    }

    It 'deletes a set-aside copy left by an earlier rollback before using its name' {
        $leftover = Join-Path $ZarnHome '.node.rollback-current'
        $null = New-Item -ItemType Directory -Path (Join-Path $leftover 'stale')

        $failure = Invoke-RollbackCapturingError

        $failure | Should -BeNullOrEmpty
        Test-Path -LiteralPath $leftover | Should -BeFalse
    }

    It 'leaves runtime and rollback set exactly as they were when moving the <Move> fails for <Name>' -ForEach $moveFaults {
        $target = Get-ComponentTarget -Name $Name
        $backup = Join-Path $ZarnHome ('.' + $Name + '.zarn-previous')
        $current = Join-Path $ZarnHome ('.' + $Name + '.rollback-current')
        $injected = 'injected rollback move failure: ' + $Name
        if ($Move -eq 'current component aside') {
            Mock Move-OfflineComponent -ParameterFilter (New-TestParameterFilter -Equals @{ Source = $target; Destination = $current }) -MockWith { throw $injected }
        } else {
            Mock Move-OfflineComponent -ParameterFilter (New-TestParameterFilter -Equals @{ Source = $backup; Destination = $target }) -MockWith { throw $injected }
        }

        $failure = Invoke-RollbackCapturingError

        $failure.Exception.Message | Should -BeExactly $injected
        (Get-TestHomeListing -HomePath $ZarnHome) -join "`n" | Should -BeExactly ($before -join "`n")
    }

    It 'names both errors when the recovery fails too' {
        $nodeBackup = Join-Path $ZarnHome '.node.zarn-previous'
        $nodeTarget = Get-ComponentTarget -Name 'node'
        $pythonTarget = Get-ComponentTarget -Name 'python'
        $pythonBackup = Join-Path $ZarnHome '.python.zarn-previous'
        Mock Move-OfflineComponent -ParameterFilter (New-TestParameterFilter -Equals @{ Source = $nodeBackup; Destination = $nodeTarget }) -MockWith { throw 'injected: node' }
        Mock Move-OfflineComponent -ParameterFilter (New-TestParameterFilter -Equals @{ Source = $pythonTarget; Destination = $pythonBackup }) -MockWith { throw 'injected: python recovery' }

        $failure = Invoke-RollbackCapturingError

        $failure.Exception.Message | Should -BeExactly 'Offline rollback failed (injected: node) and rollback recovery also failed: injected: python recovery'
    }
}

Describe 'Restore-PreviousRuntimeRelease without a rollback set' {
    It 'refuses after <Case> and moves nothing' -ForEach @(
        @{ Case = 'the first install only'; Template = 'first-only' }
        @{ Case = 'no install at all'; Template = $null }
    ) {
        $ZarnHome = Join-Path $TestDrive ('home-' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        $InstallDir = Join-Path $ZarnHome 'zarn-agent'
        if ($Template) { Copy-TestTree -Source (Join-Path $TestDrive $Template) -Destination $ZarnHome }
        else { $null = New-Item -ItemType Directory -Path $ZarnHome }
        $before = Get-TestHomeListing -HomePath $ZarnHome

        $failure = Invoke-RollbackCapturingError

        $failure.Exception.Message | Should -BeExactly ('Offline rollback set is incomplete; missing ' + (Join-Path $ZarnHome '.zarn-agent.zarn-previous'))
        (Get-TestHomeListing -HomePath $ZarnHome) -join "`n" | Should -BeExactly ($before -join "`n")
    }
}
