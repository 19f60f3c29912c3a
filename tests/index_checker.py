"""Checking the tree invariants of a saved index against the true distances.

`check_saved_index(path, metric)` reads a file written by `save`, recomputes with `metric` every
distance that a node's ranges and radii claim to bound, and fails with an AssertionError that
names the first node (by the line of its record) that breaks an invariant. It returns a
`CheckedIndex` summary, so a test can compare the file with `list()` and `size()`.

Distances are computed as the index computes them: the point being placed first, the pivot
second. The Dataset section may list exactly the points the tree holds (what a loaded index
and a purging rebuild keep) or more (older saves listed every point ever added).
"""

import collections

from index_file import coordinates, parse_index_file

ROUNDING = 1e-12  # relative slack for float noise between the index and this checker

CheckedIndex = collections.namedtuple(
    "CheckedIndex",
    [
        "params",  # {label: value} of the parameter section
        "live_ids",  # sorted identifiers of the live slots
        "removed_ids",  # sorted identifiers of the pending removals
        "points",  # {identifier: coordinate tuple} of every dataset entry
        "depth",  # number of levels (0 for an empty tree, 1 for a single leaf)
        "nodes",  # number of node records
    ],
)


def _read(path):
    with open(path, "r", encoding="ascii", newline="") as stream:
        return stream.read()


def _slack(value):
    return ROUNDING * max(1.0, abs(value))


def _subtree(record):
    """Every (identifier, is the subtree's own pivot) in the subtree of record, iteratively."""
    out = [(record.pivot, True)]
    stack = list(reversed(record.children))
    for i in record.data:
        out.append((i, False))
    while stack:
        node = stack.pop()
        out.append((node.pivot, False))
        out.extend((i, False) for i in node.data)
        stack.extend(reversed(node.children))
    return out


def _depth(root):
    if root is None:
        return 0
    deepest, stack = 0, [(root, 1)]
    while stack:
        node, level = stack.pop()
        deepest = max(deepest, level)
        stack.extend((child, level + 1) for child in node.children)
    return deepest


def check_saved_index(path, metric, shared_points=False):
    """Verify the file at path; returns a CheckedIndex.

    With shared_points, one point object may fill several slots (only a direct caller of the
    native interface can store a handle twice); otherwise every slot holds its own point.
    """
    parsed = parse_index_file(_read(path))
    size = parsed.params["size"]
    next_id = parsed.params["nextDataIndex"]

    points = {}
    for identifier, line, where in parsed.dataset:
        assert identifier not in points, "line %d: identifier %d is listed twice" % (where + 1, identifier)
        assert line != "null", "line %d: the point of identifier %d is null" % (where + 2, identifier)
        assert identifier < next_id, "line %d: identifier %d is not below nextDataIndex %d" % (
            where + 1, identifier, next_id)
        points[identifier] = tuple(coordinates(line))

    removed = collections.Counter(parsed.removed_ids())
    repeated = [i for i, c in removed.items() if c > 1]
    assert not repeated, "removed identifiers listed more than once: %r" % repeated

    records = parsed.records
    slots = [i for r in records for i in [r.pivot] + r.data]
    for record in records:
        for identifier in [record.pivot] + record.data:
            assert identifier in points, "node at line %d names identifier %d, which is not in the dataset" % (
                record.line + 1, identifier)
    counts = collections.Counter(slots)
    if not shared_points:
        doubled = sorted(i for i, c in counts.items() if c > 1)
        assert not doubled, "points stored in more than one slot: %r" % doubled[:10]
    pivots = {r.pivot for r in records}
    leaf_points = collections.Counter(i for r in records for i in r.data)
    for identifier in removed:
        assert identifier not in pivots, "removed identifier %d is a pivot" % identifier
        assert leaf_points[identifier] >= 1, "removed identifier %d is in no leaf" % identifier
    live = sorted((counts - removed).elements())
    assert len(slots) - len(removed) == size, "%d slots and %d removed, but size is %d" % (
        len(slots), len(removed), size)
    assert len(live) == size

    root = parsed.root
    if root is not None:
        # the root's bounds are never written to
        assert root.min_radius == "inf" and root.max_radius == "-inf", "root radii were changed"
        assert set(root.min_range) <= {"inf"} and set(root.max_range) <= {"-inf"}, "root ranges were changed"

    for record in records:
        where = "node at line %d" % (record.line + 1)
        assert len(record.min_range) == len(record.max_range), where + ": range lists differ in length"
        if record.children:
            assert record.degree == len(record.children), where + ": degree %d with %d children" % (
                record.degree, len(record.children))
            assert record.data == [], where + ": a node with children holds leaf points"
        else:
            assert record.degree >= 1, where + ": a leaf of degree 0"
        m = len(record.children)
        for child in record.children:
            assert len(child.min_range) >= m, "node at line %d: %d range entries for %d siblings" % (
                child.line + 1, len(child.min_range), m)
        _check_bounds(record, points, metric)

    return CheckedIndex(
        params=dict(parsed.params),
        live_ids=live,
        removed_ids=sorted(removed),
        points=points,
        depth=_depth(root),
        nodes=len(records),
    )


def _check_bounds(record, points, metric):
    children = record.children
    if not children:
        return
    pivots = [list(points[c.pivot]) for c in children]
    for s, owner in enumerate(children):
        min_radius, max_radius = float(owner.min_radius), float(owner.max_radius)
        for identifier, is_pivot in _subtree(owner):
            p = list(points[identifier])
            for i, child in enumerate(children):
                d = metric(p, pivots[i])
                low, high = float(child.min_range[s]), float(child.max_range[s])
                assert low - _slack(d) <= d <= high + _slack(d), (
                    "node at line %d: distance %r from its pivot %d to point %d under sibling %d "
                    "lies outside its range [%r, %r]" % (child.line + 1, d, child.pivot, identifier, s, low, high))
                if i == s and not is_pivot:
                    assert min_radius - _slack(d) <= d <= max_radius + _slack(d), (
                        "node at line %d: distance %r from its pivot %d to point %d lies outside "
                        "its radii [%r, %r]" % (owner.line + 1, d, owner.pivot, identifier, min_radius, max_radius))


def live_ids_from_file(path):
    """Sorted identifiers of the live slots of a saved index (slots minus pending removals)."""
    parsed = parse_index_file(_read(path))
    counts = collections.Counter(parsed.tree_ids()) - collections.Counter(parsed.removed_ids())
    return sorted(counts.elements())
