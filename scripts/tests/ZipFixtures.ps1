# Fixture helpers for the archive extraction tests: small ZIP archives written with .NET's own
# ZipArchive, and patches of single central-directory fields for the archives whose headers have
# to lie (a declared length smaller than the data, a method nobody reads, an end record that
# claims more entries). Dot-sourced by Extraction.Tests.ps1 in its BeforeAll block.

function New-TestZipArchive {
    # Writes a ZIP archive with one entry per item, in order. An item is a hashtable with Name,
    # and optionally Text or Bytes (the data; none for an empty entry), Attributes (the 32-bit
    # external attributes: a Unix mode in the high 16 bits, Windows attributes in the low 16),
    # and Stored (no compression). Returns the archive path.
    param(
        [Parameter(Mandatory = $true)][string]$Path,
        [object[]]$Entries = @()
    )
    Add-Type -AssemblyName System.IO.Compression
    $null = [System.IO.Directory]::CreateDirectory([System.IO.Path]::GetDirectoryName($Path))
    $file = [System.IO.File]::Open($Path, [System.IO.FileMode]::CreateNew)
    $zip = New-Object System.IO.Compression.ZipArchive($file, [System.IO.Compression.ZipArchiveMode]::Create)
    try {
        foreach ($item in $Entries) {
            $level = [System.IO.Compression.CompressionLevel]::Optimal
            if ($item.Stored) { $level = [System.IO.Compression.CompressionLevel]::NoCompression }
            $entry = $zip.CreateEntry($item.Name, $level)
            if ($item.ContainsKey('Attributes')) {
                # The property is a signed 32-bit integer; a Unix type in the top bits makes it negative.
                $bits = [uint32]([long]$item.Attributes -band 0xFFFFFFFFL)
                $entry.ExternalAttributes = [System.BitConverter]::ToInt32([System.BitConverter]::GetBytes($bits), 0)
            }
            $data = $item.Bytes
            if ($item.ContainsKey('Text')) { $data = [System.Text.Encoding]::UTF8.GetBytes([string]$item.Text) }
            $stream = $entry.Open()
            try {
                if ($null -ne $data) { $stream.Write($data, 0, $data.Length) }
            } finally {
                $stream.Dispose()
            }
        }
    } finally {
        $zip.Dispose()
        $file.Dispose()
    }
    return $Path
}

function Get-TestZipEndRecordOffset {
    # The offset of the end-of-central-directory record (archives without a comment).
    param([Parameter(Mandatory = $true)][byte[]]$Bytes)
    $end = $Bytes.Length - 22
    if ([System.BitConverter]::ToUInt32($Bytes, $end) -ne 0x06054B50) { throw 'fixture archive has no plain end record' }
    return $end
}

function Set-TestZipCentralField {
    # Overwrites one field of an entry's central-directory record: Flags, Method,
    # CompressedLength, Length (the declared uncompressed length) or Attributes.
    param(
        [Parameter(Mandatory = $true)][string]$Path,
        [Parameter(Mandatory = $true)][string]$EntryName,
        [Parameter(Mandatory = $true)][ValidateSet('Flags', 'Method', 'CompressedLength', 'Length', 'Attributes')][string]$Field,
        [Parameter(Mandatory = $true)][long]$Value
    )
    $layout = @{ Flags = @(8, 2); Method = @(10, 2); CompressedLength = @(20, 4); Length = @(24, 4); Attributes = @(38, 4) }
    $bytes = [System.IO.File]::ReadAllBytes($Path)
    $end = Get-TestZipEndRecordOffset -Bytes $bytes
    $at = [int][System.BitConverter]::ToUInt32($bytes, $end + 16)
    $count = [System.BitConverter]::ToUInt16($bytes, $end + 10)
    for ($i = 0; $i -lt $count; $i++) {
        $nameLength = [System.BitConverter]::ToUInt16($bytes, $at + 28)
        $name = [System.Text.Encoding]::UTF8.GetString($bytes, $at + 46, $nameLength)
        if ($name -ceq $EntryName) {
            $offset = $layout[$Field][0]
            $size = $layout[$Field][1]
            $valueBytes = [System.BitConverter]::GetBytes([uint64]$Value)
            [System.Array]::Copy($valueBytes, 0, $bytes, $at + $offset, $size)
            [System.IO.File]::WriteAllBytes($Path, $bytes)
            return
        }
        $at += 46 + $nameLength + [System.BitConverter]::ToUInt16($bytes, $at + 30) + [System.BitConverter]::ToUInt16($bytes, $at + 32)
    }
    throw ('fixture archive has no entry ' + $EntryName)
}

