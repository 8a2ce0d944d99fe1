# ---------------------------------------------------------------------------
# Configuration templates: the config-templates stage.
#
# Prepares the runtime's configuration and data folders in the home folder. It only adds: a
# file the user already has is never overwritten and nothing is deleted. Skills are seeded by
# the runtime's own synchronizer; when that fails, a verified copy of the bundled skills is
# made, but only into an empty skills folder, so that a user's own skills are never touched.
# The stage ends with tests of its results, so that a broken install fails here and not at the
# runtime's first start.
# ---------------------------------------------------------------------------

$script:ZarnDataFolders = @('cron', 'sessions', 'logs', 'pairing', 'hooks', 'image_cache', 'audio_cache', 'memories', 'skills')

# The runtime carries the same default persona and upgrades older files to it; keep the two equal.
$script:ZarnDefaultSoulText = 'You are Zarn Agent, an intelligent AI agent built for office, assistant, and expert workflows. You are helpful, knowledgeable, and direct. You assist users with a wide range of tasks including answering questions, writing and editing code, analyzing information, creative work, and executing actions via your tools. You communicate clearly, admit uncertainty when appropriate, and prioritize being genuinely useful over being verbose unless otherwise directed below. Be targeted and efficient in your exploration and investigations.'

function Invoke-ZarnSkillSynchronizer {
    # Runs the runtime's skill synchronizer and returns its exit status. Its standard output goes
    # to the stage's output line by line; its error output is read and discarded (Windows
    # PowerShell 5.1 would turn redirected native error lines into terminating errors).
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$PythonExe,
        [Parameter(Mandatory = $true)][string]$ScriptPath
    )
    $startInfo = New-Object System.Diagnostics.ProcessStartInfo
    $startInfo.FileName = $PythonExe
    $startInfo.Arguments = '-B "' + $ScriptPath + '"'
    $startInfo.UseShellExecute = $false
    $startInfo.CreateNoWindow = $true
    $startInfo.RedirectStandardOutput = $true
    $startInfo.RedirectStandardError = $true
    $startInfo.WorkingDirectory = (Get-ZarnFullPath -PathValue ([string]$ZarnHome))
    # The synchronizer seeds the skills of this home folder, whatever the caller's environment says.
    $startInfo.EnvironmentVariables['ZARN_HOME'] = (Get-ZarnFullPath -PathValue ([string]$ZarnHome))
    $process = [System.Diagnostics.Process]::Start($startInfo)
    try {
        $errorText = $process.StandardError.ReadToEndAsync()
        while ($true) {
            $line = $process.StandardOutput.ReadLine()
            if ($null -eq $line) { break }
            Write-Host $line
        }
        $process.WaitForExit()
        $null = $errorText.Result
        return $process.ExitCode
    } finally {
        $process.Dispose()
    }
}

function Copy-ZarnSkillTree {
    # Copies a folder's contents into a folder, hidden entries included, never overwriting a file.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$Source,
        [Parameter(Mandatory = $true)][string]$Destination
    )
    $null = [System.IO.Directory]::CreateDirectory($Destination)
    foreach ($directory in [System.IO.Directory]::GetDirectories($Source)) {
        Copy-ZarnSkillTree -Source $directory -Destination (Join-Path $Destination ([System.IO.Path]::GetFileName($directory)))
    }
    foreach ($file in [System.IO.Directory]::GetFiles($Source)) {
        [System.IO.File]::Copy($file, (Join-Path $Destination ([System.IO.Path]::GetFileName($file))), $false)
    }
}

