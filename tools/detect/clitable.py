"""What the command-line tables check of every row: the exit code, the words
the tool must print, a usage error that points to --help and a --help that
writes only to standard output."""

import re


def row_problems(result, code, patterns, case):
    """The problems of one row's run, empty when the row holds."""
    output = result.stdout + result.stderr
    problems = []
    if result.returncode != code:
        problems.append("exit %d, expected %d" % (result.returncode, code))
    for pattern in patterns:
        if not re.search(pattern, output, re.MULTILINE):
            problems.append("no match for /%s/" % pattern)
    if code == 2 and "--help" not in result.stderr and "[-h]" not in result.stderr:
        problems.append("a usage error must point to --help")
    if case == "--help" and result.stderr:
        problems.append("--help wrote to standard error")
    return problems
