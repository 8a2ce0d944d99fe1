# Verified archive extraction: the bundle path rules, every refusal of the planning and writing
# passes with its exact message, the progress lines, and Zip64 bundles. Archives are written in
# the test with .NET's ZipArchive (ZipFixtures.ps1), with single header fields patched where a
# case needs the headers to lie; the Zip64 bundle comes from tools/make_bundle.py.

BeforeDiscovery {
    # The tables below are built during discovery, before BeforeAll runs.
    $root = 'zarn-windows-x64'
}

BeforeAll {
    $engine = $env:ZARN_INSTALL_SCRIPT
    if (-not $engine) { $engine = Join-Path (Split-Path -Parent (Split-Path -Parent $PSScriptRoot)) 'build/install.ps1' }
    . $engine
    . (Join-Path $PSScriptRoot 'OfflineInstallFixtures.ps1')
    . (Join-Path $PSScriptRoot 'ZipFixtures.ps1')

    $root = 'zarn-windows-x64'
    $separator = [string][System.IO.Path]::DirectorySeparatorChar

    function Get-TestErrorMessage {
        param([Parameter(Mandatory = $true)][scriptblock]$Action)
        try {
            $null = & $Action
        } catch {
            return $_.Exception.Message
        }
        return $null
    }
}

Describe 'ConvertTo-SafeOfflineRelativePath' {
    It 'joins <Value> with the platform separator' -ForEach @(
        @{ Value = 'python/Lib/os.py'; Segments = @('python', 'Lib', 'os.py') }
        @{ Value = '.hidden/a b/CONSOLE.txt'; Segments = @('.hidden', 'a b', 'CONSOLE.txt') }
        @{ Value = 'COM0/LPT10/auxiliary/nul_'; Segments = @('COM0', 'LPT10', 'auxiliary', 'nul_') }
    ) {
        ConvertTo-SafeOfflineRelativePath -Value $Value | Should -BeExactly ($Segments -join $separator)
    }

    It 'refuses <Case>' -ForEach @(
        @{ Case = 'an empty path'; Value = ''; Message = 'Invalid bundle path' }
        @{ Case = 'a blank path'; Value = " `t "; Message = 'Invalid bundle path' }
        @{ Case = 'a path of 1,025 characters'; Value = ('a/' * 512) + 'b'; Message = 'Invalid bundle path' }
        @{ Case = 'a backslash'; Value = 'a\b'; Message = 'Invalid bundle path' }
        @{ Case = 'a NUL character'; Value = "a`0b"; Message = 'Invalid bundle path' }
        @{ Case = 'a leading slash'; Value = '/a'; Message = 'Invalid bundle path' }
        @{ Case = 'an empty segment'; Value = 'a//b'; Message = 'Invalid bundle path segment: ' }
        @{ Case = 'a trailing slash'; Value = 'a/'; Message = 'Invalid bundle path segment: ' }
        @{ Case = 'a blank segment'; Value = 'a/  /b'; Message = 'Invalid bundle path segment:   ' }
        @{ Case = 'a dot segment'; Value = 'a/./b'; Message = 'Invalid bundle path segment: .' }
        @{ Case = 'a dot-dot segment'; Value = 'a/../b'; Message = 'Invalid bundle path segment: ..' }
        @{ Case = 'a segment of 256 characters'; Value = 'a/' + ('s' * 256); Message = 'Invalid bundle path segment: ' + ('s' * 256) }
        @{ Case = 'a stream colon'; Value = 'a/b:c'; Message = 'Invalid bundle path segment: b:c' }
        @{ Case = 'a wildcard'; Value = 'a*'; Message = 'Invalid bundle path segment: a*' }
        @{ Case = 'a control character'; Value = "a/b`tc"; Message = "Invalid bundle path segment: b`tc" }
        @{ Case = 'a trailing dot'; Value = 'a/b.'; Message = 'Invalid bundle path segment: b.' }
        @{ Case = 'a trailing space'; Value = 'a/b '; Message = 'Invalid bundle path segment: b ' }
        @{ Case = 'a device name'; Value = 'a/con'; Message = 'Reserved Windows name in bundle path: con' }
        @{ Case = 'a device name with extensions'; Value = 'Lpt9.tar.gz'; Message = 'Reserved Windows name in bundle path: Lpt9.tar.gz' }
        @{ Case = 'a device name that also ends with a dot as a bad segment'; Value = 'COM1.'; Message = 'Invalid bundle path segment: COM1.' }
        @{ Case = 'the leftmost bad segment first'; Value = 'aux/..'; Message = 'Reserved Windows name in bundle path: aux' }
    ) {
        Get-TestErrorMessage { ConvertTo-SafeOfflineRelativePath -Value $Value } | Should -BeExactly $Message
    }

    It 'names the field it was given in the refusal' {
        Get-TestErrorMessage { ConvertTo-SafeOfflineRelativePath -Value 'x/..' -Field 'ZIP entry' } |
            Should -BeExactly 'Invalid ZIP entry segment: ..'
    }
}