function Copy-BundledSkillsFallback {
    # The verified copy of the bundled skills, used when the synchronizer did not succeed.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$BundledSkills,
        [Parameter(Mandatory = $true)][string]$SkillsDir
    )
    try {
        if (-not [System.IO.Directory]::Exists($BundledSkills)) {
            throw ('Bundled skills directory is missing: ' + $BundledSkills)
        }
        $existing = @([System.IO.Directory]::GetFileSystemEntries($SkillsDir) | Where-Object {
                [System.IO.Path]::GetFileName($_) -ne '.bundled_manifest'
            })
        if ($existing.Count -gt 0) {
            Write-Info ('Keeping the existing contents of ' + $SkillsDir + '; bundled skills were not copied')
            return
        }
        $manifestPath = Join-Path $SkillsDir '.bundled_manifest'
        $created = New-Object System.Collections.Generic.List[string]
        try {
            # A bundled .bundled_manifest is replaced below; a user's one is never overwritten.
            foreach ($directory in [System.IO.Directory]::GetDirectories($BundledSkills)) {
                $target = Join-Path $SkillsDir ([System.IO.Path]::GetFileName($directory))
                $created.Add($target)
                Copy-ZarnSkillTree -Source $directory -Destination $target
            }
            foreach ($file in [System.IO.Directory]::GetFiles($BundledSkills)) {
                $name = [System.IO.Path]::GetFileName($file)
                $target = Join-Path $SkillsDir $name
                if ($name -eq '.bundled_manifest' -and [System.IO.File]::Exists($target)) { continue }
                $created.Add($target)
                [System.IO.File]::Copy($file, $target, $false)
            }
            $names = New-Object System.Collections.Generic.List[string]
            foreach ($directory in [System.IO.Directory]::GetDirectories($SkillsDir)) {
                $info = New-Object System.IO.DirectoryInfo($directory)
                if ($info.Name.StartsWith('.') -or ($info.Attributes -band [System.IO.FileAttributes]::Hidden)) { continue }
                if (-not [System.IO.File]::Exists((Join-Path $directory 'SKILL.md'))) { continue }
                $duplicate = $false
                foreach ($known in $names) {
                    if ([string]::Equals($known, $info.Name, [System.StringComparison]::OrdinalIgnoreCase)) { $duplicate = $true }
                }
                if (-not $duplicate) { $names.Add($info.Name) }
            }
            $names.Sort([System.StringComparer]::OrdinalIgnoreCase)
            if ($names.Count -gt 0) {
                $text = ''
                foreach ($name in $names) { $text += $name + "`r`n" }
                Write-ZarnTextFileAtomic -PathValue $manifestPath -Text $text
            }
        } catch {
            # A half-copied skills folder would block every later fallback (it is no longer
            # empty), so what this attempt added is taken out again before the stage fails.
            foreach ($path in $created) {
                try { Remove-OfflinePathRecursive -PathValue $path } catch { $null = $_ }
            }
            throw
        }
        Write-Success ('Skills copied to ' + $SkillsDir)
    } catch {
        throw ('Bundled skills could not be installed: ' + (Get-ZarnErrorMessage -ErrorRecord $_))
    }
}

function Test-ZarnSkillFilePresent {
    # True when a SKILL.md file exists in the folder or anywhere below it (the file system's own
    # name rules decide the letter case, as for the skill folders themselves).
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$Folder)
    if (-not [System.IO.Directory]::Exists($Folder)) { return $false }
    if ([System.IO.File]::Exists((Join-Path $Folder 'SKILL.md'))) { return $true }
    foreach ($directory in [System.IO.Directory]::GetDirectories($Folder, '*', [System.IO.SearchOption]::AllDirectories)) {
        if ([System.IO.File]::Exists((Join-Path $directory 'SKILL.md'))) { return $true }
    }
    return $false
}

function Test-ZarnNonEmptyFile {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$PathValue)
    if (-not [System.IO.File]::Exists($PathValue)) { return $false }
    return ((New-Object System.IO.FileInfo($PathValue)).Length -gt 0)
}

