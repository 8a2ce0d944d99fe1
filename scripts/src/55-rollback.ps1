# ---------------------------------------------------------------------------
# Runtime rollback: puts back the runtime that the last successful offline install replaced.
#
# That install left each replaced component as .<name>.zarn-previous in the home folder. The
# rollback sets each current component aside as .<name>.rollback-current, moves its backup into
# place, and deletes the set-aside copies once every component is back. A failed step reverses
# the steps already taken, so the current runtime and the rollback set stay as they were.
# ---------------------------------------------------------------------------

# Without these five backups there is no runtime to go back to.
$script:OfflineRollbackRequiredComponents = @('zarn-agent', 'python', 'node', 'browser', 'bin')

function Restore-PreviousRuntimeRelease {
    [CmdletBinding()]
    param()
    $paths = Get-OfflineInstallPaths
    $components = @()
    foreach ($name in $script:OfflineRuntimeComponentNames) {
        $target = Join-Path $paths.Home $name
        if ($name -eq 'zarn-agent') { $target = $paths.Install }
        $components += [pscustomobject]@{
            Name   = $name
            Target = $target
            # The backup comes back into place; the current component goes aside.
            Source = (Join-Path $paths.Home ('.' + $name + '.zarn-previous'))
            Aside  = (Join-Path $paths.Home ('.' + $name + '.rollback-current'))
        }
    }
    foreach ($component in $components) {
        if ($script:OfflineRollbackRequiredComponents -contains $component.Name -and
            -not (Test-OfflineEntryExists -PathValue $component.Source)) {
            throw ('Offline rollback set is incomplete; missing ' + $component.Source)
        }
    }

    $plan = @($components | Where-Object { Test-OfflineEntryExists -PathValue $_.Source })
    foreach ($component in $plan) {
        # A set-aside copy left by an earlier rollback whose final deletion failed.
        try {
            Remove-OfflinePathRecursive -PathValue $component.Aside
        } catch {
            $null = $_
        }
    }
    $records = New-Object System.Collections.ArrayList
    try {
        Invoke-OfflineComponentSwap -Plan $plan -Records $records
    } catch {
        $firstError = $_
        try {
            for ($index = $records.Count - 1; $index -ge 0; $index--) {
                $record = $records[$index]
                $component = $record.Component
                if ($record.SourceMoved -and (Test-OfflineEntryExists -PathValue $component.Target)) {
                    Move-OfflineComponent -Source $component.Target -Destination $component.Source
                }
                if ($record.AsideMoved -and (Test-OfflineEntryExists -PathValue $component.Aside) -and
                    -not (Test-OfflineEntryExists -PathValue $component.Target)) {
                    Move-OfflineComponent -Source $component.Aside -Destination $component.Target
                }
            }
        } catch {
            throw ('Offline rollback failed (' + (Get-ZarnErrorMessage -ErrorRecord $firstError) + ') and rollback recovery also failed: ' + (Get-ZarnErrorMessage -ErrorRecord $_))
        }
        throw $firstError
    }

    foreach ($component in $components) {
        try {
            Remove-OfflinePathRecursive -PathValue $component.Aside
        } catch {
            $null = $_
        }
    }
    Write-Success 'Previous offline runtime restored'
}
