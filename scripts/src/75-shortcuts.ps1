# ---------------------------------------------------------------------------
# Start-menu and desktop shortcuts.
#
# New-DesktopShortcuts writes both shortcuts or neither: both files are snapshotted (bytes,
# attributes, times) before the first write, and when either write fails both are put back
# exactly as they were, or deleted when they did not exist.
#
# The shortcut writer is a platform seam (Save-ZarnShortcutFile and Read-ZarnShortcutFile in the
# platform file): on Windows the Windows Script Host shell object; elsewhere a small text file
# records the same properties, so that snapshot and restore run for real on the POSIX test platform.
# ---------------------------------------------------------------------------

function Get-ZarnShortcutSnapshot {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$Path)
    if (-not [System.IO.File]::Exists($Path)) {
        return [pscustomobject]@{ Path = $Path; Existed = $false }
    }
    # Times first: reading the bytes can itself move the last-access time.
    $snapshot = [pscustomobject]@{
        Path          = $Path
        Existed       = $true
        Attributes    = [System.IO.File]::GetAttributes($Path)
        CreationUtc   = [System.IO.File]::GetCreationTimeUtc($Path)
        LastWriteUtc  = [System.IO.File]::GetLastWriteTimeUtc($Path)
        LastAccessUtc = [System.IO.File]::GetLastAccessTimeUtc($Path)
        Bytes         = $null
    }
    $snapshot.Bytes = [System.IO.File]::ReadAllBytes($Path)
    return $snapshot
}

function Restore-ZarnShortcutSnapshot {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][object]$Snapshot)
    $path = $Snapshot.Path
    if (-not $Snapshot.Existed) {
        if ([System.IO.File]::Exists($path)) {
            [System.IO.File]::SetAttributes($path, [System.IO.FileAttributes]::Normal)
            [System.IO.File]::Delete($path)
        }
        return
    }
    if ([System.IO.File]::Exists($path)) {
        [System.IO.File]::SetAttributes($path, [System.IO.FileAttributes]::Normal)
    }
    [System.IO.File]::WriteAllBytes($path, [byte[]]$Snapshot.Bytes)
    [System.IO.File]::SetCreationTimeUtc($path, $Snapshot.CreationUtc)
    [System.IO.File]::SetLastWriteTimeUtc($path, $Snapshot.LastWriteUtc)
    [System.IO.File]::SetLastAccessTimeUtc($path, $Snapshot.LastAccessUtc)
    [System.IO.File]::SetAttributes($path, $Snapshot.Attributes)
}

function New-DesktopShortcuts {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$TargetExe,
        [switch]$RequireSuccess
    )
    if (-not [System.IO.File]::Exists($TargetExe)) {
        $message = 'Cannot create Zarn shortcuts because the target executable is missing: ' + $TargetExe
        if ($RequireSuccess) { throw $message }
        Write-Warn $message
        return
    }
    try {
        $workingDirectory = [System.IO.Path]::GetDirectoryName($TargetExe)
        $icon = Join-Path (Join-Path $workingDirectory 'resources') 'icon.ico'
        # A separate icon file: Windows caches the icon it extracts from an executable, and that
        # cache can keep showing the old icon after an update re-stamps the executable.
        $iconLocation = $TargetExe + ',0'
        if ([System.IO.File]::Exists($icon)) { $iconLocation = $icon + ',0' }

        $files = @(
            (Join-Path (Get-ZarnKnownFolder -Name 'Programs') 'Zarn.lnk'),
            (Join-Path (Get-ZarnKnownFolder -Name 'Desktop') 'Zarn.lnk')
        )
        $snapshots = @()
        foreach ($file in $files) {
            $snapshots += Get-ZarnShortcutSnapshot -Path $file
        }

        $failures = New-Object System.Collections.Generic.List[string]
        foreach ($file in $files) {
            try {
                $folder = [System.IO.Path]::GetDirectoryName($file)
                if (-not [System.IO.Directory]::Exists($folder)) {
                    $null = [System.IO.Directory]::CreateDirectory($folder)
                }
                Save-ZarnShortcutFile -Path $file -TargetPath $TargetExe -WorkingDirectory $workingDirectory `
                    -Description 'Zarn Agent' -IconLocation $iconLocation
                if (-not [System.IO.File]::Exists($file)) {
                    throw 'shortcut file was not written'
                }
                Write-Success ('Shortcut created: ' + $file)
            } catch {
                $failure = 'Could not create shortcut ' + $file + ' : ' + (Get-ZarnErrorMessage -ErrorRecord $_)
                $failures.Add($failure)
                Write-Warn $failure
            }
        }

        if ($failures.Count -gt 0) {
            $restoreFailures = New-Object System.Collections.Generic.List[string]
            foreach ($snapshot in $snapshots) {
                try {
                    Restore-ZarnShortcutSnapshot -Snapshot $snapshot
                } catch {
                    $restoreFailures.Add($snapshot.Path + ': ' + (Get-ZarnErrorMessage -ErrorRecord $_))
                }
            }
            $message = $failures -join '; '
            if ($restoreFailures.Count -gt 0) {
                $message += '; shortcut rollback failed: ' + ($restoreFailures -join '; ')
            }
            throw $message
        }
        Invoke-ZarnIconCacheRefresh
    } catch {
        $message = 'Zarn shortcut creation failed: ' + (Get-ZarnErrorMessage -ErrorRecord $_)
        if ($RequireSuccess) { throw $message }
        Write-Warn $message
    }
}
