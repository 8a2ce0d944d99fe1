
# ---------------------------------------------------------------------------
# Verified archive extraction.
#
# The install stage unpacks the verified offline bundle into its transaction directory. The
# bundle's digest has been checked, yet nothing in it is taken on faith: every entry is planned
# from the central directory first (names, types, sizes, collisions), and only an archive that
# passes as a whole is written, counting every byte that comes out of it.
#
# The central directory and the local headers are read here rather than through ZipArchive:
# .NET's entry streams stop at the size the central directory declares, so an entry whose data
# inflates further would be cut short silently instead of refused, and Windows PowerShell 5.1 on
# an older .NET Framework does not expose the external attributes at all. The data itself goes
# through the platform's DeflateStream.
#
# A bundle has tens of thousands of entries, and every PowerShell statement per entry costs
# microseconds: the loops below keep to plain .NET calls on arrays, with no function call or
# object per entry.
# ---------------------------------------------------------------------------

$script:ZarnArchiveMaxEntries = 200000
$script:ZarnArchiveCopyBufferBytes = 1MB
$script:ZarnZipMalformed = 'Verified archive is not a valid ZIP file: '

# The path rules of bundle paths in one expression; a match is a refusal. In order of precedence:
#   whole:    blank, longer than 1,024 characters, a backslash or NUL anywhere, a leading slash;
#   segment:  (between slashes) empty or blank, . or .., longer than 255 characters, one of
#             <>:"|?* or a control character, or a trailing dot or space;
#   reserved: a Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9) before the first dot.
# The leftmost failing segment is the one reported, as a segment-by-segment walk would.
$script:ZarnUnsafePathPatternText = '\A(?<whole>\s*\z|[\s\S]{1025}|[\s\S]*?[\\\x00]|/)' +
    '|(?:\A|/)(?:(?<segment>\s*|\.\.?|[^/]{256,}|[^/]*[<>:"|?*\x00-\x1F][^/]*|[^/]*[. ])' +
    '|(?<reserved>(?i:CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(?:\.[^/]*)?))(?=/|\z)'
$script:ZarnUnsafePathPattern = $null

function Get-ZarnUnsafePathPattern {
    # Compiled on first use: a tenth of the interpreted cost per name, paid only by the
    # processes that check bundle paths.
    [CmdletBinding()]
    param()
    if ($null -eq $script:ZarnUnsafePathPattern) {
        $script:ZarnUnsafePathPattern = New-Object System.Text.RegularExpressions.Regex($script:ZarnUnsafePathPatternText,
            ([System.Text.RegularExpressions.RegexOptions]::Compiled -bor [System.Text.RegularExpressions.RegexOptions]::CultureInvariant))
    }
    return $script:ZarnUnsafePathPattern
}

function ConvertTo-SafeOfflineRelativePath {
    # A slash-separated relative path from a bundle, checked against what Windows could misread
    # (device names, trailing dots, stream colons, ...) and joined with the platform's
    # separator; refuses anything else.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][AllowEmptyString()][string]$Value,
        [string]$Field = 'bundle path'
    )
    $match = (Get-ZarnUnsafePathPattern).Match($Value)
    if ($match.Success) {
        if ($match.Groups['segment'].Success) {
            throw ('Invalid ' + $Field + ' segment: ' + $match.Groups['segment'].Value)
        }
        if ($match.Groups['reserved'].Success) {
            throw ('Reserved Windows name in ' + $Field + ': ' + $match.Groups['reserved'].Value)
        }
        throw ('Invalid ' + $Field)
    }
    return $Value.Replace('/', [string][System.IO.Path]::DirectorySeparatorChar)
}

function Read-ZarnStreamBytes {
    # Exactly Count bytes from the stream's current position, or fewer at its end.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][System.IO.Stream]$Stream,
        [Parameter(Mandatory = $true)][int]$Count
    )
    $buffer = New-Object byte[] $Count
    $filled = 0
    while ($filled -lt $Count) {
        $read = $Stream.Read($buffer, $filled, $Count - $filled)
        if ($read -le 0) { break }
        $filled += $read
    }
    if ($filled -lt $Count) {
        $short = New-Object byte[] $filled
        [System.Array]::Copy($buffer, $short, $filled)
        return , $short
    }
    return , $buffer
}

