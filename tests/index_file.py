"""Reading saved index files in tests: sections, node records and a normal form.

`parse_index_file` accepts only what the writer produces (LF line ends, the four sections in
order, nine-line node records) and fails with an AssertionError naming the first line that
deviates. Every part of the result remembers the line it came from, so tests can damage a
real file one field at a time.
"""

import re

PARAM_LABELS = (
    "degree",
    "minDegree",
    "maxDegree",
    "maxNumPtsPerLeaf",
    "size",
    "rebuildSize",
    "removedCacheSize",
    "offset",
    "nextDataIndex",
)

_UNSIGNED = re.compile(r"0|[1-9][0-9]*")


class Record:
    """One node record; `line` is the position of its "N: " line in the file."""

    def __init__(self, line, fields):
        self.line = line
        self.degree = int(fields[0])
        self.min_radius = fields[1]
        self.max_radius = fields[2]
        self.min_range = _tokens(fields[3])
        self.max_range = _tokens(fields[4])
        self.pivot = int(fields[5])
        self.data = [int(t) for t in _tokens(fields[6])]
        self.child_tokens = _tokens(fields[7])
        self.children = []

    def ids(self):
        """Every identifier stored in this subtree: pivots and leaf points, in file order."""
        out, stack = [], [self]
        while stack:
            record = stack.pop()
            out.append(record.pivot)
            out.extend(record.data)
            stack.extend(reversed(record.children))
        return out

    @property
    def is_leaf(self):
        return not self.children


class IndexFile:
    def __init__(self, lines):
        self.lines = lines
        self.params = {}
        self.dataset = []  # (identifier, coordinate line, position of the identifier line)
        self.removed = []  # (identifier, position)
        self.records = []  # pre-order
        self.root = None
        self.dataset_label = self.removed_label = self.tree_label = None

    def coordinates(self, identifier):
        lines = [c for i, c, _ in self.dataset if i == identifier]
        assert len(lines) == 1, "identifier %d has %d dataset entries" % (identifier, len(lines))
        return coordinates(lines[0])

    def tree_ids(self):
        return self.root.ids() if self.root else []

    def leaf_ids(self):
        return [i for r in self.records for i in r.data]

    def pivot_ids(self):
        return [r.pivot for r in self.records]

    def removed_ids(self):
        return [i for i, _ in self.removed]

    def text(self):
        return "".join(line + "\n" for line in self.lines)


def _tokens(field):
    assert field == "" or field.endswith(" "), "list field %r does not end with a space" % field
    return field.split()


def coordinates(line):
    """The coordinates of a dataset line ("1 2.5 " -> [1.0, 2.5])."""
    return [float(t) for t in _tokens(line)]


def parse_index_file(text):
    assert text.endswith("\n"), "the file does not end with a line feed"
    assert "\r" not in text, "the file holds a carriage return"
    lines = text[:-1].split("\n")
    result = IndexFile(lines)
    pos = 0

    def take(expected=None):
        nonlocal pos
        assert pos < len(lines), "the file ends early, at line %d" % (pos + 1)
        line = lines[pos]
        if expected is not None:
            assert line == expected, "line %d is %r, expected %r" % (pos + 1, line, expected)
        pos += 1
        return line

    take("GNAT parameters:")
    for label in PARAM_LABELS:
        line = take()
        prefix = label + ": "
        assert line.startswith(prefix), "line %d is %r, expected %r" % (pos, line, prefix)
        value = line[len(prefix):]
        assert _UNSIGNED.fullmatch(value), "line %d: %r is not a plain unsigned number" % (pos, value)
        result.params[label] = int(value)
    take("")

    def identifiers(label, with_coordinates):
        """The entries of a section up to its blank line: (identifier, [coordinate line,]
        position of the identifier line)."""
        take(label)
        entries = []
        while True:
            start = pos
            line = take()
            if line == "":
                return entries
            assert _UNSIGNED.fullmatch(line), "line %d: %r is not an identifier" % (pos, line)
            entries.append((int(line), take(), start) if with_coordinates else (int(line), start))

    result.dataset_label = pos
    result.dataset = identifiers("Dataset:", with_coordinates=True)
    result.removed_label = pos
    result.removed = identifiers("Removed:", with_coordinates=False)
    result.tree_label = pos
    take("Tree:")
    while pos < len(lines):
        if result.records:
            take("")
        start = pos
        take("N: ")
        fields = []
        for _ in range(8):
            line = take()
            assert line.startswith(": "), "line %d is %r, expected a ': ' field" % (pos, line)
            fields.append(line[2:])
        result.records.append(Record(start, fields))

    # Pre-order with one child token per child gives the shape of the tree (no recursion:
    # trees of equal points are as deep as they are large).
    if result.records:
        result.root = result.records[0]
        open_nodes = [result.root] if result.root.child_tokens else []
        for record in result.records[1:]:
            assert open_nodes, "records left over after the tree, at line %d" % (record.line + 1)
            open_nodes[-1].children.append(record)
            if record.child_tokens:
                open_nodes.append(record)
            else:
                while open_nodes and len(open_nodes[-1].children) == len(open_nodes[-1].child_tokens):
                    open_nodes.pop()
        assert not open_nodes, "a node names more children than the file holds"
    return result


def normal_form(text, tree_points_only=False):
    """The file with dataset entries and removed identifiers sorted and child tokens blanked.

    Two saves of equal indexes have equal normal forms, whatever the iteration order of their
    hash containers and wherever their nodes lie in memory. With tree_points_only, dataset
    entries of points the tree does not hold are left out: a load keeps only the points of
    its tree, where older saves listed every point ever added.
    """
    parsed = parse_index_file(text)
    lines = parsed.lines
    out = lines[: parsed.dataset_label + 1]
    in_tree = set(parsed.tree_ids())
    for identifier, coords, _ in sorted(parsed.dataset, key=lambda e: (e[0], e[1])):
        if tree_points_only and identifier not in in_tree:
            continue
        out += [str(identifier), coords]
    out += ["", "Removed:"]
    out += [str(i) for i in sorted(parsed.removed_ids())]
    out += ["", "Tree:"]
    for number, record in enumerate(parsed.records):
        block = lines[record.line : record.line + 9]
        block[8] = ": " + "".join("0x0 " for _ in record.child_tokens)
        out += ([""] if number else []) + block
    return "".join(line + "\n" for line in out)