function Copy-ConfigTemplates {
    [CmdletBinding()]
    param()
    $homePath = Get-ZarnFullPath -PathValue ([string]$ZarnHome)
    $installPath = Get-ZarnFullPath -PathValue ([string]$InstallDir)
    Write-Info 'Setting up configuration files...'
    foreach ($folder in $script:ZarnDataFolders) {
        $null = [System.IO.Directory]::CreateDirectory((Join-Path $homePath $folder))
    }

    $envPath = Join-Path $homePath '.env'
    if (-not [System.IO.File]::Exists($envPath)) {
        $envTemplate = Join-Path $installPath '.env.example'
        if ([System.IO.File]::Exists($envTemplate)) {
            [System.IO.File]::Copy($envTemplate, $envPath, $false)
            Write-Success ('Created ' + $envPath + ' from template')
        } else {
            $stream = [System.IO.File]::Open($envPath, [System.IO.FileMode]::CreateNew, [System.IO.FileAccess]::Write)
            $stream.Dispose()
            Write-Success ('Created ' + $envPath)
        }
    } else {
        Write-Info ($envPath + ' already exists, keeping it')
    }

    $configPath = Join-Path $homePath 'config.yaml'
    if (-not [System.IO.File]::Exists($configPath)) {
        $configTemplate = Join-Path $installPath 'cli-config.yaml.example'
        if (-not [System.IO.File]::Exists($configTemplate)) {
            throw ('Required configuration template is missing: ' + $configTemplate)
        }
        [System.IO.File]::Copy($configTemplate, $configPath, $false)
        Write-Success ('Created ' + $configPath + ' from template')
    } else {
        Write-Info ($configPath + ' already exists, keeping it')
    }

    $soulPath = Join-Path $homePath 'SOUL.md'
    if (-not [System.IO.File]::Exists($soulPath)) {
        # No byte-order mark: the runtime's prompt-injection scanner refuses it as an invisible character.
        $bytes = (New-Object System.Text.UTF8Encoding($false)).GetBytes($script:ZarnDefaultSoulText)
        $stream = [System.IO.File]::Open($soulPath, [System.IO.FileMode]::CreateNew, [System.IO.FileAccess]::Write)
        try {
            $stream.Write($bytes, 0, $bytes.Length)
        } finally {
            $stream.Dispose()
        }
        Write-Success ('Created ' + $soulPath + ' (edit to customize personality)')
    }
    Write-Success ('Configuration directory ready: ' + $homePath)

    $skillsDir = Join-Path $homePath 'skills'
    Write-Info ('Syncing bundled skills to ' + $skillsDir + ' ...')
    $synced = $false
    $pythonExe = Join-Path (Join-Path (Join-Path $installPath 'venv') 'Scripts') 'python.exe'
    if ([System.IO.File]::Exists($pythonExe)) {
        try {
            $syncScript = Join-Path (Join-Path $installPath 'tools') 'skills_sync.py'
            $status = Invoke-ZarnSkillSynchronizer -PythonExe $pythonExe -ScriptPath $syncScript
            if ($status -ne 0) {
                throw ('skills_sync.py exited with code ' + $status)
            }
            $synced = $true
            Write-Success ('Skills synced to ' + $skillsDir)
        } catch {
            Write-Warn ('Bundled skill synchronizer failed; using verified copy fallback: ' + (Get-ZarnErrorMessage -ErrorRecord $_))
        }
    }
    if (-not $synced) {
        Copy-BundledSkillsFallback -BundledSkills (Join-Path $installPath 'skills') -SkillsDir $skillsDir
    }

    foreach ($required in @($configPath, $soulPath)) {
        if (-not (Test-ZarnNonEmptyFile -PathValue $required)) {
            throw ('Required configuration output is missing or empty: ' + $required)
        }
    }
    if (-not (Test-ZarnSkillFilePresent -Folder $skillsDir)) {
        throw ('No bundled skill was installed into ' + $skillsDir)
    }
    $bundledManifest = Join-Path $skillsDir '.bundled_manifest'
    if (-not (Test-ZarnNonEmptyFile -PathValue $bundledManifest)) {
        throw ('Bundled skill manifest is missing or empty: ' + $bundledManifest)
    }
}
