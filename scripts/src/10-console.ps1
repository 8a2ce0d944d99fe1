
# ---------------------------------------------------------------------------
# Console output.
#
# Human lines go to the PowerShell host, which is the process's standard output when the caller
# captures it (colours are then lost). Machine lines (manifest, frames, the protocol version)
# are pipeline output instead, one compact JSON line each, so that a test can capture them and
# no colour or prefix ever reaches them.
# ---------------------------------------------------------------------------

function Write-Info {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Message)
    Write-Host ('-> ' + $Message) -ForegroundColor Cyan
}

function Write-Success {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Message)
    Write-Host ('[OK] ' + $Message) -ForegroundColor Green
}

function Write-Warn {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Message)
    Write-Host ('[!] ' + $Message) -ForegroundColor Yellow
}

function Write-Err {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Message)
    Write-Host ('[X] ' + $Message) -ForegroundColor Red
}

function ConvertTo-CompactJson {
    # One JSON object without line breaks. Ordered dictionaries keep their key order.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][AllowNull()][object]$InputObject)
    return (ConvertTo-Json -InputObject $InputObject -Compress -Depth 10)
}

function Write-InstallBanner {
    [CmdletBinding()]
    param()
    $rule = '+---------------------------------------------------------+'
    foreach ($line in @('', $rule, '|             * Zarn Agent Installer                    |', $rule,
            '|  Zarn - AI for office, assistant, and expert work.      |', $rule, '')) {
        Write-Host $line -ForegroundColor Magenta
    }
}

function Write-CompletionSummary {
    [CmdletBinding()]
    param()
    $rule = '+---------------------------------------------------------+'
    $dashes = '---------------------------------------------------------'
    foreach ($line in @('', $rule, '|              [OK] Installation Complete!                |', $rule, '')) {
        Write-Host $line -ForegroundColor Green
    }
    Write-Host '* Your files:' -ForegroundColor Cyan
    Write-Host ''
    $sep = [string][System.IO.Path]::DirectorySeparatorChar
    $files = @(
        @('   Config:    ', (Join-Path $ZarnHome 'config.yaml')),
        @('   API Keys:  ', (Join-Path $ZarnHome '.env')),
        @('   Data:      ', ((Join-Path $ZarnHome 'cron') + $sep + ', sessions' + $sep + ', logs' + $sep)),
        @('   Code:      ', ((Join-Path $ZarnHome 'zarn-agent') + $sep))
    )
    foreach ($pair in $files) {
        Write-Host $pair[0] -ForegroundColor Yellow -NoNewline
        Write-Host $pair[1]
    }
    Write-Host ''
    foreach ($line in @($dashes, '', '* Commands:', '')) {
        Write-Host $line -ForegroundColor Cyan
    }
    $commands = @(
        @('   zarn              ', 'Start chatting'),
        @('   zarn setup        ', 'Configure API keys & settings'),
        @('   zarn config       ', 'View/edit configuration'),
        @('   zarn config edit  ', 'Open config in editor'),
        @('   zarn gateway      ', 'Start messaging gateway (Telegram, Discord, etc.)'),
        @('   zarn update       ', 'Update to latest version')
    )
    foreach ($pair in $commands) {
        Write-Host $pair[0] -ForegroundColor Green -NoNewline
        Write-Host $pair[1]
    }
    Write-Host ''
    Write-Host $dashes -ForegroundColor Cyan
    Write-Host ''
    Write-Host '[*] Restart your terminal for PATH changes to take effect' -ForegroundColor Yellow
    Write-Host ''
}

function Write-InstallFailure {
    # How a failure of the full install (and of the ensure, post-install and rollback modes
    # without -Json) is shown to a person.
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Message)
    Write-Host ''
    Write-Err ('Installation failed: ' + $Message)
    Write-Host ''
    Write-Info 'If the error is unclear, try downloading and running the script directly:'
    Write-Host ("  Invoke-WebRequest -Uri '" + $script:ZarnRuntimeBase + "install.ps1' -OutFile install.ps1") -ForegroundColor Yellow
    Write-Host '  .\install.ps1' -ForegroundColor Yellow
    Write-Host ''
}
