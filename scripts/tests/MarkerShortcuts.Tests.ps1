# The bootstrap-marker stage and the Start-menu and desktop shortcuts. Off Windows the shortcut
# writer records the shortcut's properties in a small file, so snapshots and their byte-exact
# restore run for real; a failing desktop write is injected by mocking that writer.

BeforeAll {
    $engine = $env:ZARN_INSTALL_SCRIPT
    if (-not $engine) { $engine = Join-Path (Split-Path -Parent (Split-Path -Parent $PSScriptRoot)) 'build/install.ps1' }
    . $engine
    . (Join-Path $PSScriptRoot 'OfflineInstallFixtures.ps1')

    function New-InstalledRuntime {
        # The part of an installed runtime that the marker stage reads.
        param([string]$Version = '1.0.6')
        $desktop = Join-OfflineRelativePath -BasePath $InstallDir -RelativePath 'apps\desktop\release\win-unpacked\Zarn.exe'
        $null = New-Item -ItemType Directory -Path (Split-Path -Parent $desktop) -Force
        [System.IO.File]::WriteAllText($desktop, 'desktop')
        [System.IO.File]::WriteAllText((Join-Path $InstallDir '.zarn-runtime-release.json'), ('{"schema_version": 1, "version": "' + $Version + '"}'))
        return $desktop
    }

    function Get-FileState {
        # Attributes and the three times of a file, then its SHA-256 (or 'absent'). The times are
        # read first because reading the bytes can move the last-access time; -TimesOnly leaves
        # the bytes unread, for a state taken before the code under test reads the file itself.
        param([string]$PathValue, [switch]$TimesOnly)
        if (-not [System.IO.File]::Exists($PathValue)) { return 'absent' }
        $state = [string][System.IO.File]::GetAttributes($PathValue) + ' ' +
            [System.IO.File]::GetCreationTimeUtc($PathValue).ToString('o') + ' ' +
            [System.IO.File]::GetLastWriteTimeUtc($PathValue).ToString('o') + ' ' +
            [System.IO.File]::GetLastAccessTimeUtc($PathValue).ToString('o')
        if ($TimesOnly) { return $state }
        return ($state + ' ' + (Get-FileHash -LiteralPath $PathValue -Algorithm SHA256).Hash)
    }

    function Get-ExpectedState {
        # What Get-FileState reports for a file with these times and this content.
        param([string]$TimesState, [byte[]]$Content)
        if ($TimesState -eq 'absent') { return 'absent' }
        $sha = [System.Security.Cryptography.SHA256]::Create()
        $hash = [System.BitConverter]::ToString($sha.ComputeHash($Content)).Replace('-', '')
        $sha.Dispose()
        return ($TimesState + ' ' + $hash)
    }

    $oldShortcutBytes = [System.Text.Encoding]::ASCII.GetBytes("[ZarnShortcut]`nTargetPath=C:\old\Zarn.exe`n")

    function New-OldShortcut {
        # An earlier shortcut to an old location, read-only, with times in the past.
        param([string]$PathValue)
        $null = New-Item -ItemType Directory -Path (Split-Path -Parent $PathValue) -Force
        [System.IO.File]::WriteAllBytes($PathValue, $oldShortcutBytes)
        [System.IO.File]::SetCreationTimeUtc($PathValue, [datetime]'2020-01-02T03:04:05Z')
        [System.IO.File]::SetLastWriteTimeUtc($PathValue, [datetime]'2021-02-03T04:05:06Z')
        [System.IO.File]::SetLastAccessTimeUtc($PathValue, [datetime]'2022-03-04T05:06:07Z')
        [System.IO.File]::SetAttributes($PathValue, [System.IO.FileAttributes]::ReadOnly)
    }
}