function Get-ZarnZipDirectoryLocation {
    # Where the central directory lies and how many entries it declares, from the end record
    # and, when present, its Zip64 form (archives beyond 4 GiB or 65,535 entries need it).
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][System.IO.Stream]$Stream)
    $length = $Stream.Length
    # The end record is 22 bytes plus a comment of up to 65,535 bytes.
    $tailLength = [int][System.Math]::Min($length, 22 + 65535)
    $tailStart = $length - $tailLength
    $null = $Stream.Seek($tailStart, [System.IO.SeekOrigin]::Begin)
    $tail = Read-ZarnStreamBytes -Stream $Stream -Count $tailLength
    $end = -1
    for ($i = $tail.Length - 22; $i -ge 0; $i--) {
        if ($tail[$i] -eq 0x50 -and $tail[$i + 1] -eq 0x4B -and $tail[$i + 2] -eq 0x05 -and $tail[$i + 3] -eq 0x06 -and
            ($i + 22 + [System.BitConverter]::ToUInt16($tail, $i + 20)) -eq $tail.Length) {
            $end = $i
            break
        }
    }
    if ($end -lt 0) { throw ($script:ZarnZipMalformed + 'end of central directory not found') }
    $endOffset = $tailStart + $end
    $disk = [long][System.BitConverter]::ToUInt16($tail, $end + 4)
    $directoryDisk = [long][System.BitConverter]::ToUInt16($tail, $end + 6)
    $count = [long][System.BitConverter]::ToUInt16($tail, $end + 10)
    $size = [long][System.BitConverter]::ToUInt32($tail, $end + 12)
    $offset = [long][System.BitConverter]::ToUInt32($tail, $end + 16)
    $directoryLimit = $endOffset

    $locator = $end - 20
    if ($locator -ge 0 -and [System.BitConverter]::ToUInt32($tail, $locator) -eq 0x07064B50) {
        if ([System.BitConverter]::ToUInt32($tail, $locator + 4) -ne 0 -or [System.BitConverter]::ToUInt32($tail, $locator + 16) -gt 1) {
            throw ($script:ZarnZipMalformed + 'archives spanning several disks are not supported')
        }
        $recordOffset = [System.BitConverter]::ToInt64($tail, $locator + 8)
        if ($recordOffset -lt 0 -or $recordOffset -gt $endOffset - 20 - 56) {
            throw ($script:ZarnZipMalformed + 'Zip64 end of central directory is out of range')
        }
        $null = $Stream.Seek($recordOffset, [System.IO.SeekOrigin]::Begin)
        $record = Read-ZarnStreamBytes -Stream $Stream -Count 56
        if ($record.Length -lt 56 -or [System.BitConverter]::ToUInt32($record, 0) -ne 0x06064B50) {
            throw ($script:ZarnZipMalformed + 'Zip64 end of central directory not found')
        }
        $disk = [long][System.BitConverter]::ToUInt32($record, 16)
        $directoryDisk = [long][System.BitConverter]::ToUInt32($record, 20)
        $count = [System.BitConverter]::ToInt64($record, 32)
        $size = [System.BitConverter]::ToInt64($record, 40)
        $offset = [System.BitConverter]::ToInt64($record, 48)
        $directoryLimit = $recordOffset
    }
    if ($disk -ne 0 -or $directoryDisk -ne 0) {
        throw ($script:ZarnZipMalformed + 'archives spanning several disks are not supported')
    }
    if ($size -lt 0 -or $offset -lt 0 -or $offset -gt $directoryLimit -or $size -gt $directoryLimit - $offset) {
        throw ($script:ZarnZipMalformed + 'central directory is out of range')
    }
    return [pscustomobject]@{
        Count  = $count
        Offset = $offset
        Size   = $size
    }
}