function Set-TestZip64EndRecord {
    # Moves the entry count and the central directory's place into a Zip64 end record (with its
    # locator) and saturates the plain end record, as writers do for archives beyond its limits.
    # Count replaces the number of entries that the Zip64 record declares.
    param(
        [Parameter(Mandatory = $true)][string]$Path,
        [long]$Count = -1
    )
    $bytes = [System.IO.File]::ReadAllBytes($Path)
    $end = Get-TestZipEndRecordOffset -Bytes $bytes
    if ($Count -lt 0) { $Count = [System.BitConverter]::ToUInt16($bytes, $end + 10) }
    $size = [System.BitConverter]::ToUInt32($bytes, $end + 12)
    $offset = [System.BitConverter]::ToUInt32($bytes, $end + 16)
    $out = New-Object System.IO.MemoryStream
    $writer = New-Object System.IO.BinaryWriter($out)
    $writer.Write($bytes, 0, $end)
    $writer.Write([uint32]0x06064B50); $writer.Write([uint64]44); $writer.Write([uint16]45); $writer.Write([uint16]45)
    $writer.Write([uint32]0); $writer.Write([uint32]0); $writer.Write([uint64]$Count); $writer.Write([uint64]$Count)
    $writer.Write([uint64]$size); $writer.Write([uint64]$offset)
    $writer.Write([uint32]0x07064B50); $writer.Write([uint32]0); $writer.Write([uint64]$end); $writer.Write([uint32]1)
    $writer.Write([uint32]0x06054B50); $writer.Write([uint16]0); $writer.Write([uint16]0)
    $writer.Write([uint16]0xFFFF); $writer.Write([uint16]0xFFFF); $writer.Write([uint32]0xFFFFFFFFL); $writer.Write([uint32]0xFFFFFFFFL)
    $writer.Write([uint16]0)
    $writer.Flush()
    [System.IO.File]::WriteAllBytes($Path, $out.ToArray())
}

function Get-TestZipListing {
    # What .NET's own ZIP reader finds in an archive, in the form of Get-TestTreeListing below the
    # root folder: "path/" for a directory entry, "path sha256" for a file.
    param(
        [Parameter(Mandatory = $true)][string]$Path,
        [Parameter(Mandatory = $true)][string]$Root
    )
    Add-Type -AssemblyName System.IO.Compression
    $zip = [System.IO.Compression.ZipFile]::OpenRead($Path)
    $sha = [System.Security.Cryptography.SHA256]::Create()
    $lines = New-Object System.Collections.Generic.List[string]
    $folders = New-Object System.Collections.Generic.HashSet[string]
    try {
        foreach ($entry in $zip.Entries) {
            $relative = $entry.FullName.Substring($Root.Length + 1)
            if ($relative.Length -eq 0) { continue }
            $parts = $relative.TrimEnd('/').Split('/')
            for ($i = 1; $i -lt $parts.Length; $i++) { $null = $folders.Add((($parts[0..($i - 1)]) -join '/') + '/') }
            if ($relative.EndsWith('/')) {
                $null = $folders.Add($relative)
                continue
            }
            $stream = $entry.Open()
            try {
                $hash = [System.BitConverter]::ToString($sha.ComputeHash($stream)).Replace('-', '').ToLowerInvariant()
            } finally {
                $stream.Dispose()
            }
            $lines.Add($relative + ' ' + $hash)
        }
    } finally {
        $zip.Dispose()
        $sha.Dispose()
    }
    foreach ($folder in $folders) { $lines.Add($folder) }
    $array = $lines.ToArray()
    [System.Array]::Sort($array, [System.StringComparer]::Ordinal)
    return , $array
}

function Invoke-TestExtraction {
    # Runs the extraction and returns what it returned (Result), the lines it printed (Lines) and
    # the message it failed with (Error, or $null).
    param(
        [Parameter(Mandatory = $true)][string]$Archive,
        [Parameter(Mandatory = $true)][string]$Destination,
        [Parameter(Mandatory = $true)][long]$UnpackedSize,
        [string]$Root = 'zarn-windows-x64',
        [switch]$Progress
    )
    $lines = New-Object System.Collections.Generic.List[string]
    $result = $null
    $message = $null
    try {
        Expand-VerifiedOfflineArchive -ArchivePath $Archive -Destination $Destination -ExpectedRoot $Root `
            -ExpectedUnpackedSize $UnpackedSize -ReportPostDownloadProgress:$Progress 6>&1 | ForEach-Object {
            if ($_ -is [System.Management.Automation.InformationRecord]) { $lines.Add([string]$_.MessageData) } else { $result = $_ }
        }
    } catch {
        $message = $_.Exception.Message
    }
    return [pscustomobject]@{ Result = $result; Lines = $lines.ToArray(); Error = $message }
}