Describe 'Write-BootstrapMarker' {
    BeforeEach {
        $ZarnHome = Join-Path $TestDrive ('home-' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        $InstallDir = Join-Path $ZarnHome 'zarn-agent'
        $RuntimeManifestUrl = Get-TestManifestUrl -Version '1.0.6'
        $null = New-Item -ItemType Directory -Path $ZarnHome
        $marker = Join-Path $InstallDir '.zarn-bootstrap-complete'
        $startMenu = Join-Path (Get-ZarnKnownFolder -Name 'Programs') 'Zarn.lnk'
        $desktopLink = Join-Path (Get-ZarnKnownFolder -Name 'Desktop') 'Zarn.lnk'
    }

    It 'writes both shortcuts and then the marker with a millisecond completion time' {
        $desktopExe = New-InstalledRuntime

        $failure = Invoke-TestCapturingError { Write-BootstrapMarker }

        $failure | Should -BeNullOrEmpty
        $text = [System.IO.File]::ReadAllText($marker)
        $text | Should -Not -Match '\n$'
        [System.IO.File]::ReadAllBytes($marker)[0] | Should -Be ([byte][char]'{')
        $json = $text | ConvertFrom-Json
        @($json.PSObject.Properties.Name) | Should -Be @('schemaVersion', 'runtimeManifestUrl', 'runtimeVersion', 'completedAt')
        $json.schemaVersion | Should -Be 2
        $json.runtimeManifestUrl | Should -BeExactly $RuntimeManifestUrl
        $json.runtimeVersion | Should -BeExactly '1.0.6'
        $text | Should -Match '"completedAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"'
        foreach ($link in @($startMenu, $desktopLink)) {
            (Read-ZarnShortcutFile -Path $link).TargetPath | Should -BeExactly $desktopExe
            $stageOutput | Should -Contain ('[OK] Shortcut created: ' + $link)
        }
        $stageOutput[-1] | Should -BeExactly ('[OK] Bootstrap marker written: ' + $marker)
    }

    It 'refuses <Case> before writing anything' -ForEach @(
        @{ Case = 'a home without the runtime'; Setup = 'none'; Message = 'Cannot write bootstrap marker before the runtime is installed' }
        @{ Case = 'a runtime without release metadata'; Setup = 'no-release'; Message = 'Verified runtime release marker is missing' }
        @{ Case = 'a release version with a space'; Setup = 'bad-version'; Version = '1.0 beta'; Message = 'Verified runtime release marker has an invalid version' }
        @{ Case = 'a release version ending in a line feed'; Setup = 'bad-version'; Version = '1.0.6\n'; Message = 'Verified runtime release marker has an invalid version' }
        @{ Case = 'a runtime without its desktop executable'; Setup = 'no-desktop'; Message = 'Verified offline desktop executable is missing: {0}' }
    ) {
        $desktopExe = Join-OfflineRelativePath -BasePath $InstallDir -RelativePath 'apps\desktop\release\win-unpacked\Zarn.exe'
        switch ($Setup) {
            'no-release' { $null = New-InstalledRuntime; Remove-Item -LiteralPath (Join-Path $InstallDir '.zarn-runtime-release.json') -Force }
            'bad-version' { $null = New-InstalledRuntime -Version $Version }
            'no-desktop' { $null = New-InstalledRuntime; Remove-Item -LiteralPath $desktopExe }
        }

        $failure = Invoke-TestCapturingError { Write-BootstrapMarker }

        $failure.Exception.Message | Should -BeExactly ($Message -f $desktopExe)
        Test-Path -LiteralPath $marker | Should -BeFalse
        Test-Path -LiteralPath $startMenu | Should -BeFalse
        Test-Path -LiteralPath $desktopLink | Should -BeFalse
    }

    It 'writes no marker, keeps the earlier one and puts the Start-menu shortcut back when the desktop shortcut fails' {
        $null = New-InstalledRuntime
        [System.IO.File]::WriteAllText($marker, '{"schemaVersion": 2, "completedAt": "earlier"}')
        New-OldShortcut -PathValue $startMenu
        $markerBefore = (Get-FileHash -LiteralPath $marker).Hash + [System.IO.File]::GetLastWriteTimeUtc($marker).ToString('o')
        $startBefore = Get-ExpectedState -TimesState (Get-FileState -PathValue $startMenu -TimesOnly) -Content $oldShortcutBytes
        Mock Save-ZarnShortcutFile -ParameterFilter (New-TestParameterFilter -Equals @{ Path = $desktopLink }) -MockWith { throw 'Access to the path is denied.' }

        $failure = Invoke-TestCapturingError { Write-BootstrapMarker }

        $failure.Exception.Message | Should -BeExactly ('Zarn shortcut creation failed: Could not create shortcut ' + $desktopLink + ' : Access to the path is denied.')
        Get-FileState -PathValue $startMenu | Should -BeExactly $startBefore
        (Get-FileHash -LiteralPath $marker).Hash + [System.IO.File]::GetLastWriteTimeUtc($marker).ToString('o') | Should -BeExactly $markerBefore
    }

    It 'rewrites the marker with a new completion time on a second run' {
        $null = New-InstalledRuntime
        $null = Invoke-TestCapturingError { Write-BootstrapMarker }
        $first = (Read-OfflineJsonFile -PathValue $marker).completedAt
        Start-Sleep -Milliseconds 20

        $failure = Invoke-TestCapturingError { Write-BootstrapMarker }

        $failure | Should -BeNullOrEmpty
        (Read-OfflineJsonFile -PathValue $marker).completedAt | Should -Not -Be $first
    }
}

Describe 'New-DesktopShortcuts' {
    BeforeEach {
        $ZarnHome = Join-Path $TestDrive ('links-' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        $InstallDir = Join-Path $ZarnHome 'zarn-agent'
        $exeDir = Join-Path $ZarnHome 'app'
        $exe = Join-Path $exeDir 'Zarn.exe'
        $null = New-Item -ItemType Directory -Path $exeDir -Force
        [System.IO.File]::WriteAllText($exe, 'desktop')
        $startMenu = Join-Path (Get-ZarnKnownFolder -Name 'Programs') 'Zarn.lnk'
        $desktopLink = Join-Path (Get-ZarnKnownFolder -Name 'Desktop') 'Zarn.lnk'
    }

    It 'puts the Start-menu shortcut back <Case> when the desktop shortcut cannot be saved' -ForEach @(
        @{ Case = 'to its earlier bytes, attributes and times'; Existed = $true }
        @{ Case = 'to absent'; Existed = $false }
    ) {
        if ($Existed) { New-OldShortcut -PathValue $startMenu }
        New-OldShortcut -PathValue $desktopLink
        $startBefore = Get-ExpectedState -TimesState (Get-FileState -PathValue $startMenu -TimesOnly) -Content $oldShortcutBytes
        $desktopBefore = Get-ExpectedState -TimesState (Get-FileState -PathValue $desktopLink -TimesOnly) -Content $oldShortcutBytes
        Mock Save-ZarnShortcutFile -ParameterFilter (New-TestParameterFilter -Equals @{ Path = $desktopLink }) -MockWith { throw 'Access to the path is denied.' }

        $failure = Invoke-TestCapturingError { New-DesktopShortcuts -TargetExe $exe -RequireSuccess }

        $failure.Exception.Message | Should -BeExactly ('Zarn shortcut creation failed: Could not create shortcut ' + $desktopLink + ' : Access to the path is denied.')
        Get-FileState -PathValue $startMenu | Should -BeExactly $startBefore
        Get-FileState -PathValue $desktopLink | Should -BeExactly $desktopBefore
        $stageOutput | Should -Contain ('[OK] Shortcut created: ' + $startMenu)
        $stageOutput | Should -Contain ('[!] Could not create shortcut ' + $desktopLink + ' : Access to the path is denied.')
    }

    It 'counts a shortcut that the writer did not leave on disk as failed' {
        Mock Save-ZarnShortcutFile -ParameterFilter (New-TestParameterFilter -Equals @{ Path = $desktopLink }) -MockWith { }

        $failure = Invoke-TestCapturingError { New-DesktopShortcuts -TargetExe $exe -RequireSuccess }

        $failure.Exception.Message | Should -BeExactly ('Zarn shortcut creation failed: Could not create shortcut ' + $desktopLink + ' : shortcut file was not written')
        Test-Path -LiteralPath $startMenu | Should -BeFalse
    }

    It 'names the shortcuts it could not put back' {
        Mock Save-ZarnShortcutFile -ParameterFilter (New-TestParameterFilter -Equals @{ Path = $desktopLink }) -MockWith { throw 'denied' }
        Mock Restore-ZarnShortcutSnapshot -ParameterFilter { $Snapshot.Path -like '*Programs*' } -MockWith { throw 'injected restore failure' }

        $failure = Invoke-TestCapturingError { New-DesktopShortcuts -TargetExe $exe -RequireSuccess }

        $failure.Exception.Message | Should -BeExactly ('Zarn shortcut creation failed: Could not create shortcut ' + $desktopLink + ' : denied; shortcut rollback failed: ' + $startMenu + ': injected restore failure')
    }

    It 'overwrites earlier shortcuts in place with the icon <Icon>' -ForEach @(
        @{ Icon = 'file beside the executable'; WithIcon = $true }
        @{ Icon = 'of the executable itself'; WithIcon = $false }
    ) {
        New-OldShortcut -PathValue $startMenu
        New-OldShortcut -PathValue $desktopLink
        [System.IO.File]::SetAttributes($startMenu, [System.IO.FileAttributes]::Normal)
        [System.IO.File]::SetAttributes($desktopLink, [System.IO.FileAttributes]::Normal)
        $iconFile = Join-Path (Join-Path $exeDir 'resources') 'icon.ico'
        if ($WithIcon) {
            $null = New-Item -ItemType Directory -Path (Split-Path -Parent $iconFile)
            [System.IO.File]::WriteAllText($iconFile, 'icon')
        }

        $failure = Invoke-TestCapturingError { New-DesktopShortcuts -TargetExe $exe -RequireSuccess }

        $failure | Should -BeNullOrEmpty
        foreach ($link in @($startMenu, $desktopLink)) {
            $properties = Read-ZarnShortcutFile -Path $link
            $properties.TargetPath | Should -BeExactly $exe
            $properties.WorkingDirectory | Should -BeExactly $exeDir
            $properties.Description | Should -BeExactly 'Zarn Agent'
            if ($WithIcon) { $properties.IconLocation | Should -BeExactly ($iconFile + ',0') }
            else { $properties.IconLocation | Should -BeExactly ($exe + ',0') }
        }
    }

    It 'fails for a missing target <Mode> and touches no shortcut' -ForEach @(
        @{ Mode = 'with RequireSuccess'; Require = $true }
        @{ Mode = 'as a warning without RequireSuccess'; Require = $false }
    ) {
        $missing = Join-Path $exeDir 'missing.exe'
        $message = 'Cannot create Zarn shortcuts because the target executable is missing: ' + $missing

        $failure = Invoke-TestCapturingError { New-DesktopShortcuts -TargetExe $missing -RequireSuccess:$Require }

        if ($Require) { $failure.Exception.Message | Should -BeExactly $message }
        else {
            $failure | Should -BeNullOrEmpty
            $stageOutput | Should -Be @('[!] ' + $message)
        }
        Test-Path -LiteralPath $startMenu | Should -BeFalse
        Test-Path -LiteralPath $desktopLink | Should -BeFalse
    }

    It 'reports a failure as a warning without RequireSuccess' {
        Mock Save-ZarnShortcutFile -ParameterFilter (New-TestParameterFilter -Equals @{ Path = $desktopLink }) -MockWith { throw 'denied' }

        $failure = Invoke-TestCapturingError { New-DesktopShortcuts -TargetExe $exe }

        $failure | Should -BeNullOrEmpty
        $stageOutput[-1] | Should -BeExactly ('[!] Zarn shortcut creation failed: Could not create shortcut ' + $desktopLink + ' : denied')
    }
}