function Read-ZarnZipCentralDirectory {
    # The entries of the central directory in archive order, as columns (one array per field,
    # indexed by entry): Names, Lengths (uncompressed, as declared), CompressedLengths, Methods,
    # Flags, Attributes (external) and Offsets (of the local headers). Zip64 values replace the
    # 32-bit fields that are saturated; a length beyond the signed 64-bit range reads negative.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][System.IO.Stream]$Stream,
        [Parameter(Mandatory = $true)][object]$Location
    )
    $count = [int]$Location.Count
    $names = New-Object string[] $count
    $lengths = New-Object long[] $count
    $compressedLengths = New-Object long[] $count
    $methods = New-Object int[] $count
    $flags = New-Object int[] $count
    $attributes = New-Object long[] $count
    $offsets = New-Object long[] $count
    $null = $Stream.Seek($Location.Offset, [System.IO.SeekOrigin]::Begin)
    # One buffered pass over the directory: the small reads per record stay in memory.
    $reader = New-Object System.IO.BinaryReader((New-Object System.IO.BufferedStream($Stream, 1MB)))
    $utf8 = New-Object System.Text.UTF8Encoding($false, $false)
    $saturated = 0xFFFFFFFFL
    $consumed = 0L
    for ($index = 0; $index -lt $count; $index++) {
        $header = $reader.ReadBytes(46)
        if ($header.Length -lt 46 -or [System.BitConverter]::ToUInt32($header, 0) -ne 0x02014B50) {
            throw ($script:ZarnZipMalformed + 'central directory record ' + $index + ' is damaged')
        }
        $nameLength = [System.BitConverter]::ToUInt16($header, 28)
        $extraLength = [System.BitConverter]::ToUInt16($header, 30)
        $commentLength = [System.BitConverter]::ToUInt16($header, 32)
        $consumed += 46 + $nameLength + $extraLength + $commentLength
        if ($consumed -gt $Location.Size) {
            throw ($script:ZarnZipMalformed + 'central directory record ' + $index + ' is damaged')
        }
        $nameBytes = $reader.ReadBytes($nameLength)
        $extra = $reader.ReadBytes($extraLength)
        if ($commentLength -gt 0) { $null = $reader.ReadBytes($commentLength) }
        if ($nameBytes.Length -lt $nameLength -or $extra.Length -lt $extraLength) {
            throw ($script:ZarnZipMalformed + 'central directory record ' + $index + ' is damaged')
        }
        $name = $utf8.GetString($nameBytes)
        $flags[$index] = [System.BitConverter]::ToUInt16($header, 8)
        $methods[$index] = [System.BitConverter]::ToUInt16($header, 10)
        $attributes[$index] = [System.BitConverter]::ToUInt32($header, 38)
        $compressed = [long][System.BitConverter]::ToUInt32($header, 20)
        $uncompressed = [long][System.BitConverter]::ToUInt32($header, 24)
        $startDisk = [long][System.BitConverter]::ToUInt16($header, 34)
        $localOffset = [long][System.BitConverter]::ToUInt32($header, 42)

        if ($uncompressed -eq $saturated -or $compressed -eq $saturated -or $localOffset -eq $saturated -or $startDisk -eq 0xFFFF) {
            # The Zip64 block (id 1) holds, in this order, only the values that are saturated.
            $wanted = 0
            if ($uncompressed -eq $saturated) { $wanted += 8 }
            if ($compressed -eq $saturated) { $wanted += 8 }
            if ($localOffset -eq $saturated) { $wanted += 8 }
            if ($startDisk -eq 0xFFFF) { $wanted += 4 }
            $field = -1
            $at = 0
            while ($at + 4 -le $extra.Length) {
                $blockLength = [System.BitConverter]::ToUInt16($extra, $at + 2)
                if ($at + 4 + $blockLength -gt $extra.Length) { break }
                if ([System.BitConverter]::ToUInt16($extra, $at) -eq 1) {
                    if ($blockLength -ge $wanted) { $field = $at + 4 }
                    break
                }
                $at += 4 + $blockLength
            }
            if ($field -lt 0) { throw ($script:ZarnZipMalformed + 'Zip64 sizes of entry ' + $name + ' are missing') }
            if ($uncompressed -eq $saturated) { $uncompressed = [System.BitConverter]::ToInt64($extra, $field); $field += 8 }
            if ($compressed -eq $saturated) { $compressed = [System.BitConverter]::ToInt64($extra, $field); $field += 8 }
            if ($localOffset -eq $saturated) { $localOffset = [System.BitConverter]::ToInt64($extra, $field); $field += 8 }
            if ($startDisk -eq 0xFFFF) { $startDisk = [long][System.BitConverter]::ToUInt32($extra, $field) }
        }
        if ($startDisk -ne 0) { throw ($script:ZarnZipMalformed + 'archives spanning several disks are not supported') }
        $names[$index] = $name
        $lengths[$index] = $uncompressed
        $compressedLengths[$index] = $compressed
        $offsets[$index] = $localOffset
    }
    return [pscustomobject]@{
        Count             = $count
        Names             = $names
        Lengths           = $lengths
        CompressedLengths = $compressedLengths
        Methods           = $methods
        Flags             = $flags
        Attributes        = $attributes
        Offsets           = $offsets
    }
}

