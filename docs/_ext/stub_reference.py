"""The reference of a compiled module from its type stub.

`_vireo`'s classes stay exactly as they are registered, without docstrings of their own; their
documentation lives in the stub that ships with the package (``stubs/_vireo-stubs``), where
editors and type checkers read it. This directive reads the same stub and writes a
``py:class`` / ``py:method`` entry for every class and method in it, with the stub's
signatures and its numpydoc docstrings, so that the reference and the stub cannot say two
things. The entries are reStructuredText, so in a MyST page the directive sits in an
``eval-rst`` block::

    .. stub-reference:: _vireo
       :stub: ../stubs/_vireo-stubs/__init__.pyi
"""

import ast
import os
import re

from docutils import nodes
from docutils.parsers.rst import directives
from docutils.statemachine import StringList
from numpydoc.docscrape_sphinx import SphinxDocString
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles

# The constructor's signature and docstring are the class's own entry.
_LEFT_OUT = {"__init__"}


def _aliases(tree):
    """Private type aliases of the stub (``_Point = Union[...]``): name -> the text they stand for."""
    aliases = {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            name = node.targets[0].id
            if name.startswith("_"):
                aliases[name] = ast.unparse(node.value)
    return aliases


def _expand(text, aliases):
    """`text` with every private alias replaced by what it stands for (aliases may nest)."""
    for _ in range(len(aliases) + 1):
        expanded = re.sub(r"\b(_[A-Za-z]\w*)\b", lambda match: aliases.get(match.group(1), match.group(1)), text)
        if expanded == text:
            break
        text = expanded
    return text


def _signature(function, aliases, drop_self=True):
    """``(a: int, /, b: float = 1.0) -> str`` of a stub function, without ``self``."""
    arguments = ast.parse("def f(%s): pass" % ast.unparse(function.args)).body[0].args
    if drop_self:
        if arguments.posonlyargs:
            arguments.posonlyargs.pop(0)
        elif arguments.args:
            arguments.args.pop(0)
    text = "(%s)" % ast.unparse(arguments)
    if function.returns is not None:
        text += " -> " + ast.unparse(function.returns)
    return _expand(text, aliases)


def _docstring_lines(node, indent):
    doc = ast.get_docstring(node) or ""
    rendered = str(SphinxDocString(doc)) if doc else ""
    return [(indent + line) if line.strip() else "" for line in rendered.split("\n")]


class StubReference(SphinxDirective):
    required_arguments = 1
    option_spec = {"stub": directives.unchanged_required}

    def run(self):
        module = self.arguments[0]
        source = self.env.doc2path(self.env.docname)
        path = os.path.normpath(os.path.join(os.path.dirname(str(source)), self.options["stub"]))
        self.env.note_dependency(path)
        with open(path, encoding="utf-8") as stub:
            tree = ast.parse(stub.read(), path)
        aliases = _aliases(tree)
        lines = [".. py:module:: %s" % module, ""]
        for node in tree.body:
            if not isinstance(node, ast.ClassDef):
                continue
            methods = [item for item in node.body if isinstance(item, ast.FunctionDef)]
            constructor = next((method for method in methods if method.name == "__init__"), None)
            signature = _signature(constructor, aliases) if constructor is not None else "()"
            lines += [".. py:class:: %s%s" % (node.name, signature.split(" -> ")[0]), ""]
            lines += _docstring_lines(node, "   ") + [""]
            for method in methods:
                if method.name in _LEFT_OUT:
                    continue
                lines += ["   .. py:method:: %s%s" % (method.name, _signature(method, aliases)), ""]
                lines += _docstring_lines(method, "      ") + [""]
        container = nodes.container()
        nested_parse_with_titles(self.state, StringList(lines, source=path), container)
        return container.children


def setup(app):
    app.add_directive("stub-reference", StubReference)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
