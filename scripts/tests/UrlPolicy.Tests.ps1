# The runtime URL policy works on the URL text as given; .NET's Uri class would remove dot
# segments and unescape before any check could see them, so several of these cases would pass
# a check made on a parsed Uri.

BeforeAll {
    . (Join-Path $PSScriptRoot 'EngineProcess.ps1')
    . (Get-TestEnginePath)
    $hostName = $script:ZarnRuntimeHost
    $base = $script:ZarnRuntimeBase
    $release = 'https://' + $hostName + '/runtime/releases/1.0.6/manifest.json'
}

Describe 'Resolve-OfficialRuntimeUri' {
    It 'refuses <Case>' -ForEach @(
        @{ Case = 'an empty URL'; Uri = ''; Resolved = $null; Message = 'Invalid Zarn runtime URL: ' }
        @{ Case = 'a blank URL'; Uri = '   '; Resolved = $null; Message = 'Invalid Zarn runtime URL:    ' }
        @{ Case = 'a port that is no number'; Uri = 'https://HOST:44x/runtime/latest.json'; Resolved = $null; Message = 'Invalid Zarn runtime URL: https://HOST:44x/runtime/latest.json' }
        @{ Case = 'plain http'; Uri = 'http://HOST/runtime/latest.json'; Resolved = 'http://HOST/runtime/latest.json'; Message = 'outside' }
        @{ Case = 'another host'; Uri = 'https://mirror.example/runtime/latest.json'; Resolved = 'https://mirror.example/runtime/latest.json'; Message = 'outside' }
        @{ Case = 'a host with a trailing dot'; Uri = 'https://HOST./runtime/latest.json'; Resolved = 'https://HOST./runtime/latest.json'; Message = 'outside' }
        @{ Case = 'port 8443'; Uri = 'https://HOST:8443/runtime/latest.json'; Resolved = 'https://HOST:8443/runtime/latest.json'; Message = 'outside' }
        @{ Case = 'a path outside /runtime/'; Uri = 'https://HOST/releases/latest.json'; Resolved = 'https://HOST/releases/latest.json'; Message = 'outside' }
        @{ Case = 'a path prefix in other letter case'; Uri = 'https://HOST/Runtime/latest.json'; Resolved = 'https://HOST/Runtime/latest.json'; Message = 'outside' }
        @{ Case = 'a scheme-relative URL to another host'; Uri = '//mirror.example/runtime/latest.json'; Resolved = 'https://mirror.example/runtime/latest.json'; Message = 'outside' }
        @{ Case = 'a root-relative path outside /runtime/'; Uri = '/install.ps1'; Resolved = 'https://HOST/install.ps1'; Message = 'outside' }
        @{ Case = 'user information'; Uri = 'https://user:secret@HOST/runtime/latest.json'; Resolved = 'https://user:secret@HOST/runtime/latest.json'; Message = 'credentials' }
        @{ Case = 'a query'; Uri = 'https://HOST/runtime/latest.json?channel=beta'; Resolved = 'https://HOST/runtime/latest.json?channel=beta'; Message = 'credentials' }
        @{ Case = 'an empty query'; Uri = 'https://HOST/runtime/latest.json?'; Resolved = 'https://HOST/runtime/latest.json?'; Message = 'credentials' }
        @{ Case = 'a fragment'; Uri = 'https://HOST/runtime/latest.json#top'; Resolved = 'https://HOST/runtime/latest.json#top'; Message = 'credentials' }
        @{ Case = 'an encoded slash'; Uri = 'https://HOST/runtime/releases%2F1.0.6/manifest.json'; Resolved = 'https://HOST/runtime/releases%2F1.0.6/manifest.json'; Message = 'malformed' }
        @{ Case = 'encoded dots'; Uri = 'https://HOST/runtime/%2e%2e/secret.json'; Resolved = 'https://HOST/runtime/%2e%2e/secret.json'; Message = 'malformed' }
        @{ Case = 'a doubled separator'; Uri = 'https://HOST/runtime//latest.json'; Resolved = 'https://HOST/runtime//latest.json'; Message = 'malformed' }
        @{ Case = 'a backslash'; Uri = 'https://HOST/runtime/releases\1.0.6/manifest.json'; Resolved = 'https://HOST/runtime/releases\1.0.6/manifest.json'; Message = 'malformed' }
        @{ Case = 'a line feed at the end'; Uri = "https://HOST/runtime/latest.json`n"; Resolved = "https://HOST/runtime/latest.json`n"; Message = 'malformed' }
        @{ Case = 'the bare prefix'; Uri = 'https://HOST/runtime/'; Resolved = 'https://HOST/runtime/'; Message = 'malformed' }
        @{ Case = 'a "." segment'; Uri = 'https://HOST/runtime/./latest.json'; Resolved = 'https://HOST/runtime/./latest.json'; Message = 'dot' }
        @{ Case = 'a ".." segment'; Uri = 'https://HOST/runtime/releases/../latest.json'; Resolved = 'https://HOST/runtime/releases/../latest.json'; Message = 'dot' }
        @{ Case = 'a relative ".." that would climb out'; Uri = '../../etc/passwd'; Resolved = 'https://HOST/runtime/../../etc/passwd'; Message = 'dot' }
        @{ Case = 'a trailing ".." segment'; Uri = 'https://HOST/runtime/releases/..'; Resolved = 'https://HOST/runtime/releases/..'; Message = 'dot' }
    ) {
        $prefixes = @{
            outside     = 'Refusing runtime URL outside ' + $base + ': '
            credentials = 'Refusing runtime URL with credentials, query, or fragment: '
            malformed   = 'Refusing malformed Zarn runtime path: '
            dot         = 'Refusing dot segment in Zarn runtime URL: '
        }
        $text = $Uri.Replace('HOST', $hostName)
        $expected = $Message.Replace('HOST', $hostName)
        if ($null -ne $Resolved) { $expected = $prefixes[$Message] + $Resolved.Replace('HOST', $hostName) }
        # Compared exactly: Should -Throw would read "?" and "[" in the message as wildcards.
        $caught = $null
        try { $null = Resolve-OfficialRuntimeUri -Uri $text } catch { $caught = $_ }
        $caught.Exception.Message | Should -BeExactly $expected
    }

    It 'resolves <Case>' -ForEach @(
        @{ Case = 'the default manifest URL'; Uri = 'https://HOST/runtime/latest.json'; Base = $null; Expected = 'https://HOST/runtime/latest.json' }
        @{ Case = 'a relative release path against the default'; Uri = 'releases/1.0.6/manifest.json'; Base = $null; Expected = 'https://HOST/runtime/releases/1.0.6/manifest.json' }
        @{ Case = 'a bundle name against its manifest'; Uri = 'zarn-windows-x64-1.0.6.zip'; Base = 'RELEASE'; Expected = 'https://HOST/runtime/releases/1.0.6/zarn-windows-x64-1.0.6.zip' }
        @{ Case = 'a root-relative path'; Uri = '/runtime/releases/1.0.7/manifest.json'; Base = 'RELEASE'; Expected = 'https://HOST/runtime/releases/1.0.7/manifest.json' }
        @{ Case = 'a scheme-relative URL'; Uri = '//HOST/runtime/latest.json'; Base = $null; Expected = 'https://HOST/runtime/latest.json' }
        @{ Case = 'scheme and host in capitals, with the explicit port 443'; Uri = 'HTTPS://CAPS:443/runtime/latest.json'; Base = $null; Expected = 'https://HOST/runtime/latest.json' }
        @{ Case = 'a name with dots, plus and dash characters'; Uri = 'https://HOST/runtime/releases/1.0.6-rc.1/zarn-x64...zip'; Base = $null; Expected = 'https://HOST/runtime/releases/1.0.6-rc.1/zarn-x64...zip' }
    ) {
        $arguments = @{ Uri = $Uri.Replace('HOST', $hostName).Replace('CAPS', $hostName.ToUpperInvariant()) }
        if ($Base -eq 'RELEASE') { $arguments.BaseUri = $release }
        Resolve-OfficialRuntimeUri @arguments | Should -BeExactly $Expected.Replace('HOST', $hostName)
    }
}
