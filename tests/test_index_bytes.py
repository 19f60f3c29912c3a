"""vireo.Index.to_bytes and from_bytes: the file's very bytes, read from any buffer with the
checks of a load."""

import array
import mmap
import zlib

import numpy as np
import pytest

import vireo
from conftest import assert_same_state, levenshtein
from vireo import _index_file
from vireo._index_file import index_file_bytes, read_index_bytes


def vectors():
    index = vireo.Index("euclidean", degree=3, leaf_size=2)
    points = np.array([[x, y] for x in range(6) for y in range(5)] + [[2, 2]], dtype=float)
    index.add(points, ids=np.arange(len(points)) * 11 + 5)
    index.remove([5, 16])
    return index


def words():
    index = vireo.Index(levenshtein, degree=2, leaf_size=1)
    index.add(["kitten", "sitting", "mitten", "bitten", "fitting", "kitten"])
    return index


INDEXES = [
    pytest.param(lambda: vireo.Index("manhattan"), None, id="empty"),
    pytest.param(vectors, None, id="vectors"),
    pytest.param(words, levenshtein, id="python-metric"),
]


@pytest.mark.parametrize("make, metric", INDEXES)
def test_to_bytes_is_the_saved_file_and_from_bytes_reads_it_back(make, metric, tmp_path):
    index = make()
    path = tmp_path / "index.vireo"
    index.save(path)
    data = index.to_bytes()
    assert isinstance(data, bytes) and data == path.read_bytes()
    for verify in (False, True):
        other = vireo.Index.from_bytes(data, metric, verify=verify)
        assert other.ids().tolist() == index.ids().tolist()
        if len(index):
            assert_same_state(index, other)
            queries = [index[int(i)] for i in index.ids()]
            assert [other.search(q, k=3)[1].tolist() for q in queries] == [
                index.search(q, k=3)[1].tolist() for q in queries
            ]
    assert vireo.Index.load(path, metric).to_bytes() == data


def buffers(data):
    """The same bytes in every kind of buffer: whole, inside a larger buffer at an odd offset,
    multi-byte items, and strided (not contiguous)."""
    doubled = bytearray(len(data) * 2)
    doubled[::2] = data
    padded = bytearray(b"x" * 3 + data + b"y" * 5)
    mapped = mmap.mmap(-1, len(data))
    mapped.write(data)
    return [
        pytest.param(data, id="bytes"),
        pytest.param(bytearray(data), id="bytearray"),
        pytest.param(memoryview(data), id="memoryview"),
        pytest.param(memoryview(padded)[3 : 3 + len(data)], id="memoryview-at-odd-offset"),
        pytest.param(np.frombuffer(data, dtype=np.uint8), id="numpy-uint8"),
        pytest.param(np.frombuffer(data[: len(data) // 4 * 4], dtype=np.uint8).copy(), id="numpy-cut-short"),
        pytest.param(array.array("B", data), id="array"),
        pytest.param(mapped, id="mmap"),
        pytest.param(memoryview(doubled)[::2], id="strided"),
        pytest.param(memoryview(bytearray(data)).cast("B", (1, len(data))), id="two-dimensional"),
    ]


VECTOR_BYTES = vectors().to_bytes()


@pytest.mark.parametrize("buffer", buffers(VECTOR_BYTES))
def test_from_bytes_reads_every_kind_of_buffer(buffer, request):
    if "cut-short" in request.node.callspec.id and len(VECTOR_BYTES) % 4:
        with pytest.raises(ValueError, match="the index bytes is truncated|the index bytes is damaged"):
            vireo.Index.from_bytes(buffer)
        return
    index = vireo.Index.from_bytes(buffer)
    assert_same_state(vectors(), index)


def test_the_index_shares_no_memory_with_the_buffer():
    data = bytearray(VECTOR_BYTES)
    index = vireo.Index.from_bytes(data)
    expected = index.search([2.0, 2.0], k=4)
    data[:] = bytes(len(data))
    assert np.array_equal(index.search([2.0, 2.0], k=4)[1], expected[1])
    assert index.add([9.0, 9.0]).tolist() == [336]


def with_checksum(content):
    """Bytes whose trailing checksums are made right again after a change."""
    return _index_file.sealed(_index_file.unsealed(content))


def crafted(change):
    """The vector index's bytes with its arrays changed by `change` and a right checksum."""
    header, arrays = read_index_bytes(VECTOR_BYTES, "the test's bytes")
    arrays = {name: value.copy() for name, value in arrays.items()}
    change(header, arrays)
    return index_file_bytes(header, arrays)


def shift_points(header, arrays):
    # One point moved far (all of them moved together would keep every distance).
    arrays["values"][-2:] += 100.0


def zero_radii(header, arrays):
    arrays["radii"][2:] = 0.0
    arrays["ranges"][:] = 0.0
    arrays["leaf_distances"][:] = 0.0


def duplicate_id(header, arrays):
    live = [slot for slot in range(len(arrays["ids"])) if slot not in set(arrays["marked"].tolist())]
    arrays["ids"][live[1]] = arrays["ids"][live[0]]
    # The saved identifier order made to agree, so that only the shared id is wrong.
    arrays["by_id"] = np.argsort(arrays["ids"], kind="stable").astype(np.uint32)


DAMAGED = [
    pytest.param(b"", ValueError, "the index bytes is empty", id="empty"),
    pytest.param(b"PK\x03\x04 not an index", ValueError, "not a vireo index file", id="foreign"),
    pytest.param(VECTOR_BYTES[:-9], ValueError, "the index bytes is truncated", id="truncated"),
    pytest.param(VECTOR_BYTES + b"\x00", ValueError, "the index bytes is damaged", id="trailing"),
    pytest.param(
        VECTOR_BYTES[:200] + bytes([VECTOR_BYTES[200] ^ 1]) + VECTOR_BYTES[201:],
        ValueError,
        "the index bytes is damaged: its checksum",
        id="flipped-bit",
    ),
    pytest.param(with_checksum(VECTOR_BYTES[:30] + b"{" * 40 + VECTOR_BYTES[70:]), ValueError, "the index bytes is damaged", id="bad-header"),
    pytest.param(crafted(duplicate_id), ValueError, "the index bytes is damaged: .*share an id", id="two-points-one-id"),
    pytest.param("text", TypeError, "bytes-like object, not str", id="str"),
    pytest.param(12, TypeError, "bytes-like object, not int", id="int"),
]


@pytest.mark.parametrize("writable", [False, True], ids=["read-only", "writable"])
@pytest.mark.parametrize("data, error, message", DAMAGED)
def test_damaged_bytes_are_refused(data, error, message, writable):
    # A writable buffer is copied first (on several threads, each block checked in its copy).
    with pytest.raises(error, match=message):
        vireo.Index.from_bytes(bytearray(data) if writable and isinstance(data, bytes) else data)


@pytest.mark.parametrize("change", [shift_points, zero_radii])
def test_verify_refuses_bytes_whose_bounds_do_not_hold(change):
    data = crafted(change)
    vireo.Index.from_bytes(data)  # consistent in structure: only measuring shows it
    with pytest.raises(ValueError, match="the index bytes is damaged"):
        vireo.Index.from_bytes(data, verify=True)


def test_a_python_metric_must_be_given_again():
    data = words().to_bytes()
    with pytest.raises(ValueError, match="the index bytes"):
        vireo.Index.from_bytes(data)
    with pytest.raises(TypeError, match="verify must be a bool"):
        vireo.Index.from_bytes(data, levenshtein, verify=1)
