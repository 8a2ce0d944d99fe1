
# ---------------------------------------------------------------------------
# Platform seams: the few things only Windows has.
#
# Every call of a Windows-only facility (the user environment store, read expanded or raw with
# its registry kind, and its change broadcast; the known folders Programs and Desktop; the
# shortcut writer and the icon cache refresh; the processor query; the Windows Scripting
# file-system object) sits in one of the small functions below. On Windows they do the real
# thing. Off Windows, and on Windows with -EphemeralUserIntegration, the user-level ones work on
# files inside the home folder instead (see Get-ZarnUserIntegrationRoot), so that every stage
# runs end to end under pwsh on Linux and a test run never touches the real user profile:
#
#   <home>/.zarn-user-integration/environment.json          user environment values
#   <home>/.zarn-user-integration/environment-broadcasts.log  one line per change broadcast
#   <home>/.zarn-user-integration/Programs, .../Desktop      the known folders
# ---------------------------------------------------------------------------

function Test-ZarnWindowsPlatform {
    [CmdletBinding()]
    param()
    return ([System.Environment]::OSVersion.Platform -eq [System.PlatformID]::Win32NT)
}

function Test-ZarnUserIntegrationEmulated {
    # True when user-level integration goes to files in the home folder instead of the user's
    # real environment store and folders.
    [CmdletBinding()]
    param()
    if (-not (Test-ZarnWindowsPlatform)) { return $true }
    return [bool]$EphemeralUserIntegration
}

function Get-ZarnUserIntegrationRoot {
    # Where the emulated user environment and known folders live.
    [CmdletBinding()]
    param()
    return (Join-Path (Get-ZarnFullPath -PathValue ([string]$ZarnHome)) '.zarn-user-integration')
}

function Assert-EphemeralUserIntegration {
    # The test-only isolation of -EphemeralUserIntegration: the run must use a throw-away home
    # directly inside the system temporary folder. Does nothing without the switch.
    [CmdletBinding()]
    param()
    if (-not $EphemeralUserIntegration) { return }
    $temp = Get-ZarnFullPath -PathValue ([System.IO.Path]::GetTempPath())
    $homePath = ''
    $parent = ''
    if (-not [string]::IsNullOrWhiteSpace([string]$ZarnHome)) {
        $homePath = Get-ZarnFullPath -PathValue ([string]$ZarnHome)
        $parent = [System.IO.Path]::GetDirectoryName($homePath)
    }
    if ([string]::IsNullOrEmpty($parent) -or -not [string]::Equals($parent, $temp, $script:ZarnPathComparison)) {
        throw ('-EphemeralUserIntegration needs a throw-away ZarnHome directly inside the system temporary folder ' +
            $temp + '; refusing ZarnHome ' + [string]$ZarnHome)
    }
}

function Read-ZarnEmulatedEnvironment {
    # The emulated user environment as an ordered dictionary (empty when nothing was written).
    [CmdletBinding()]
    param()
    $values = [ordered]@{}
    $file = Join-Path (Get-ZarnUserIntegrationRoot) 'environment.json'
    if (-not [System.IO.File]::Exists($file)) { return ,$values }
    $text = [System.IO.File]::ReadAllText($file, (New-Object System.Text.UTF8Encoding($false)))
    try {
        $parsed = ConvertFrom-Json -InputObject $text
    } catch {
        throw ('Emulated user environment ' + $file + ' is not valid JSON: ' + $_.Exception.Message)
    }
    if ($null -ne $parsed) {
        foreach ($property in $parsed.PSObject.Properties) {
            $values[$property.Name] = [string]$property.Value
        }
    }
    return ,$values
}

function Find-ZarnEnvironmentName {
    # Environment variable names compare without regard to case, as in the Windows store.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][System.Collections.Specialized.OrderedDictionary]$Values,
        [Parameter(Mandatory = $true)][string]$Name
    )
    foreach ($key in $Values.Keys) {
        if ([string]::Equals([string]$key, $Name, [System.StringComparison]::OrdinalIgnoreCase)) { return [string]$key }
    }
    return $null
}

function Get-ZarnUserEnvironmentVariable {
    # A user-scope environment value, or $null when it does not exist. On Windows the store
    # expands %references% on reading.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$Name)
    if (-not (Test-ZarnUserIntegrationEmulated)) {
        return [System.Environment]::GetEnvironmentVariable($Name, [System.EnvironmentVariableTarget]::User)
    }
    $values = Read-ZarnEmulatedEnvironment
    $key = Find-ZarnEnvironmentName -Values $values -Name $Name
    if ($null -eq $key) { return $null }
    return [string]$values[$key]
}