# Every extracted file is flushed through to the disk before the install stage renames it into
# place, so that a power cut after the swap cannot leave empty files behind. One flush waits for
# the disk, and tens of thousands of them in a row take longer than the rest of the extraction.
# So finished files (still open) are queued to a few background runspaces that flush and close
# them while the next entries are written; the extraction waits for all of them before it
# reports success. Files stay open until flushed, so the queue is short: when it is full, the
# writer waits.
$script:ZarnFlushWorkers = 8
$script:ZarnFlushQueueFiles = 256
$script:ZarnFlushWorkerScript = @'
param($Queue, $Abort)
$failure = $null
foreach ($stream in $Queue.GetConsumingEnumerable()) {
    try {
        if (-not $Abort.IsCancellationRequested) { $stream.Flush($true) }
    } catch {
        if ($null -eq $failure) {
            $cause = $_.Exception
            if ($null -ne $cause.InnerException) { $cause = $cause.InnerException }
            $failure = 'Offline bundle file could not be flushed to disk: ' + $stream.Name + ': ' + $cause.Message
        }
        $Abort.Cancel()
    } finally {
        $stream.Dispose()
    }
}
if ($null -ne $failure) { $failure }
'@

function Start-ZarnFileFlusher {
    # Starts the flush workers: a runspace pool with a language-only session (nothing to load),
    # one long-running script per runspace, all taking files from one bounded queue. Abort is
    # set by a worker whose flush failed and by Stop-ZarnFileFlusher; then the rest is only
    # closed.
    [CmdletBinding()]
    param()
    $session = [System.Management.Automation.Runspaces.InitialSessionState]::Create()
    $session.LanguageMode = [System.Management.Automation.PSLanguageMode]::FullLanguage
    $pool = [System.Management.Automation.Runspaces.RunspaceFactory]::CreateRunspacePool(1, $script:ZarnFlushWorkers, $session, $Host)
    $pool.Open()
    $flusher = [pscustomobject]@{
        Pool    = $pool
        Queue   = New-Object 'System.Collections.Concurrent.BlockingCollection[System.IO.FileStream]' ($script:ZarnFlushQueueFiles)
        Abort   = New-Object System.Threading.CancellationTokenSource
        Workers = New-Object System.Collections.Generic.List[object]
    }
    for ($i = 0; $i -lt $script:ZarnFlushWorkers; $i++) {
        $shell = [System.Management.Automation.PowerShell]::Create()
        $shell.RunspacePool = $pool
        $null = $shell.AddScript($script:ZarnFlushWorkerScript).AddArgument($flusher.Queue).AddArgument($flusher.Abort)
        $flusher.Workers.Add([pscustomobject]@{ Shell = $shell; Handle = $shell.BeginInvoke() })
    }
    return $flusher
}

