# The config-templates stage: data folders, configuration files that are never overwritten,
# the runtime's skill synchronizer run as a real child process (the bundle's stand-in, which
# fails on request through ZARN_TEST_SKILLS_SYNC_EXIT), and the verified copy fallback.

BeforeAll {
    $engine = $env:ZARN_INSTALL_SCRIPT
    if (-not $engine) { $engine = Join-Path (Split-Path -Parent (Split-Path -Parent $PSScriptRoot)) 'build/install.ps1' }
    . $engine
    . (Join-Path $PSScriptRoot 'OfflineInstallFixtures.ps1')

    # The installed runtime as the install stage leaves it, taken from a generated bundle.
    $release = New-TestRuntimeRelease -Out (Join-Path $TestDrive 'releases') -Version '1.0.6'
    Add-Type -AssemblyName System.IO.Compression.FileSystem
    $extracted = Join-Path $TestDrive 'extracted'
    [System.IO.Compression.ZipFile]::ExtractToDirectory((Get-ChildItem -LiteralPath $release -Filter '*.zip').FullName, $extracted)
    $runtimeTemplate = Join-Path (Join-Path $extracted 'zarn-windows-x64') 'zarn-agent'
    $venvPython = Join-Path (Join-Path (Join-Path $runtimeTemplate 'venv') 'Scripts') 'python.exe'
    if (-not (Test-ZarnWindowsPlatform)) { & chmod 755 $venvPython }

    $soulText = 'You are Zarn Agent, an intelligent AI agent built for office, assistant, and expert workflows. You are helpful, knowledgeable, and direct. You assist users with a wide range of tasks including answering questions, writing and editing code, analyzing information, creative work, and executing actions via your tools. You communicate clearly, admit uncertainty when appropriate, and prioritize being genuinely useful over being verbose unless otherwise directed below. Be targeted and efficient in your exploration and investigations.'
    $dataFolders = @('cron', 'sessions', 'logs', 'pairing', 'hooks', 'image_cache', 'audio_cache', 'memories', 'skills')

    function Invoke-TemplatesCapturingError {
        return (Invoke-TestCapturingError -Action { Copy-ConfigTemplates })
    }
}