function Set-ZarnUserEnvironmentVariable {
    # Writes a user-scope environment value; $null or an empty value removes it. The write
    # announces itself to running programs (on Windows .NET sends the broadcast itself).
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$Name,
        [Parameter(Mandatory = $true)][AllowNull()][AllowEmptyString()][object]$Value
    )
    $text = $null
    if ($null -ne $Value) { $text = [string]$Value }
    if (-not (Test-ZarnUserIntegrationEmulated)) {
        [System.Environment]::SetEnvironmentVariable($Name, $text, [System.EnvironmentVariableTarget]::User)
        return
    }
    $values = Read-ZarnEmulatedEnvironment
    $key = Find-ZarnEnvironmentName -Values $values -Name $Name
    if ($null -ne $key) { $values.Remove($key) }
    if (-not [string]::IsNullOrEmpty($text)) { $values[$Name] = $text }
    $root = Get-ZarnUserIntegrationRoot
    $null = [System.IO.Directory]::CreateDirectory($root)
    Write-ZarnTextFileAtomic -PathValue (Join-Path $root 'environment.json') -Text (ConvertTo-Json -InputObject $values -Depth 2)
    Send-ZarnEnvironmentChange
}

function Get-ZarnUserRegistryValue {
    # Reads a user environment value without expanding %references%, with its kind:
    # 'ExpandString' for REG_EXPAND_SZ, else 'String'. Value is $null when the value does not
    # exist (Kind is then 'ExpandString', the kind Windows gives a new user Path).
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$Name)
    if (Test-ZarnUserIntegrationEmulated) {
        return [pscustomobject]@{ Value = (Get-ZarnUserEnvironmentVariable -Name $Name); Kind = 'String' }
    }
    $key = [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey('Environment', $false)
    if ($null -eq $key) {
        return [pscustomobject]@{ Value = $null; Kind = 'ExpandString' }
    }
    try {
        $value = $key.GetValue($Name, $null, [Microsoft.Win32.RegistryValueOptions]::DoNotExpandEnvironmentNames)
        if ($null -eq $value) {
            return [pscustomobject]@{ Value = $null; Kind = 'ExpandString' }
        }
        $kind = 'String'
        if ($key.GetValueKind($Name) -eq [Microsoft.Win32.RegistryValueKind]::ExpandString) { $kind = 'ExpandString' }
        return [pscustomobject]@{ Value = [string]$value; Kind = $kind }
    } finally {
        $key.Dispose()
    }
}

function Set-ZarnUserRegistryValue {
    # Writes a user environment value with the given kind, or removes it when Value is $null,
    # and announces the change to running programs.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$Name,
        # Not [string]: PowerShell would turn $null into an empty string.
        [Parameter(Mandatory = $true)][AllowNull()][AllowEmptyString()][object]$Value,
        [Parameter(Mandatory = $true)][ValidateSet('String', 'ExpandString')][string]$Kind
    )
    if (Test-ZarnUserIntegrationEmulated) {
        Set-ZarnUserEnvironmentVariable -Name $Name -Value $Value
        return
    }
    $key = [Microsoft.Win32.Registry]::CurrentUser.CreateSubKey('Environment')
    try {
        if ($null -eq $Value) {
            $key.DeleteValue($Name, $false)
        } else {
            $key.SetValue($Name, [string]$Value, [Microsoft.Win32.RegistryValueKind]$Kind)
        }
    } finally {
        $key.Dispose()
    }
    Send-ZarnEnvironmentChange
}

function Get-ZarnMachineEnvironmentVariable {
    # A machine-scope environment value. Off Windows there is no such store: PATH is the value
    # this process inherited, anything else is absent.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$Name)
    if (Test-ZarnWindowsPlatform) {
        return [System.Environment]::GetEnvironmentVariable($Name, [System.EnvironmentVariableTarget]::Machine)
    }
    if ($Name -eq 'PATH') { return $script:ZarnInheritedPath }
    return $null
}