function Wait-ZarnFileFlusher {
    # Closes the queue, waits for every worker and closes whatever they left; returns the
    # failures the workers reported.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][object]$Flusher)
    $Flusher.Queue.CompleteAdding()
    $failures = New-Object System.Collections.Generic.List[string]
    foreach ($worker in $Flusher.Workers) {
        try {
            foreach ($failure in $worker.Shell.EndInvoke($worker.Handle)) { $failures.Add([string]$failure) }
        } catch {
            $failures.Add('Offline bundle flush worker failed: ' + (Get-ZarnErrorMessage -ErrorRecord $_))
        } finally {
            $worker.Shell.Dispose()
        }
    }
    $left = $null
    while ($Flusher.Queue.TryTake([ref]$left)) { $left.Dispose() }
    $Flusher.Pool.Dispose()
    $Flusher.Abort.Dispose()
    return , $failures
}

function Complete-ZarnFileFlusher {
    # Waits until every queued file is on the disk and closed; fails with the first flush failure.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][object]$Flusher)
    $failures = Wait-ZarnFileFlusher -Flusher $Flusher
    if ($failures.Count -gt 0) { throw $failures[0] }
}

function Stop-ZarnFileFlusher {
    # After a failure: closes every queued file without flushing it, so that the directory can
    # be deleted.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][object]$Flusher)
    $Flusher.Abort.Cancel()
    $null = Wait-ZarnFileFlusher -Flusher $Flusher
}

