
# ---------------------------------------------------------------------------
# The runtime URL policy.
#
# The script downloads from nowhere but https://<official runtime host>/runtime/. The checks
# work on the URL text as given: .NET's Uri class removes dot segments and unescapes while it
# parses, so "runtime/../x" or "%2e%2e" would reach the checks already rewritten. References
# are therefore resolved by the standard algorithm (RFC 3986 section 5.2) but without removing
# dot segments, and the result is refused if it holds any.
# ---------------------------------------------------------------------------

function Split-ZarnUriText {
    # The five parts of a URI reference (RFC 3986 appendix B). A part that is absent is $null,
    # which differs from a part that is present but empty ("https://h/p?" has an empty query).
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Text)
    $match = [regex]::Match($Text, '^(?:([^:/?#]+):)?(?://([^/?#]*))?([^?#]*)(?:\?([^#]*))?(?:#(.*))?\z', 'Singleline')
    $part = {
        param($index)
        if ($match.Groups[$index].Success) { return $match.Groups[$index].Value }
        return $null
    }
    return [pscustomobject]@{
        Scheme    = (& $part 1)
        Authority = (& $part 2)
        Path      = $match.Groups[3].Value
        Query     = (& $part 4)
        Fragment  = (& $part 5)
    }
}

function Join-ZarnUriText {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][object]$Parts)
    $text = ''
    if ($null -ne $Parts.Scheme) { $text += $Parts.Scheme + ':' }
    if ($null -ne $Parts.Authority) { $text += '//' + $Parts.Authority }
    $text += $Parts.Path
    if ($null -ne $Parts.Query) { $text += '?' + $Parts.Query }
    if ($null -ne $Parts.Fragment) { $text += '#' + $Parts.Fragment }
    return $text
}

function Resolve-ZarnUriReference {
    # Resolves a reference against an absolute base URL as RFC 3986 section 5.2.2 does, except
    # that dot segments are kept for the policy to see. $null when the base is not absolute.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][string]$Reference,
        [Parameter(Mandatory = $true)][AllowEmptyString()][string]$BaseUri
    )
    $base = Split-ZarnUriText -Text $BaseUri
    if ($null -eq $base.Scheme) { return $null }
    $ref = Split-ZarnUriText -Text $Reference
    $target = [pscustomobject]@{ Scheme = $base.Scheme; Authority = $base.Authority; Path = $base.Path; Query = $base.Query; Fragment = $ref.Fragment }
    if ($null -ne $ref.Scheme) {
        $target.Scheme = $ref.Scheme
        $target.Authority = $ref.Authority
        $target.Path = $ref.Path
        $target.Query = $ref.Query
    } elseif ($null -ne $ref.Authority) {
        $target.Authority = $ref.Authority
        $target.Path = $ref.Path
        $target.Query = $ref.Query
    } elseif ($ref.Path -eq '') {
        if ($null -ne $ref.Query) { $target.Query = $ref.Query }
    } else {
        $target.Query = $ref.Query
        if ($ref.Path.StartsWith('/')) {
            $target.Path = $ref.Path
        } elseif ($null -ne $base.Authority -and $base.Path -eq '') {
            $target.Path = '/' + $ref.Path
        } else {
            $target.Path = $base.Path.Substring(0, $base.Path.LastIndexOf('/') + 1) + $ref.Path
        }
    }
    return (Join-ZarnUriText -Parts $target)
}

function Resolve-OfficialRuntimeUri {
    # Resolves Uri (absolute, or relative to BaseUri) and returns the absolute URL text when it
    # lies in the official runtime URL space; refuses it otherwise.
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true)][AllowEmptyString()][AllowNull()][string]$Uri,
        [string]$BaseUri = $script:ZarnDefaultManifestUrl
    )
    # An empty reference would resolve to the base itself.
    $resolved = $null
    if (-not [string]::IsNullOrWhiteSpace($Uri)) {
        $resolved = Resolve-ZarnUriReference -Reference $Uri -BaseUri $BaseUri
    }
    if ($null -eq $resolved) { throw ('Invalid Zarn runtime URL: ' + $Uri) }
    $parts = Split-ZarnUriText -Text $resolved
    $authority = [regex]::Match([string]$parts.Authority, '^(?:(.*)@)?([^@:]*)(?::([^@:]*))?\z', 'Singleline')
    if (-not $authority.Success) { throw ('Invalid Zarn runtime URL: ' + $Uri) }
    $hostName = $authority.Groups[2].Value
    $port = 443
    if ($authority.Groups[3].Success -and $authority.Groups[3].Value -ne '') {
        if ($authority.Groups[3].Value -notmatch '^[0-9]+\z') { throw ('Invalid Zarn runtime URL: ' + $Uri) }
        $port = -1
        $digits = $authority.Groups[3].Value.TrimStart('0')
        if ($digits.Length -le 5) { $port = [int]('0' + $digits) }
    }

    if ($null -eq $parts.Authority -or -not [string]::Equals($parts.Scheme, 'https', [System.StringComparison]::OrdinalIgnoreCase) -or
        -not [string]::Equals($hostName, $script:ZarnRuntimeHost, [System.StringComparison]::OrdinalIgnoreCase) -or
        $port -ne 443 -or -not $parts.Path.StartsWith('/runtime/', [System.StringComparison]::Ordinal)) {
        throw ('Refusing runtime URL outside ' + $script:ZarnRuntimeBase + ': ' + $resolved)
    }
    if ($authority.Groups[1].Success -or $null -ne $parts.Query -or $null -ne $parts.Fragment) {
        throw ('Refusing runtime URL with credentials, query, or fragment: ' + $resolved)
    }
    # Encoded characters, dot segments and doubled separators have no use in release file names
    # and are read differently by proxies and origins.
    if ($parts.Path -cnotmatch '^/runtime/[A-Za-z0-9._/-]+\z' -or $parts.Path.Contains('//')) {
        throw ('Refusing malformed Zarn runtime path: ' + $resolved)
    }
    foreach ($segment in $parts.Path.Split('/')) {
        if ($segment -eq '.' -or $segment -eq '..') {
            throw ('Refusing dot segment in Zarn runtime URL: ' + $resolved)
        }
    }
    # The canonical form: what the HTTP layer reports as the request URL for this text.
    return ('https://' + $hostName.ToLowerInvariant() + $parts.Path)
}