function Send-ZarnEnvironmentChange {
    # The standard environment-change broadcast (WM_SETTINGCHANGE "Environment"), so that
    # Explorer and new consoles pick up user environment changes.
    [CmdletBinding()]
    param()
    if (Test-ZarnUserIntegrationEmulated) {
        $root = Get-ZarnUserIntegrationRoot
        $null = [System.IO.Directory]::CreateDirectory($root)
        $stamp = [System.DateTime]::UtcNow.ToString("yyyy-MM-dd'T'HH:mm:ss.fff'Z'", [System.Globalization.CultureInfo]::InvariantCulture)
        [System.IO.File]::AppendAllText((Join-Path $root 'environment-broadcasts.log'), ('Environment ' + $stamp + "`n"))
        return
    }
    if (-not ('ZarnNative.EnvironmentBroadcast' -as [type])) {
        Add-Type -Namespace ZarnNative -Name EnvironmentBroadcast -MemberDefinition @'
[System.Runtime.InteropServices.DllImport("user32.dll", SetLastError = true, CharSet = System.Runtime.InteropServices.CharSet.Unicode)]
public static extern System.IntPtr SendMessageTimeout(System.IntPtr hWnd, uint msg, System.UIntPtr wParam, string lParam, uint flags, uint timeout, out System.UIntPtr result);
'@
    }
    $result = [System.UIntPtr]::Zero
    # HWND_BROADCAST, WM_SETTINGCHANGE, SMTO_ABORTIFHUNG: a hung window must not hold the stage.
    $null = [ZarnNative.EnvironmentBroadcast]::SendMessageTimeout([System.IntPtr]0xffff, 0x1A, [System.UIntPtr]::Zero, 'Environment', 2, 5000, [ref]$result)
}

function Get-ZarnKnownFolder {
    # The current user's Start-menu programs folder ('Programs') or desktop folder ('Desktop').
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][ValidateSet('Programs', 'Desktop')][string]$Name)
    if (Test-ZarnUserIntegrationEmulated) {
        return (Join-Path (Get-ZarnUserIntegrationRoot) $Name)
    }
    $special = [System.Environment+SpecialFolder]::Programs
    if ($Name -eq 'Desktop') { $special = [System.Environment+SpecialFolder]::DesktopDirectory }
    $path = [System.Environment]::GetFolderPath($special)
    if ([string]::IsNullOrEmpty($path)) {
        throw ('The user''s ' + $Name + ' folder is not available')
    }
    return $path
}

function Save-ZarnShortcutFile {
    # Creates or overwrites one shortcut file with the given properties.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$Path,
        [Parameter(Mandatory = $true)][string]$TargetPath,
        [Parameter(Mandatory = $true)][string]$WorkingDirectory,
        [Parameter(Mandatory = $true)][string]$Description,
        [Parameter(Mandatory = $true)][string]$IconLocation
    )
    if (Test-ZarnWindowsPlatform) {
        $shell = New-Object -ComObject WScript.Shell
        try {
            $shortcut = $shell.CreateShortcut($Path)
            $shortcut.TargetPath = $TargetPath
            $shortcut.WorkingDirectory = $WorkingDirectory
            $shortcut.Description = $Description
            $shortcut.IconLocation = $IconLocation
            $shortcut.Save()
            $null = [System.Runtime.InteropServices.Marshal]::ReleaseComObject($shortcut)
        } finally {
            $null = [System.Runtime.InteropServices.Marshal]::ReleaseComObject($shell)
        }
        return
    }
    $text = "[ZarnShortcut]`n" +
        'TargetPath=' + $TargetPath + "`n" +
        'WorkingDirectory=' + $WorkingDirectory + "`n" +
        'Description=' + $Description + "`n" +
        'IconLocation=' + $IconLocation + "`n"
    [System.IO.File]::WriteAllText($Path, $text, (New-Object System.Text.UTF8Encoding($false)))
}

function Read-ZarnShortcutFile {
    # Reads back the properties of a shortcut written by Save-ZarnShortcutFile.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$Path)
    if (Test-ZarnWindowsPlatform) {
        $shell = New-Object -ComObject WScript.Shell
        try {
            $shortcut = $shell.CreateShortcut($Path)
            $result = [pscustomobject]@{
                TargetPath       = $shortcut.TargetPath
                WorkingDirectory = $shortcut.WorkingDirectory
                Description      = $shortcut.Description
                IconLocation     = $shortcut.IconLocation
            }
            $null = [System.Runtime.InteropServices.Marshal]::ReleaseComObject($shortcut)
            return $result
        } finally {
            $null = [System.Runtime.InteropServices.Marshal]::ReleaseComObject($shell)
        }
    }
    $properties = [ordered]@{}
    foreach ($line in [System.IO.File]::ReadAllLines($Path, [System.Text.Encoding]::UTF8)) {
        $separator = $line.IndexOf('=')
        if ($separator -gt 0) {
            $properties[$line.Substring(0, $separator)] = $line.Substring($separator + 1)
        }
    }
    return [pscustomobject]$properties
}

