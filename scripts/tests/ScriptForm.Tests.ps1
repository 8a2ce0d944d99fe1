# The form of the joined script as the host carries it. Windows PowerShell 5.1 reads a file
# without a byte-order mark in the ANSI code page and knows none of PowerShell 7's newer syntax;
# these checks catch what would only fail there, on a machine this suite never runs on.

BeforeAll {
    . (Join-Path $PSScriptRoot 'EngineProcess.ps1')
    $path = Get-TestEnginePath
    $bytes = [System.IO.File]::ReadAllBytes($path)
    $tokens = $null
    $parseErrors = $null
    $ast = [System.Management.Automation.Language.Parser]::ParseFile($path, [ref]$tokens, [ref]$parseErrors)
    $text = [System.IO.File]::ReadAllText($path)
}

Describe 'The joined install script' {
    It 'parses without errors' {
        @($parseErrors | ForEach-Object { $_.Message + ' (line ' + $_.Extent.StartLineNumber + ')' }) | Should -BeNullOrEmpty
    }

    It 'starts without a byte-order mark' {
        ($bytes.Length -ge 3 -and $bytes[0] -eq 0xEF -and $bytes[1] -eq 0xBB -and $bytes[2] -eq 0xBF) | Should -BeFalse
    }

    It 'holds only ASCII outside comments' {
        $inComment = New-Object bool[] ($text.Length + 1)
        foreach ($token in $tokens) {
            if ($token.Kind -eq [System.Management.Automation.Language.TokenKind]::Comment) {
                for ($i = $token.Extent.StartOffset; $i -lt $token.Extent.EndOffset; $i++) { $inComment[$i] = $true }
            }
        }
        $offending = foreach ($match in [regex]::Matches($text, '[^\x00-\x7F]')) {
            if (-not $inComment[$match.Index]) {
                'line ' + ($text.Substring(0, $match.Index).Split("`n").Count) + ': U+' + ([int]$match.Value[0]).ToString('X4')
            }
        }
        @($offending) | Should -BeNullOrEmpty
    }

    It 'uses no operator that Windows PowerShell 5.1 lacks' {
        $newer = @('QuestionQuestion', 'QuestionQuestionEquals', 'QuestionDot', 'QuestionLBracket', 'AndAnd', 'OrOr', 'QuestionMark')
        $found = foreach ($token in $tokens) {
            if ($newer -contains [string]$token.Kind) { [string]$token.Kind + ' at line ' + $token.Extent.StartLineNumber }
        }
        @($found) | Should -BeNullOrEmpty
    }

    It 'uses no parameter or variable that Windows PowerShell 5.1 lacks' {
        $found = New-Object System.Collections.Generic.List[string]
        $commands = $ast.FindAll({ param($node) $node -is [System.Management.Automation.Language.CommandAst] }, $true)
        $newer = @('Parallel', 'AsHashtable', 'AsByteStream', 'AdditionalChildPath', 'EnumsAsStrings')
        foreach ($command in $commands) {
            $name = $command.GetCommandName()
            $positional = 0
            foreach ($element in $command.CommandElements) {
                if ($element -is [System.Management.Automation.Language.CommandParameterAst]) {
                    if ($newer -contains $element.ParameterName -or ($name -eq 'ConvertFrom-Json' -and $element.ParameterName -eq 'Depth')) {
                        $found.Add($name + ' -' + $element.ParameterName + ' at line ' + $command.Extent.StartLineNumber)
                    }
                } else {
                    $positional++
                }
            }
            # The first element is the command name itself.
            if ($name -eq 'Join-Path' -and $positional - 1 -gt 2) { $found.Add('Join-Path with more than two paths at line ' + $command.Extent.StartLineNumber) }
        }
        $variables = $ast.FindAll({ param($node) $node -is [System.Management.Automation.Language.VariableExpressionAst] }, $true)
        foreach ($variable in $variables) {
            if ($variable.VariablePath.UserPath -in @('IsWindows', 'IsLinux', 'IsMacOS', 'IsCoreCLR')) { $found.Add('$' + $variable.VariablePath.UserPath + ' at line ' + $variable.Extent.StartLineNumber) }
        }
        @($found) | Should -BeNullOrEmpty
    }

    It 'defines every function once, so that no part silently replaces another' {
        $names = $ast.FindAll({ param($node) $node -is [System.Management.Automation.Language.FunctionDefinitionAst] }, $false) | ForEach-Object { $_.Name }
        @($names | Group-Object | Where-Object { $_.Count -gt 1 } | ForEach-Object { $_.Name }) | Should -BeNullOrEmpty
    }
}