function Expand-VerifiedOfflineArchive {
    # Plans every entry of the verified bundle, then writes them below Destination (which must
    # not exist yet) and returns the extracted root folder. Any refusal or failure deletes
    # Destination again; nothing is written before the whole archive has passed its checks.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$ArchivePath,
        [Parameter(Mandatory = $true)][string]$Destination,
        [Parameter(Mandatory = $true)][string]$ExpectedRoot,
        [Parameter(Mandatory = $true)][long]$ExpectedUnpackedSize,
        [switch]$ReportPostDownloadProgress
    )
    if ($ExpectedRoot -cne $script:ZarnBundleRoot) { throw 'Unexpected verified archive root' }
    $destinationFull = Get-ZarnFullPath -PathValue $Destination
    $destinationExtended = ConvertTo-WindowsExtendedPath -PathValue $destinationFull
    # Only a destination made here is deleted on failure; one that was there stays untouched.
    if ($null -ne (Get-ZarnPathAttributes -PathValue $destinationExtended)) {
        throw 'Offline bundle staging destination already exists'
    }
    # DeflateStream lives in System.IO.Compression.dll on .NET, which PowerShell 7 does not load
    # by itself; on .NET Framework (Windows PowerShell 5.1) it is in System.dll, already loaded.
    Add-Type -AssemblyName System.IO.Compression
    $unsafePath = Get-ZarnUnsafePathPattern
    $null = [System.IO.Directory]::CreateDirectory($destinationExtended)

    $separator = [string][System.IO.Path]::DirectorySeparatorChar
    $rootPrefix = $ExpectedRoot + '/'
    $archive = $null
    $output = $null
    $data = $null
    $flusher = $null
    try {
        try {
            # A small buffer: the data pass seeks to every entry, and each seek drops the buffer.
            $archive = New-Object System.IO.FileStream($ArchivePath, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read,
                [System.IO.FileShare]::Read, 4096)
        } catch {
            throw ('Verified archive could not be opened: ' + $ArchivePath + ': ' + (Get-ZarnErrorMessage -ErrorRecord $_))
        }
        $location = Get-ZarnZipDirectoryLocation -Stream $archive
        if ($location.Count -lt 1 -or $location.Count -gt $script:ZarnArchiveMaxEntries) {
            throw 'Verified archive entry count is invalid'
        }
        $directory = Read-ZarnZipCentralDirectory -Stream $archive -Location $location
        $names = $directory.Names
        $lengths = $directory.Lengths
        $attributes = $directory.Attributes
        $methods = $directory.Methods
        $flags = $directory.Flags
        $offsets = $directory.Offsets
        $compressedLengths = $directory.CompressedLengths

        # Planning, from the central directory alone. A plan is one entry other than the root
        # entry: its index, raw relative path (for messages), safe relative path, lower-cased
        # key and kind. The path table maps each key to whether it is a directory.
        $planEntries = New-Object 'System.Collections.Generic.List[int]' ($directory.Count)
        $planRaw = New-Object 'System.Collections.Generic.List[string]' ($directory.Count)
        $planRelative = New-Object 'System.Collections.Generic.List[string]' ($directory.Count)
        $planKeys = New-Object 'System.Collections.Generic.List[string]' ($directory.Count)
        $table = New-Object 'System.Collections.Generic.Dictionary[string,bool]' ($directory.Count, [System.StringComparer]::Ordinal)
        $declared = 0L
        $entryCount = $directory.Count
        $entryTotal = [System.Math]::Max(1, $entryCount)
        $lastPercent = 15
        for ($index = 0; $index -lt $entryCount; $index++) {
            $name = $names[$index]
            if ([string]::IsNullOrWhiteSpace($name) -or $name.IndexOf([char]'\') -ge 0 -or $name.IndexOf([char]0) -ge 0 -or
                $name[0] -eq [char]'/' -or ($name.Length -ge 2 -and $name[1] -eq [char]':' -and $name[0] -match '[A-Za-z]')) {
                throw 'Unsafe path in verified archive'
            }
            if ($name -ceq $rootPrefix) {
                if ($lengths[$index] -ne 0) { throw 'Bundle root entry is not a directory' }
                continue
            }
            if (-not $name.StartsWith($rootPrefix, [System.StringComparison]::Ordinal)) {
                throw ('Verified archive contains an entry outside ' + $ExpectedRoot)
            }
            $isDirectory = $name.EndsWith('/', [System.StringComparison]::Ordinal)
            $raw = $name.Substring($rootPrefix.Length)
            if ($isDirectory) { $raw = $raw.TrimEnd([char]'/') }
            # The rule of ConvertTo-SafeOfflineRelativePath, which is called only to word a refusal.
            if ($unsafePath.IsMatch($raw)) { $null = ConvertTo-SafeOfflineRelativePath -Value $raw -Field 'ZIP entry' }
            $relative = $raw.Replace('/', $separator)
            $key = $relative.ToLowerInvariant()
            if ($table.ContainsKey($key)) {
                throw ('Duplicate or case-colliding path in verified archive: ' + $raw)
            }
            # High 16 bits: a Unix mode, its type in 0xF000; low 16 bits: Windows attributes.
            $unixType = ($attributes[$index] -shr 16) -band 0xF000
            if (($attributes[$index] -band 0x400) -ne 0 -or
                ($unixType -ne 0 -and $unixType -ne 0x8000 -and $unixType -ne 0x4000)) {
                throw ('Special file entry is forbidden in verified archive: ' + $raw)
            }
            if ($isDirectory) {
                if ($lengths[$index] -ne 0 -or $unixType -eq 0x8000) {
                    throw ('Invalid directory entry in verified archive: ' + $raw)
                }
            } else {
                if ($unixType -eq 0x4000) { throw ('Invalid file entry in verified archive: ' + $raw) }
                if ($lengths[$index] -lt 0 -or $lengths[$index] -gt $ExpectedUnpackedSize - $declared) {
                    throw 'Verified archive exceeds declared unpacked_size'
                }
                # Only stored and deflated data can be read, and nothing encrypted.
                if (($flags[$index] -band 1) -ne 0) { throw ('Encrypted entry in verified archive: ' + $raw) }
                $method = $methods[$index]
                if ($method -ne 0 -and $method -ne 8) {
                    throw ('Unsupported compression method ' + $method + ' in verified archive entry: ' + $raw)
                }
                $declared += $lengths[$index]
            }
            $table[$key] = $isDirectory
            $planEntries.Add($index)
            $planRaw.Add($raw)
            $planRelative.Add($relative)
            $planKeys.Add($key)
            if ($ReportPostDownloadProgress) {
                $percent = 15 + [int][System.Math]::Floor(10 * $planEntries.Count / $entryTotal)
                if ($percent -gt $lastPercent) {
                    Write-Host ('POST_DOWNLOAD_PROGRESS ' + $percent + '% archive-preflight')
                    $lastPercent = $percent
                }
            }
        }
        if ($declared -ne $ExpectedUnpackedSize) { throw 'Verified archive unpacked_size does not match its entries' }

        # No entry may sit below a path that another entry makes a file. Each parent is looked
        # at once: a parent already looked at had all of its own parents looked at too.
        $checkedParents = New-Object 'System.Collections.Generic.HashSet[string]' ([System.StringComparer]::Ordinal)
        foreach ($key in $planKeys) {
            $cut = $key.LastIndexOf($separator, [System.StringComparison]::Ordinal)
            while ($cut -gt 0) {
                $parent = $key.Substring(0, $cut)
                if (-not $checkedParents.Add($parent)) { break }
                $parentIsDirectory = $true
                if ($table.TryGetValue($parent, [ref]$parentIsDirectory) -and -not $parentIsDirectory) {
                    throw 'File/directory path collision in verified archive'
                }
                $cut = $parent.LastIndexOf($separator, [System.StringComparison]::Ordinal)
            }
        }
        if ($ReportPostDownloadProgress) { Write-Host 'POST_DOWNLOAD_PROGRESS 25% archive-preflight-complete' }

        # Writing. Every file-system call goes through the extended path form; the containment
        # test uses the ordinary full path, which the platform normalizes.
        $rootFull = [System.IO.Path]::GetFullPath((Join-Path $destinationFull $ExpectedRoot))
        $rootExtended = $destinationExtended + $separator + $ExpectedRoot
        $rootPrefixFull = $rootFull + $separator
        $null = [System.IO.Directory]::CreateDirectory($rootExtended)
        $createdDirectories = New-Object 'System.Collections.Generic.HashSet[string]' ([System.StringComparer]::Ordinal)
        $buffer = New-Object byte[] $script:ZarnArchiveCopyBufferBytes
        $localHeader = New-Object byte[] 30
        $decompress = [System.IO.Compression.CompressionMode]::Decompress
        $createNew = [System.IO.FileMode]::CreateNew
        $writeAccess = [System.IO.FileAccess]::Write
        $shareNone = [System.IO.FileShare]::None
        $written = 0L
        $lastPercent = 25
        # The running total at which the next extraction percentage falls due.
        $nextReportAt = [long]::MaxValue
        if ($ReportPostDownloadProgress -and $ExpectedUnpackedSize -gt 0) {
            $nextReportAt = [long][System.Math]::Ceiling([decimal]$ExpectedUnpackedSize / 60)
        }
        $flusher = Start-ZarnFileFlusher
        for ($plan = 0; $plan -lt $planEntries.Count; $plan++) {
            $relative = $planRelative[$plan]
            $full = [System.IO.Path]::GetFullPath($rootFull + $separator + $relative)
            if (-not $full.StartsWith($rootPrefixFull, [System.StringComparison]::OrdinalIgnoreCase)) {
                throw 'Offline bundle extraction escaped its staging directory'
            }
            $target = $rootExtended + $separator + $relative
            $index = $planEntries[$plan]
            if ($names[$index].EndsWith('/', [System.StringComparison]::Ordinal)) {
                if ($createdDirectories.Add($relative)) { $null = [System.IO.Directory]::CreateDirectory($target) }
                continue
            }
            $cut = $relative.LastIndexOf($separator, [System.StringComparison]::Ordinal)
            if ($cut -gt 0 -and $createdDirectories.Add($relative.Substring(0, $cut))) {
                $null = [System.IO.Directory]::CreateDirectory($target.Substring(0, $target.Length - $relative.Length + $cut))
            }

            # The local header only tells where the data starts; sizes come from the directory.
            $headerOffset = $offsets[$index]
            $archive.Position = $headerOffset
            if ($archive.Read($localHeader, 0, 30) -ne 30 -or [System.BitConverter]::ToUInt32($localHeader, 0) -ne 0x04034B50) {
                throw ($script:ZarnZipMalformed + 'local header of ' + $planRaw[$plan] + ' is damaged')
            }
            $archive.Position = $headerOffset + 30 + [System.BitConverter]::ToUInt16($localHeader, 26) +
                [System.BitConverter]::ToUInt16($localHeader, 28)
            $declaredLength = $lengths[$index]
            # Stored data is read straight from the archive, up to its compressed length.
            $storedLeft = [long]::MaxValue
            if ($methods[$index] -eq 8) {
                $data = [System.IO.Compression.DeflateStream]::new($archive, $decompress, $true)
            } else {
                $data = $archive
                $storedLeft = $compressedLengths[$index]
            }
            $output = [System.IO.FileStream]::new($target, $createNew, $writeAccess, $shareNone, 1)
            $count = 0L
            while ($true) {
                # Never more than one byte past the declared length: that byte, if it comes,
                # proves the entry longer than declared, whatever the headers say.
                $want = $declaredLength - $count + 1
                if ($want -gt $buffer.Length) { $want = $buffer.Length }
                if ($storedLeft -lt $want) { $want = $storedLeft }
                if ($want -le 0) { break }
                try {
                    $read = $data.Read($buffer, 0, [int]$want)
                } catch {
                    throw ('Offline bundle entry could not be read: ' + $planRaw[$plan] + ': ' + (Get-ZarnErrorMessage -ErrorRecord $_))
                }
                if ($read -le 0) { break }
                $count += $read
                $written += $read
                $storedLeft -= $read
                if ($count -gt $declaredLength -or $written -gt $ExpectedUnpackedSize) {
                    throw 'Offline bundle entry expanded beyond its declared size'
                }
                try {
                    $output.Write($buffer, 0, $read)
                } catch {
                    throw ('Offline bundle file could not be written: ' + $planRaw[$plan] + ': ' + (Get-ZarnErrorMessage -ErrorRecord $_))
                }
                if ($written -ge $nextReportAt) {
                    $percent = [int][System.Math]::Min(85, 25 + [System.Math]::Floor([decimal]60 * $written / $ExpectedUnpackedSize))
                    if ($percent -gt $lastPercent) {
                        Write-Host ('POST_DOWNLOAD_PROGRESS ' + $percent + '% archive-extract')
                        $lastPercent = $percent
                    }
                    $nextReportAt = [long]::MaxValue
                    if ($lastPercent -lt 85) {
                        $nextReportAt = [long][System.Math]::Ceiling([decimal]$ExpectedUnpackedSize * ($lastPercent - 24) / 60)
                    }
                }
            }
            if (-not [object]::ReferenceEquals($data, $archive)) { $data.Dispose() }
            $data = $null
            if ($count -ne $declaredLength) { throw 'Offline bundle entry size mismatch' }
            # Flushed through to the disk and closed in the background (Start-ZarnFileFlusher).
            $flusher.Queue.Add($output)
            $output = $null
            # A failed flush ends the extraction at once; Complete-ZarnFileFlusher reports it.
            if ($flusher.Abort.IsCancellationRequested) { break }
        }
        Complete-ZarnFileFlusher -Flusher $flusher
        $flusher = $null
        if ($written -ne $ExpectedUnpackedSize) { throw 'Offline bundle extracted size mismatch' }
        if ($ReportPostDownloadProgress) { Write-Host 'POST_DOWNLOAD_PROGRESS 85% archive-extract-complete' }
        return (Join-Path $destinationFull $ExpectedRoot)
    } catch {
        # Streams first: Windows does not delete a file that is still open. The first error is
        # the one reported; the install stage's removal of its transaction directory retries
        # whatever is left here.
        if ($null -ne $output) { $output.Dispose(); $output = $null }
        if ($null -ne $flusher) { Stop-ZarnFileFlusher -Flusher $flusher; $flusher = $null }
        if ($null -ne $data -and -not [object]::ReferenceEquals($data, $archive)) { $data.Dispose() }
        $data = $null
        if ($null -ne $archive) { $archive.Dispose(); $archive = $null }
        try { Remove-ZarnDirectoryTree -PathValue $destinationExtended } catch { $null = $_ }
        throw
    } finally {
        if ($null -ne $archive) { $archive.Dispose() }
    }
}