Describe 'Expand-VerifiedOfflineArchive on a sound archive' {
    BeforeAll {
        $deep = (@('d' * 60) * 5) -join '/'
        $archive = New-TestZipArchive -Path (Join-Path $TestDrive 'sound.zip') -Entries @(
            @{ Name = "$root/" }
            @{ Name = "$root/a.txt"; Bytes = [byte[]](@(65) * 600) }
            @{ Name = "$root/empty-dir/" }
            @{ Name = "$root/dir/b.bin"; Bytes = [byte[]](0..199 + 0..199); Stored = $true }
            @{ Name = "$root/zero.txt" }
        )
        $deepArchive = New-TestZipArchive -Path (Join-Path $TestDrive 'deep.zip') -Entries @(
            @{ Name = "$root/$deep/leaf.txt"; Text = 'deep' }
        )
    }

    It 'writes every entry below the expected root and returns that folder' {
        $destination = Join-Path $TestDrive 'sound-out/bundle'
        $run = Invoke-TestExtraction -Archive $archive -Destination $destination -UnpackedSize 1000
        $run.Error | Should -BeNullOrEmpty
        $run.Result | Should -BeExactly (Join-Path $destination $root)
        (Get-TestTreeListing -Root $run.Result) -join "`n" | Should -BeExactly ((Get-TestZipListing -Path $archive -Root $root) -join "`n")
        (Get-Item -LiteralPath (Join-Path $run.Result 'zero.txt')).Length | Should -Be 0
        Test-Path -LiteralPath (Join-Path $run.Result 'empty-dir') -PathType Container | Should -BeTrue
    }

    It 'prints the planning and writing percentages, each only when it rises' {
        $run = Invoke-TestExtraction -Archive $archive -Destination (Join-Path $TestDrive 'lines-out/bundle') -UnpackedSize 1000 -Progress
        $run.Lines | Should -Be @(
            'POST_DOWNLOAD_PROGRESS 17% archive-preflight'
            'POST_DOWNLOAD_PROGRESS 19% archive-preflight'
            'POST_DOWNLOAD_PROGRESS 21% archive-preflight'
            'POST_DOWNLOAD_PROGRESS 23% archive-preflight'
            'POST_DOWNLOAD_PROGRESS 25% archive-preflight-complete'
            'POST_DOWNLOAD_PROGRESS 61% archive-extract'
            'POST_DOWNLOAD_PROGRESS 85% archive-extract'
            'POST_DOWNLOAD_PROGRESS 85% archive-extract-complete'
        )
    }

    It 'prints nothing without the progress switch' {
        $run = Invoke-TestExtraction -Archive $archive -Destination (Join-Path $TestDrive 'quiet-out/bundle') -UnpackedSize 1000
        $run.Lines | Should -BeNullOrEmpty
    }

    It 'extracts an archive without the root entry, its last planning line reading 25%' {
        $noRoot = New-TestZipArchive -Path (Join-Path $TestDrive 'no-root.zip') -Entries @(
            @{ Name = "$root/x/"; }
            @{ Name = "$root/x/y.txt"; Text = 'y' }
        )
        $run = Invoke-TestExtraction -Archive $noRoot -Destination (Join-Path $TestDrive 'no-root-out/bundle') -UnpackedSize 1 -Progress
        $run.Error | Should -BeNullOrEmpty
        $run.Lines[0..2] | Should -Be @(
            'POST_DOWNLOAD_PROGRESS 20% archive-preflight'
            'POST_DOWNLOAD_PROGRESS 25% archive-preflight'
            'POST_DOWNLOAD_PROGRESS 25% archive-preflight-complete'
        )
    }

    It 'creates a file whose path is longer than 260 characters' {
        $run = Invoke-TestExtraction -Archive $deepArchive -Destination (Join-Path $TestDrive 'deep-out/bundle') -UnpackedSize 4
        $run.Error | Should -BeNullOrEmpty
        $leaf = Join-Path (Join-Path $run.Result ($deep.Replace('/', $separator))) 'leaf.txt'
        $leaf.Length | Should -BeGreaterThan 260
        [System.IO.File]::ReadAllText($leaf) | Should -BeExactly 'deep'
    }

    It 'finds the central directory through a Zip64 end record' {
        $zip64End = New-TestZipArchive -Path (Join-Path $TestDrive 'zip64-end.zip') -Entries @(@{ Name = "$root/x.txt"; Text = 'xyz' })
        Set-TestZip64EndRecord -Path $zip64End
        $run = Invoke-TestExtraction -Archive $zip64End -Destination (Join-Path $TestDrive 'zip64-end-out/bundle') -UnpackedSize 3
        $run.Error | Should -BeNullOrEmpty
        [System.IO.File]::ReadAllText((Join-Path $run.Result 'x.txt')) | Should -BeExactly 'xyz'
    }

    It 'extracts a bundle with Zip64 records for every entry byte for byte' {
        $release = New-TestRuntimeRelease -Out (Join-Path $TestDrive 'zip64') -Arguments @('--zip64')
        $manifest = Get-Content -Raw -LiteralPath (Join-Path $release 'manifest.json') | ConvertFrom-Json
        $bundle = (Get-ChildItem -LiteralPath $release -Filter 'zarn-windows-x64-*.zip').FullName
        $run = Invoke-TestExtraction -Archive $bundle -Destination (Join-Path $TestDrive 'zip64-out/bundle') `
            -UnpackedSize $manifest.downloads.windows_offline_bundle.unpacked_size
        $run.Error | Should -BeNullOrEmpty
        (Get-TestTreeListing -Root $run.Result) -join "`n" | Should -BeExactly ((Get-TestZipListing -Path $bundle -Root $root) -join "`n")
    }
}

Describe 'Expand-VerifiedOfflineArchive refusals' {
    BeforeAll {
        function New-RefusalArchive {
            # One archive per case, in a folder of its own: the entries, then the header patches.
            param([string]$Case, [object[]]$Entries, [object[]]$Patches)
            $path = New-TestZipArchive -Path (Join-Path (Join-Path $TestDrive 'archives') ($Case + '.zip')) -Entries $Entries
            foreach ($patch in $Patches) {
                Set-TestZipCentralField -Path $path -EntryName $patch[0] -Field $patch[1] -Value $patch[2]
            }
            return $path
        }
    }

    BeforeEach {
        # The destination's parent holds nothing of its own, so that anything left behind shows.
        $parent = Join-Path $TestDrive ('out-' + [guid]::NewGuid().ToString('N'))
        $null = New-Item -ItemType Directory -Path $parent
        $destination = Join-Path $parent 'bundle'
    }

    It 'refuses <Case> while planning, leaving nothing behind' -ForEach @(
        @{ Case = 'a dot-dot segment'; Entries = @(@{ Name = "$root/../x"; Text = 'x' }); Size = 1
            Message = 'Invalid ZIP entry segment: ..' }
        @{ Case = 'a backslash in a name'; Entries = @(@{ Name = "$root\x"; Text = 'x' }); Size = 1
            Message = 'Unsafe path in verified archive' }
        @{ Case = 'a drive letter'; Entries = @(@{ Name = 'C:/x'; Text = 'x' }); Size = 1
            Message = 'Unsafe path in verified archive' }
        @{ Case = 'a leading slash'; Entries = @(@{ Name = "/$root/x"; Text = 'x' }); Size = 1
            Message = 'Unsafe path in verified archive' }
        @{ Case = 'a NUL character in a name'; Entries = @(@{ Name = "$root/a`0b"; Text = 'x' }); Size = 1
            Message = 'Unsafe path in verified archive' }
        @{ Case = 'a root entry with data'; Entries = @(@{ Name = "$root/"; Text = 'x' }); Size = 0
            Message = 'Bundle root entry is not a directory' }
        @{ Case = 'an entry outside the root'; Entries = @(@{ Name = 'other/x'; Text = 'x' }); Size = 1
            Message = "Verified archive contains an entry outside $root" }
        @{ Case = 'a root spelled in another case'; Entries = @(@{ Name = 'Zarn-Windows-X64/x'; Text = 'x' }); Size = 1
            Message = "Verified archive contains an entry outside $root" }
        @{ Case = 'a reserved device name with an extension'; Entries = @(@{ Name = "$root/aux.log"; Text = 'x' }); Size = 1
            Message = 'Reserved Windows name in ZIP entry: aux.log' }
        @{ Case = 'names that differ only in case'; Size = 2
            Entries = @(@{ Name = "$root/Readme.txt"; Text = 'a' }, @{ Name = "$root/README.TXT"; Text = 'b' })
            Message = 'Duplicate or case-colliding path in verified archive: README.TXT' }
        @{ Case = 'a directory entry and a file entry of one name'; Size = 1
            Entries = @(@{ Name = "$root/a/" }, @{ Name = "$root/a"; Text = 'x' })
            Message = 'Duplicate or case-colliding path in verified archive: a' }
        @{ Case = 'a symbolic link'; Entries = @(@{ Name = "$root/link"; Text = '/etc/passwd'; Attributes = 0xA1FF -shl 16 }); Size = 11
            Message = 'Special file entry is forbidden in verified archive: link' }
        @{ Case = 'a socket'; Entries = @(@{ Name = "$root/socket"; Attributes = 0xC1ED -shl 16 }); Size = 0
            Message = 'Special file entry is forbidden in verified archive: socket' }
        @{ Case = 'a Windows reparse point'; Entries = @(@{ Name = "$root/junction/"; Attributes = 0x410 }); Size = 0
            Message = 'Special file entry is forbidden in verified archive: junction' }
        @{ Case = 'a directory entry with data'; Entries = @(@{ Name = "$root/d/"; Text = 'x' }); Size = 0
            Message = 'Invalid directory entry in verified archive: d' }
        @{ Case = 'a directory entry typed as a regular file'; Entries = @(@{ Name = "$root/d/"; Attributes = 0x81A4 -shl 16 }); Size = 0
            Message = 'Invalid directory entry in verified archive: d' }
        @{ Case = 'a file entry typed as a directory'; Entries = @(@{ Name = "$root/f"; Text = 'x'; Attributes = 0x41ED -shl 16 }); Size = 1
            Message = 'Invalid file entry in verified archive: f' }
        @{ Case = 'declared lengths one byte more than unpacked_size'; Size = 2
            Entries = @(@{ Name = "$root/a"; Text = 'ab' }, @{ Name = "$root/b"; Text = 'c' })
            Message = 'Verified archive exceeds declared unpacked_size' }
        @{ Case = 'declared lengths one byte less than unpacked_size'; Size = 4
            Entries = @(@{ Name = "$root/a"; Text = 'ab' }, @{ Name = "$root/b"; Text = 'c' })
            Message = 'Verified archive unpacked_size does not match its entries' }
        @{ Case = 'an archive without entries'; Entries = @(); Size = 0
            Message = 'Verified archive entry count is invalid' }
        @{ Case = 'a file below a file'; Size = 2
            Entries = @(@{ Name = "$root/a"; Text = 'x' }, @{ Name = "$root/b/" }, @{ Name = "$root/a/b"; Text = 'y' })
            Message = 'File/directory path collision in verified archive' }
        @{ Case = 'an encrypted entry'; Entries = @(@{ Name = "$root/secret"; Text = 'x' }); Size = 1
            Patches = @(, @("$root/secret", 'Flags', 1))
            Message = 'Encrypted entry in verified archive: secret' }
        @{ Case = 'a compression method nobody reads here'; Entries = @(@{ Name = "$root/x.bz2"; Text = 'x' }); Size = 1
            Patches = @(, @("$root/x.bz2", 'Method', 12))
            Message = 'Unsupported compression method 12 in verified archive entry: x.bz2' }
    ) {
        $path = New-RefusalArchive -Case $Case -Entries $Entries -Patches $Patches
        $run = Invoke-TestExtraction -Archive $path -Destination $destination -UnpackedSize $Size -Progress
        $run.Error | Should -BeExactly $Message
        @(Get-ChildItem -LiteralPath $parent -Force) | Should -BeNullOrEmpty
        $run.Lines | Should -Not -Contain 'POST_DOWNLOAD_PROGRESS 25% archive-preflight-complete'
    }

    It 'refuses <Case> while writing, leaving nothing behind' -ForEach @(
        @{ Case = 'a deflated entry that inflates beyond its declared length, after files already written'; Size = 12
            Entries = @(@{ Name = "$root/ok/a"; Text = 'ok' }, @{ Name = "$root/bomb"; Bytes = (New-Object byte[] 1MB) })
            Patches = @(, @("$root/bomb", 'Length', 10))
            Message = 'Offline bundle entry expanded beyond its declared size' }
        @{ Case = 'a stored entry longer than its declared length'; Size = 3
            Entries = @(@{ Name = "$root/long"; Text = 'abcd'; Stored = $true })
            Patches = @(, @("$root/long", 'Length', 3))
            Message = 'Offline bundle entry expanded beyond its declared size' }
        @{ Case = 'an entry shorter than its declared length'; Size = 5
            Entries = @(@{ Name = "$root/short"; Text = 'abcd' })
            Patches = @(, @("$root/short", 'Length', 5))
            Message = 'Offline bundle entry size mismatch' }
    ) {
        $path = New-RefusalArchive -Case $Case -Entries $Entries -Patches $Patches
        $run = Invoke-TestExtraction -Archive $path -Destination $destination -UnpackedSize $Size -Progress
        $run.Error | Should -BeExactly $Message
        @(Get-ChildItem -LiteralPath $parent -Force) | Should -BeNullOrEmpty
        $run.Lines | Should -Contain 'POST_DOWNLOAD_PROGRESS 25% archive-preflight-complete'
        $run.Lines | Should -Not -Contain 'POST_DOWNLOAD_PROGRESS 85% archive-extract-complete'
    }

    It 'refuses a Zip64 end record that declares 200,001 entries before reading any of them' {
        $path = New-RefusalArchive -Case 'too-many' -Entries @(@{ Name = "$root/x"; Text = 'x' })
        Set-TestZip64EndRecord -Path $path -Count 200001
        $run = Invoke-TestExtraction -Archive $path -Destination $destination -UnpackedSize 1
        $run.Error | Should -BeExactly 'Verified archive entry count is invalid'
        @(Get-ChildItem -LiteralPath $parent -Force) | Should -BeNullOrEmpty
    }

    It 'refuses a file that is not a ZIP archive' {
        $path = Join-Path $TestDrive 'not-a-zip.zip'
        [System.IO.File]::WriteAllBytes($path, [byte[]](1..100))
        $run = Invoke-TestExtraction -Archive $path -Destination $destination -UnpackedSize 0
        $run.Error | Should -BeExactly 'Verified archive is not a valid ZIP file: end of central directory not found'
        @(Get-ChildItem -LiteralPath $parent -Force) | Should -BeNullOrEmpty
    }

    It 'refuses an archive root other than the bundle root before touching the destination' {
        $path = New-RefusalArchive -Case 'other-root' -Entries @(@{ Name = 'other-root/x'; Text = 'x' })
        $run = Invoke-TestExtraction -Archive $path -Destination $destination -UnpackedSize 1 -Root 'other-root'
        $run.Error | Should -BeExactly 'Unexpected verified archive root'
        @(Get-ChildItem -LiteralPath $parent -Force) | Should -BeNullOrEmpty
    }

    It 'refuses a destination that already exists and leaves it as it was' {
        $null = New-Item -ItemType Directory -Path $destination
        [System.IO.File]::WriteAllText((Join-Path $destination 'keep.txt'), 'mine')
        $before = Get-TestTreeListing -Root $parent
        $path = New-RefusalArchive -Case 'existing-destination' -Entries @(@{ Name = "$root/x"; Text = 'x' })
        $run = Invoke-TestExtraction -Archive $path -Destination $destination -UnpackedSize 1
        $run.Error | Should -BeExactly 'Offline bundle staging destination already exists'
        (Get-TestTreeListing -Root $parent) -join "`n" | Should -BeExactly ($before -join "`n")
    }
}