Describe 'Copy-ConfigTemplates' {
    BeforeEach {
        $ZarnHome = Join-Path $TestDrive ('home-' + [guid]::NewGuid().ToString('N').Substring(0, 8))
        $InstallDir = Join-Path $ZarnHome 'zarn-agent'
        $null = New-Item -ItemType Directory -Path $ZarnHome
        Copy-TestTree -Source $runtimeTemplate -Destination $InstallDir
        $skillsDir = Join-Path $ZarnHome 'skills'
        $bundledManifest = Join-Path $skillsDir '.bundled_manifest'
        $savedSyncExit = $env:ZARN_TEST_SKILLS_SYNC_EXIT
        $env:ZARN_TEST_SKILLS_SYNC_EXIT = '0'
    }
    AfterEach {
        $env:ZARN_TEST_SKILLS_SYNC_EXIT = $savedSyncExit
    }

    It 'prepares a fresh home folder with every folder, file and synced skill' {
        $failure = Invoke-TemplatesCapturingError

        $failure | Should -BeNullOrEmpty
        foreach ($folder in $dataFolders) { Test-Path -LiteralPath (Join-Path $ZarnHome $folder) -PathType Container | Should -BeTrue }
        [System.IO.File]::ReadAllBytes((Join-Path $ZarnHome '.env')) | Should -Be ([System.IO.File]::ReadAllBytes((Join-Path $InstallDir '.env.example')))
        [System.IO.File]::ReadAllBytes((Join-Path $ZarnHome 'config.yaml')) | Should -Be ([System.IO.File]::ReadAllBytes((Join-Path $InstallDir 'cli-config.yaml.example')))
        [System.IO.File]::ReadAllBytes((Join-Path $ZarnHome 'SOUL.md')) | Should -Be ((New-Object System.Text.UTF8Encoding($false)).GetBytes($soulText))
        [System.IO.File]::ReadAllText($bundledManifest) | Should -BeExactly "office-documents`r`nweb-research`r`n"
        $stageOutput | Should -Contain ('[OK] Created ' + (Join-Path $ZarnHome '.env') + ' from template')
        $stageOutput | Should -Contain ('[OK] Created ' + (Join-Path $ZarnHome 'SOUL.md') + ' (edit to customize personality)')
        $stageOutput | Should -Contain ('[OK] Configuration directory ready: ' + $ZarnHome)
        $stageOutput | Should -Contain ('-> Syncing bundled skills to ' + $skillsDir + ' ...')
        $stageOutput | Should -Contain 'Seeded skill office-documents'
        $stageOutput[-1] | Should -BeExactly ('[OK] Skills synced to ' + $skillsDir)
    }

    It 'changes nothing on a second run' {
        $null = Invoke-TemplatesCapturingError
        $before = Get-TestHomeListing -HomePath $ZarnHome

        $failure = Invoke-TemplatesCapturingError

        $failure | Should -BeNullOrEmpty
        (Get-TestHomeListing -HomePath $ZarnHome) -join "`n" | Should -BeExactly ($before -join "`n")
        $stageOutput | Should -Contain ('-> ' + (Join-Path $ZarnHome '.env') + ' already exists, keeping it')
        $stageOutput | Should -Contain ('-> ' + (Join-Path $ZarnHome 'config.yaml') + ' already exists, keeping it')
    }

    It 'keeps an existing <File> byte for byte' -ForEach @(
        @{ File = '.env'; Bytes = [byte[]](0x41, 0x3D, 0xFF, 0x0A) }
        @{ File = 'SOUL.md'; Bytes = [byte[]](0xEF, 0xBB, 0xBF, 0x68, 0x69) }
        @{ File = 'config.yaml'; Bytes = [byte[]](0x6D, 0x3A, 0x20, 0x31) }
    ) {
        [System.IO.File]::WriteAllBytes((Join-Path $ZarnHome $File), $Bytes)
        $failure = Invoke-TemplatesCapturingError
        $failure | Should -BeNullOrEmpty
        [System.IO.File]::ReadAllBytes((Join-Path $ZarnHome $File)) | Should -Be $Bytes
    }

    It 'keeps an empty config.yaml and then fails its final test' {
        $config = Join-Path $ZarnHome 'config.yaml'
        [System.IO.File]::WriteAllBytes($config, [byte[]]@())

        $failure = Invoke-TemplatesCapturingError

        $failure.Exception.Message | Should -BeExactly ('Required configuration output is missing or empty: ' + $config)
        (Get-Item -LiteralPath $config).Length | Should -Be 0
    }

    It 'creates an empty .env when the runtime has no template' {
        Remove-Item -LiteralPath (Join-Path $InstallDir '.env.example') -Force
        $failure = Invoke-TemplatesCapturingError
        $failure | Should -BeNullOrEmpty
        (Get-Item -LiteralPath (Join-Path $ZarnHome '.env') -Force).Length | Should -Be 0
        $stageOutput | Should -Contain ('[OK] Created ' + (Join-Path $ZarnHome '.env'))
    }

    It 'without the configuration template <Outcome>' -ForEach @(
        @{ Outcome = 'fails when config.yaml is missing'; Existing = $false }
        @{ Outcome = 'succeeds when config.yaml exists'; Existing = $true }
    ) {
        $template = Join-Path $InstallDir 'cli-config.yaml.example'
        Remove-Item -LiteralPath $template
        if ($Existing) { [System.IO.File]::WriteAllText((Join-Path $ZarnHome 'config.yaml'), 'model: x') }

        $failure = Invoke-TemplatesCapturingError

        if ($Existing) { $failure | Should -BeNullOrEmpty }
        else { $failure.Exception.Message | Should -BeExactly ('Required configuration template is missing: ' + $template) }
    }

    It 'warns and copies the bundled skills when the synchronizer exits with status 3' {
        $env:ZARN_TEST_SKILLS_SYNC_EXIT = '3'

        $failure = Invoke-TemplatesCapturingError

        $failure | Should -BeNullOrEmpty
        $stageOutput | Should -Contain '[!] Bundled skill synchronizer failed; using verified copy fallback: skills_sync.py exited with code 3'
        $stageOutput[-1] | Should -BeExactly ('[OK] Skills copied to ' + $skillsDir)
        [System.IO.File]::ReadAllText($bundledManifest) | Should -BeExactly "office-documents`r`nweb-research`r`n"
        (Get-TestTreeListing -Root $skillsDir -ExcludeNames @('.bundled_manifest')) -join "`n" |
            Should -BeExactly ((Get-TestTreeListing -Root (Join-Path $InstallDir 'skills')) -join "`n")
        # The synchronizer's error output is discarded.
        $stageOutput | Should -Not -Contain 'skills_sync: failing on request with status 3'
    }

    It 'copies without a warning when the runtime has no Python to run the synchronizer' {
        Remove-Item -LiteralPath (Join-Path (Join-Path (Join-Path $InstallDir 'venv') 'Scripts') 'python.exe')
        $failure = Invoke-TemplatesCapturingError
        $failure | Should -BeNullOrEmpty
        @($stageOutput | Where-Object { $_ -like '`[!`]*' }) | Should -HaveCount 0
        $stageOutput[-1] | Should -BeExactly ('[OK] Skills copied to ' + $skillsDir)
    }

    It 'lists only visible skill folders in the fallback manifest, sorted without regard to case' {
        $env:ZARN_TEST_SKILLS_SYNC_EXIT = '3'
        $bundled = Join-Path $InstallDir 'skills'
        Remove-OfflinePathRecursive -PathValue $bundled
        foreach ($folder in @('beta', 'Alpha', '.hidden', 'notes')) { $null = New-Item -ItemType Directory -Path (Join-Path $bundled $folder) }
        foreach ($folder in @('beta', 'Alpha', '.hidden')) { [System.IO.File]::WriteAllText((Join-Path (Join-Path $bundled $folder) 'SKILL.md'), '# skill') }
        [System.IO.File]::WriteAllText((Join-Path (Join-Path $bundled 'notes') 'readme.txt'), 'x')

        $failure = Invoke-TemplatesCapturingError

        $failure | Should -BeNullOrEmpty
        [System.IO.File]::ReadAllBytes($bundledManifest) | Should -Be ([System.Text.Encoding]::ASCII.GetBytes("Alpha`r`nbeta`r`n"))
        Test-Path -LiteralPath (Join-Path (Join-Path $skillsDir '.hidden') 'SKILL.md') | Should -BeTrue
    }

    It 'never overwrites a user''s own skill and then fails for the missing skill manifest' {
        $env:ZARN_TEST_SKILLS_SYNC_EXIT = '3'
        $own = Join-Path (Join-Path $skillsDir 'office-documents') 'SKILL.md'
        $null = New-Item -ItemType Directory -Path (Split-Path -Parent $own)
        [System.IO.File]::WriteAllText($own, 'my own version')
        $before = Get-TestTreeListing -Root $skillsDir

        $failure = Invoke-TemplatesCapturingError

        $failure.Exception.Message | Should -BeExactly ('Bundled skill manifest is missing or empty: ' + $bundledManifest)
        (Get-TestTreeListing -Root $skillsDir) -join "`n" | Should -BeExactly ($before -join "`n")
    }

    It 'fails when neither the synchronizer nor the bundled skills folder is there' {
        $env:ZARN_TEST_SKILLS_SYNC_EXIT = '3'
        $bundled = Join-Path $InstallDir 'skills'
        Remove-OfflinePathRecursive -PathValue $bundled

        $failure = Invoke-TemplatesCapturingError

        $failure.Exception.Message | Should -BeExactly ('Bundled skills could not be installed: Bundled skills directory is missing: ' + $bundled)
    }

    It 'takes a half-done fallback copy back out so that the next run can copy again' {
        $env:ZARN_TEST_SKILLS_SYNC_EXIT = '3'
        $second = Join-Path (Join-Path $InstallDir 'skills') 'web-research'
        Mock Copy-ZarnSkillTree -ParameterFilter (New-TestParameterFilter -Equals @{ Source = $second }) -MockWith { throw 'injected: disk full' }

        $failure = Invoke-TemplatesCapturingError

        $failure.Exception.Message | Should -BeExactly 'Bundled skills could not be installed: injected: disk full'
        @(Get-ChildItem -LiteralPath $skillsDir -Force) | Should -HaveCount 0
    }
}
