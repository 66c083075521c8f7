"""Sphinx configuration of corvane's API reference.

The reference is read from the installed package (``import corvane``), so
the docstrings it shows are exactly those a user's ``help()`` shows.
scripts/docs.sh builds it with warnings as errors.
"""

import inspect

import corvane

project = "corvane"
author = "corvane developers"
copyright = "corvane developers"
release = corvane.__version__
version = release

extensions = ["sphinx.ext.autodoc"]

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
nitpicky = False
html_theme = "alabaster"
html_title = f"corvane {release}"
exclude_patterns = ["_build"]


def _examples_as_code(app, what, name, obj, options, lines):
    """Shows an indented block that follows a line ending in one colon
    (the docstrings' "Example:" and "Args:" paragraphs) as code, as help()
    shows it, instead of letting reStructuredText read it as a quotation.
    The binding's docstrings reach here with their body still indented
    under the first line (the signature line autodoc took away), so the
    body is dedented first, as inspect.cleandoc would."""
    lines[:] = inspect.cleandoc("\n".join(lines)).splitlines() + [""]
    def indent(line):
        return len(line) - len(line.lstrip())

    result = []
    code_indent = None  # the indentation of the paragraph that opened a code block
    for i, line in enumerate(lines):
        if code_indent is not None:
            if not line.strip() or indent(line) > code_indent:
                result.append(line)
                continue
            code_indent = None
        following = next((later for later in lines[i + 1:] if later.strip()), "")
        text = line.rstrip()
        if text.endswith(":") and following and indent(following) > indent(line):
            if not text.endswith("::"):
                text += ":"
            result.append(text)
            if i + 1 < len(lines) and lines[i + 1].strip():
                result.append("")
            code_indent = indent(line)
            continue
        result.append(line)
    lines[:] = result


def setup(app):
    app.connect("autodoc-process-docstring", _examples_as_code)