function Invoke-ZarnIconCacheRefresh {
    # Makes the shell redraw shortcut icons from the current files. Only Windows has the tool,
    # and a missing or failing tool is not a failure.
    [CmdletBinding()]
    param()
    if (Test-ZarnUserIntegrationEmulated) { return }
    try {
        $tool = Join-Path ([System.Environment]::GetFolderPath([System.Environment+SpecialFolder]::System)) 'ie4uinit.exe'
        if ([System.IO.File]::Exists($tool)) {
            $process = Start-Process -FilePath $tool -ArgumentList '-show' -WindowStyle Hidden -Wait -PassThru
            $null = $process
        }
    } catch {
        $null = $_
    }
}

function Get-ZarnProcessorArchitectureCode {
    # The Architecture code of the first Win32_Processor instance (CIM): 0 x86, 5 ARM, 9 x64,
    # 12 ARM64. It is not affected by x64 emulation on ARM64 Windows. Off Windows the operating
    # system's architecture is reported in the same codes.
    [CmdletBinding()]
    param()
    if (Test-ZarnWindowsPlatform) {
        $processor = Get-CimInstance -ClassName Win32_Processor -ErrorAction Stop | Select-Object -First 1
        if ($null -eq $processor) { throw 'No Win32_Processor instance' }
        return [int]$processor.Architecture
    }
    switch ([string][System.Runtime.InteropServices.RuntimeInformation]::OSArchitecture) {
        'X64' { return 9 }
        'Arm64' { return 12 }
        'X86' { return 0 }
        'Arm' { return 5 }
    }
    throw ('Unknown operating system architecture ' + [string][System.Runtime.InteropServices.RuntimeInformation]::OSArchitecture)
}

function Get-WindowsArch {
    # The real processor architecture of the operating system: arm64, x64, x86 or arm. It sees
    # through x64 emulation on ARM64 Windows, where the usual bitness and architecture queries
    # answer x64 inside an emulated process.
    [CmdletBinding()]
    param()
    $code = $null
    try {
        $code = Get-ZarnProcessorArchitectureCode
    } catch {
        $code = $null
    }
    switch ($code) {
        12 { return 'arm64' }
        9 { return 'x64' }
        0 { return 'x86' }
        5 { return 'arm' }
    }
    # Inside 32-bit emulation PROCESSOR_ARCHITEW6432 holds the real architecture.
    $name = $env:PROCESSOR_ARCHITEW6432
    if ([string]::IsNullOrEmpty($name)) { $name = $env:PROCESSOR_ARCHITECTURE }
    if (-not [string]::IsNullOrEmpty($name)) {
        switch ($name.ToUpperInvariant()) {
            'ARM64' { return 'arm64' }
            'AMD64' { return 'x64' }
            'X86' { return 'x86' }
        }
    }
    if ([System.Environment]::Is64BitOperatingSystem) { return 'x64' }
    return 'x86'
}

function Get-ZarnLongPathName {
    # The long form of a path that may hold 8.3 short components, as the Windows Scripting
    # file-system object reports it; $null when there is no such object or no such path.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$PathValue)
    if (-not (Test-ZarnWindowsPlatform)) { return $null }
    try {
        $fso = New-Object -ComObject Scripting.FileSystemObject
        if ($fso.FolderExists($PathValue)) { return [string]$fso.GetFolder($PathValue).Path }
        if ($fso.FileExists($PathValue)) { return [string]$fso.GetFile($PathValue).Path }
    } catch {
        return $null
    }
    return $null
}

function Write-ZarnTextFileAtomic {
    # Writes UTF-8 text without a byte-order mark through a temporary name and a rename, so that
    # a reader never sees half a file.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$PathValue,
        [Parameter(Mandatory = $true)][AllowEmptyString()][string]$Text
    )
    $temporary = $PathValue + '.tmp-' + [System.Guid]::NewGuid().ToString('N')
    [System.IO.File]::WriteAllText($temporary, $Text, (New-Object System.Text.UTF8Encoding($false)))
    try {
        if ([System.IO.File]::Exists($PathValue)) {
            [System.IO.File]::Replace($temporary, $PathValue, [NullString]::Value)
        } else {
            [System.IO.File]::Move($temporary, $PathValue)
        }
    } catch {
        [System.IO.File]::Delete($temporary)
        throw
    }
}
