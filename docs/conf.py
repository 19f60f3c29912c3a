"""Sphinx configuration of vireo's documentation: MyST pages, numpydoc docstrings, autodoc.

Built in CI with every warning an error (``python -m sphinx -W --keep-going -b html docs
OUT``). Nothing is fetched while it builds (no intersphinx), so it builds offline.
"""

import os
import sys

import vireo

# Local extensions: the reference of _vireo from its type stub.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "_ext"))

project = "vireo"
author = "The vireo developers"
copyright = "2026, The vireo developers"
release = vireo.__version__
version = release

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "stub_reference",
]

source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "_ext"]

# MyST: ``{directive}`` fences and ``:::`` blocks; headings get anchors to link to.
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

# autodoc reads the docstrings of the installed package; members in the order of the source.
autodoc_member_order = "bysource"
# Signatures without annotations, as NumPy's and SciPy's references show them: the types are
# in each docstring's Parameters and Returns sections, in words a reader knows (the package's
# array aliases would show as their expansions).
autodoc_typehints = "none"
# The reference pages hold their own summary tables: no stub pages are generated.
autosummary_generate = False
# numpydoc lists a class's members in the class's docstring only where autodoc is not asked for
# them; the reference asks autodoc.
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

html_theme = "furo"
html_title = "vireo %s" % release
