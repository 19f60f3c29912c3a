"""vireo.sklearn: scikit-learn's own estimator checks; the answers of scikit-learn's brute force
on the digits (kneighbors, radius_neighbors, both graphs), ties broken by position; vireo's
metrics in every form; the pipelines scikit-learn documents for neighbour transformers; bad
input refused with nothing changed; searches from threads during a refit; the transformer's
fit_transform from the self-graph."""

import functools
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

sklearn = pytest.importorskip("sklearn")
scipy_sparse = pytest.importorskip("scipy.sparse")
from scipy.spatial.distance import cdist  # noqa: E402
from sklearn.cluster import DBSCAN  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from sklearn.exceptions import NotFittedError  # noqa: E402
from sklearn.manifold import TSNE, Isomap  # noqa: E402
from sklearn.neighbors import KNeighborsClassifier  # noqa: E402
from sklearn.neighbors import KNeighborsTransformer as BruteTransformer  # noqa: E402
from sklearn.neighbors import NearestNeighbors as BruteNeighbors  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

import vireo  # noqa: E402
from conftest import ROOT, levenshtein, run_python  # noqa: E402
from vireo.sklearn import KNeighborsTransformer, NearestNeighbors  # noqa: E402

estimator_checks = pytest.importorskip("sklearn.utils.estimator_checks")
if not hasattr(estimator_checks, "estimator_checks_generator"):
    pytest.skip("scikit-learn before 1.6 has no estimator_checks_generator", allow_module_level=True)

# scipy names of the metrics that vireo and scikit-learn's brute force both have.
SHARED_METRICS = ["euclidean", "manhattan", "chebyshev"]
SCIPY_NAMES = {"euclidean": "euclidean", "manhattan": "cityblock", "chebyshev": "chebyshev"}


# --- scikit-learn's estimator checks ------------------------------------------------------------

ESTIMATORS = [NearestNeighbors(), KNeighborsTransformer(), KNeighborsTransformer(mode="connectivity")]
# This check needs SCIPY_ARRAY_API set before SciPy is first imported, so it runs in a child
# interpreter of its own (test_array_api_dispatch_changes_nothing) rather than skipping here.
ARRAY_API_CHECK = "check_array_api_input"
# Checks that do not apply to these estimators, with the reason: none. Every check of
# scikit-learn applies to a neighbour search and a neighbour-graph transformer, and passes.
EXPECTED_FAILED_CHECKS = {}


def check_name(check):
    return (check.func if isinstance(check, functools.partial) else check).__name__


def estimator_id(estimator):
    mode = getattr(estimator, "mode", None)
    return type(estimator).__name__ + ("" if mode in (None, "distance") else "(%s)" % mode)


ESTIMATOR_CHECKS = [
    (estimator, check)
    for each in ESTIMATORS
    for estimator, check in estimator_checks.estimator_checks_generator(
        each, legacy=True, expected_failed_checks=EXPECTED_FAILED_CHECKS, mark="xfail"
    )
    if check_name(check) != ARRAY_API_CHECK
]


@pytest.mark.parametrize(
    "estimator, check",
    ESTIMATOR_CHECKS,
    ids=["%s-%s" % (estimator_id(estimator), check_name(check)) for estimator, check in ESTIMATOR_CHECKS],
)
def test_scikit_learn_estimator_check(estimator, check):
    """Every check applies and passes (see EXPECTED_FAILED_CHECKS); the array API check runs in
    test_array_api_dispatch_changes_nothing."""
    check(estimator)


def test_array_api_dispatch_changes_nothing():
    result = run_python(
        """
        from sklearn.utils.estimator_checks import check_estimator
        from vireo.sklearn import KNeighborsTransformer, NearestNeighbors
        for estimator in (NearestNeighbors(), KNeighborsTransformer()):
            ran = [r for r in check_estimator(estimator, on_fail=None) if r["check_name"] == %r]
            assert ran and all(r["status"] == "passed" for r in ran), ran
        print("passed")
        """
        % ARRAY_API_CHECK,
        env={"SCIPY_ARRAY_API": "1"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "passed\n"


# --- against scikit-learn's brute force on the digits -------------------------------------------


@pytest.fixture(scope="module")
def digits():
    """The digits: 8x8 images of grey levels 0..16, so every distance of the three metrics is
    computed exactly by both sides (with many ties, and duplicate images). Fitted on 1500,
    queried with the other 297."""
    data = load_digits().data
    return data[:1500], data[1500:]


@pytest.fixture(scope="module")
def distinct():
    """Integer points with no two distances equal in a row: the digits scaled by 64, with a
    seeded integer jitter. Distances are still exact on both sides, so graphs compare entry
    for entry."""
    data = load_digits().data
    rng = np.random.default_rng(21)
    return data * 64 + rng.integers(0, 64, size=data.shape)


def by_distance_then_position(distances, k):
    """The k nearest columns of each row of a distance matrix, ties by column: the oracle."""
    return np.array([np.lexsort((np.arange(len(row)), row))[:k] for row in distances])


def assert_same_neighbors_as_brute(distances, indices, brute_distances, brute_indices, all_distances):
    """The same distances; the same indices except where a tie at the k-th distance lets the
    choice differ (scikit-learn's order among ties is unspecified); every index at its
    distance; and vireo's own order by (distance, position)."""
    np.testing.assert_array_equal(distances, brute_distances)
    for row, (ours, theirs) in enumerate(zip(indices, brute_indices)):
        last = distances[row, -1]
        assert set(ours[distances[row] < last]) == set(theirs[brute_distances[row] < last])
    np.testing.assert_array_equal(np.take_along_axis(all_distances, indices, axis=1), distances)
    np.testing.assert_array_equal(indices, by_distance_then_position(all_distances, indices.shape[1]))


@pytest.mark.parametrize("metric", SHARED_METRICS)
def test_kneighbors_as_brute_force(digits, metric):
    fit, queries = digits
    ours = NearestNeighbors(n_neighbors=10, metric=metric, n_jobs=2).fit(fit)
    brute = BruteNeighbors(n_neighbors=10, metric=metric, algorithm="brute").fit(fit)
    distances, indices = ours.kneighbors(queries)
    assert distances.dtype == np.float64 and indices.dtype == np.int64 and indices.shape == (297, 10)
    all_distances = cdist(queries, fit, SCIPY_NAMES[metric])
    assert_same_neighbors_as_brute(distances, indices, *brute.kneighbors(queries), all_distances)
    np.testing.assert_array_equal(ours.kneighbors(queries, n_neighbors=3, return_distance=False), indices[:, :3])


@pytest.mark.parametrize("metric", SHARED_METRICS)
def test_kneighbors_of_the_fitted_samples_leaves_each_out(digits, metric):
    fit = digits[0][:600]
    ours = NearestNeighbors(n_neighbors=6, metric=metric).fit(fit)
    brute = BruteNeighbors(n_neighbors=6, metric=metric, algorithm="brute").fit(fit)
    distances, indices = ours.kneighbors()
    all_distances = cdist(fit, fit, SCIPY_NAMES[metric])
    np.fill_diagonal(all_distances, np.inf)  # a sample is no neighbour of itself
    assert_same_neighbors_as_brute(distances, indices, *brute.kneighbors(), all_distances)
    assert not (indices == np.arange(len(fit))[:, None]).any()


@pytest.mark.parametrize("metric", SHARED_METRICS)
@pytest.mark.parametrize("queries_are_fitted", [False, True])
def test_radius_neighbors_as_brute_force(digits, metric, queries_are_fitted):
    fit, queries = digits
    all_distances = cdist(fit if queries_are_fitted else queries, fit, SCIPY_NAMES[metric])
    # A radius that some distances equal exactly: they are in (the radius is inclusive).
    radius = float(np.sort(all_distances, axis=1)[:, 6].min())
    if queries_are_fitted:
        np.fill_diagonal(all_distances, np.inf)
    X = None if queries_are_fitted else queries
    ours = NearestNeighbors(radius=radius, metric=metric).fit(fit)
    brute = BruteNeighbors(radius=radius, metric=metric, algorithm="brute").fit(fit)
    distances, indices = ours.radius_neighbors(X, sort_results=True)
    brute_distances, brute_indices = brute.radius_neighbors(X, sort_results=True)
    assert distances.dtype == indices.dtype == object and distances.shape == (len(all_distances),)
    assert sum(len(row) for row in indices) > 0 and any((row == radius).any() for row in distances)
    for row, everything in enumerate(all_distances):
        assert distances[row].dtype == np.float64 and indices[row].dtype == np.int64
        np.testing.assert_array_equal(distances[row], brute_distances[row])
        within = np.flatnonzero(everything <= radius)
        np.testing.assert_array_equal(indices[row], within[np.lexsort((within, everything[within]))])
    unsorted = ours.radius_neighbors(X, return_distance=False)
    assert [sorted(row) for row in unsorted] == [sorted(row) for row in indices]


@pytest.mark.parametrize("mode", ["connectivity", "distance"])
@pytest.mark.parametrize("queries_are_fitted", [False, True])
def test_graphs_as_brute_force(distinct, mode, queries_are_fitted):
    fit, queries = distinct[:1000], distinct[1000:1300]
    X = None if queries_are_fitted else queries
    radius = 2000.0
    ours = NearestNeighbors(n_neighbors=7, radius=radius).fit(fit)
    brute = BruteNeighbors(n_neighbors=7, radius=radius, algorithm="brute").fit(fit)
    pairs = [
        (ours.kneighbors_graph(X, mode=mode), brute.kneighbors_graph(X, mode=mode)),
        (
            ours.radius_neighbors_graph(X, mode=mode, sort_results=True),
            brute.radius_neighbors_graph(X, mode=mode, sort_results=True),
        ),
    ]
    for graph, brute_graph in pairs:
        assert scipy_sparse.issparse(graph) and graph.format == "csr" and graph.dtype == np.float64
        assert graph.shape == brute_graph.shape == (len(fit) if X is None else len(queries), len(fit))
        assert type(graph) is type(brute_graph) and graph.indices.dtype == brute_graph.indices.dtype
        np.testing.assert_array_equal(graph.indptr, brute_graph.indptr)
        np.testing.assert_array_equal(graph.toarray(), brute_graph.toarray())
        if mode == "distance":  # sorted by distance on both sides, explicit zeros kept
            np.testing.assert_array_equal(graph.indices, brute_graph.indices)
            np.testing.assert_array_equal(graph.data, brute_graph.data)
    assert pairs[1][0].nnz > len(fit) // 10


@pytest.mark.parametrize("mode", ["distance", "connectivity"])
def test_transformer_graph_as_scikit_learns(distinct, mode):
    """Each fitted sample is its own first neighbour, its 0 kept as an explicit entry; in mode
    "distance" one neighbour more than n_neighbors."""
    fit, queries = distinct[:800], distinct[800:1000]
    ours = KNeighborsTransformer(n_neighbors=5, mode=mode)
    brute = BruteTransformer(n_neighbors=5, mode=mode, algorithm="brute")
    train, brute_train = ours.fit_transform(fit), brute.fit_transform(fit)
    width = 6 if mode == "distance" else 5
    assert train.nnz == len(fit) * width
    np.testing.assert_array_equal(train.indices[::width], np.arange(len(fit)))
    if mode == "distance":
        np.testing.assert_array_equal(train.data[::width], 0.0)
    np.testing.assert_array_equal(ours.get_feature_names_out(), brute.get_feature_names_out())
    for graph, brute_graph in [(train, brute_train), (ours.transform(queries), brute.transform(queries))]:
        assert graph.format == "csr" and graph.shape == brute_graph.shape
        for part in ("indptr", "indices", "data"):
            np.testing.assert_array_equal(getattr(graph, part), getattr(brute_graph, part))


@pytest.mark.skipif(
    "sparse_interface" not in sklearn.get_config(), reason="this scikit-learn has sparse matrices only"
)
def test_graphs_follow_the_configured_sparse_interface(distinct):
    estimator = NearestNeighbors(n_neighbors=3, radius=1500.0).fit(distinct[:100])
    transformer = KNeighborsTransformer(n_neighbors=3).fit(distinct[:100])
    graphs = [estimator.kneighbors_graph, estimator.radius_neighbors_graph, transformer.transform]
    with sklearn.config_context(sparse_interface="sparray"):
        assert all(isinstance(graph(distinct[:10]), scipy_sparse.csr_array) for graph in graphs)
    assert all(isinstance(graph(distinct[:10]), scipy_sparse.csr_matrix) for graph in graphs)


# --- ties -------------------------------------------------------------------------------------


@pytest.fixture
def grid_with_copies():
    """An integer grid under manhattan: many equal distances; point 7 four times over (at
    positions 7, 25, 26, 27), more copies than the neighbours asked for."""
    grid = np.array([[x, y] for x in range(5) for y in range(5)], dtype=np.float64)
    return np.vstack([grid, grid[[7, 7, 7]]])


@pytest.mark.parametrize("k", [1, 2, 5])
def test_ties_come_in_the_order_of_positions(grid_with_copies, k):
    points = grid_with_copies
    estimator = NearestNeighbors(n_neighbors=k, metric="manhattan").fit(points)
    queries = np.array([[2.0, 2.0], [0.5, 0.5], [1.0, 2.0], [9.0, 9.0]])
    _, indices = estimator.kneighbors(queries)
    np.testing.assert_array_equal(indices, by_distance_then_position(cdist(queries, points, "cityblock"), k))
    others = cdist(points, points, "cityblock")
    np.fill_diagonal(others, np.inf)
    _, indices = estimator.kneighbors()
    np.testing.assert_array_equal(indices, by_distance_then_position(others, k))
    # Each copy of point 7 finds the other copies first (in the order of their positions),
    # never itself, though copies before it tie with it.
    assert list(indices[27][:3]) == [7, 25, 26][:k]
    assert list(indices[7][:3]) == [25, 26, 27][:k]


# --- metrics as vireo.Index takes them ----------------------------------------------------------


def python_manhattan(a, b):
    return float(np.abs(a - b).sum())


def python_manhattan_block(q, X):
    return np.abs(X - q).sum(axis=1)


def _point_half_from_itself(a, b):
    """Not a metric: a point lies 0.5 from itself, and so after its copies at distance 0."""
    return float(np.abs(a - b).sum()) + 0.5


@pytest.mark.parametrize(
    "metric, options",
    [("manhattan", {}), ("euclidean", {}), (python_manhattan, {}), (_point_half_from_itself, {}),
     ("manhattan", {"dtype": "float32"}), (python_manhattan_block, {"vectorized": True})],
    ids=["manhattan", "euclidean", "a callable", "a point 0.5 from itself", "float32", "vectorized"],
)
@pytest.mark.parametrize("k", [1, 2, 5, 27])
@pytest.mark.parametrize("mode", ["distance", "connectivity"])
def test_fit_transform_is_the_transform_of_the_fitted_samples_from_the_self_graph(
    grid_with_copies, metric, options, k, mode, monkeypatch
):
    """The graph of the fitted samples comes from the index's own graph, each sample put in
    its row; the matrix is the very one a search from every sample gives (ties by position,
    copies of point 7 before it or after it, every sample a neighbour at k=27)."""
    points = grid_with_copies
    searched = {"search": 0, "knn_graph": 0}
    for method in searched:
        original = getattr(vireo.Index, method)

        def spy(self, *args, _original=original, _method=method, **kwargs):
            searched[_method] += 1
            return _original(self, *args, **kwargs)

        monkeypatch.setattr(vireo.Index, method, spy)
    transformer = KNeighborsTransformer(n_neighbors=k, mode=mode, metric=metric, **options)
    graph = transformer.fit_transform(points)
    by_graph = "dtype" not in options and "vectorized" not in options
    assert searched == ({"search": 0, "knn_graph": 1} if by_graph else {"search": 1, "knn_graph": 0})
    monkeypatch.undo()
    searched_graph = KNeighborsTransformer(n_neighbors=k, mode=mode, metric=metric, **options).fit(points).transform(points)
    assert type(graph) is type(searched_graph) and graph.indices.dtype == searched_graph.indices.dtype
    for part in ("indptr", "indices", "data"):
        np.testing.assert_array_equal(getattr(graph, part), getattr(searched_graph, part))
    if metric in ("manhattan", "euclidean") and not options:
        # scikit-learn's own transformer: each row the same distances; where several samples
        # tie at the last one, scikit-learn may take others of them.
        brute = BruteTransformer(n_neighbors=k, mode="distance", metric=metric, algorithm="brute").fit_transform(points)
        ours = KNeighborsTransformer(n_neighbors=k, mode="distance", metric=metric).fit_transform(points)
        for row in range(len(points)):
            np.testing.assert_array_equal(np.sort(ours[[row]].data), np.sort(brute[[row]].data))
            assert row in ours[[row]].indices or row in (25, 26, 27)  # a copy of 7 may come after 7's


class LockedManhattan:
    """A metric object that cannot be copied (it holds a lock): fit uses it as given."""

    def __init__(self):
        self.lock = threading.Lock()

    def __call__(self, a, b):
        with self.lock:
            return python_manhattan(a, b)


@pytest.mark.parametrize(
    "metric, options",
    [
        ("manhattan", {}),
        (vireo.metrics.manhattan, {}),
        (python_manhattan, {}),
        (python_manhattan_block, {"vectorized": True}),
        (LockedManhattan(), {}),
        ("manhattan", {"degree": 3, "leaf_size": 2, "seed": 7, "n_jobs": -1}),
    ],
    ids=["name", "metric object", "callable", "vectorized callable", "object that cannot be copied", "tuned"],
)
def test_every_form_of_metric_answers_alike(digits, metric, options):
    fit, queries = digits[0][:300], digits[1][:40]
    estimator = NearestNeighbors(n_neighbors=4, radius=25.0, metric=metric, **options).fit(fit)
    expected = cdist(queries, fit, "cityblock")
    distances, indices = estimator.kneighbors(queries)
    np.testing.assert_array_equal(indices, by_distance_then_position(expected, 4))
    np.testing.assert_array_equal(distances, np.take_along_axis(expected, indices, axis=1))
    _, within = estimator.radius_neighbors(queries, sort_results=True)
    assert [list(row) for row in within] == [
        [i for i in by_distance_then_position(expected, len(fit))[q] if expected[q, i] <= 25.0]
        for q in range(len(queries))
    ]
    assert estimator.effective_metric_ is (vireo.metrics.manhattan if isinstance(metric, str) else metric)
    shown = repr(estimator.index_)
    if "degree" in options:
        assert "degree=3 leaf_size=2" in shown


WORDS = ["spelling", "spilling", "selling", "smelling", "dwelling", "spell", "speaking", "spelling"]


@pytest.mark.parametrize(
    "metric", ["levenshtein", levenshtein, "rapidfuzz"], ids=["native", "python callable", "rapidfuzz scorer"]
)
def test_str_samples_under_an_edit_distance(metric):
    if metric == "rapidfuzz":
        metric = pytest.importorskip("rapidfuzz").distance.Levenshtein
    estimator = NearestNeighbors(n_neighbors=3, radius=1, metric=metric).fit(WORDS)
    assert estimator.n_samples_fit_ == len(WORDS) and not hasattr(estimator, "n_features_in_")
    queries = ["speling", "dweling"]
    expected = np.array([[levenshtein(q, w) for w in WORDS] for q in queries])
    distances, indices = estimator.kneighbors(queries)
    np.testing.assert_array_equal(indices, by_distance_then_position(expected, 3))
    np.testing.assert_array_equal(distances, np.take_along_axis(expected, indices, axis=1))
    _, indices = estimator.kneighbors(n_neighbors=1)
    assert indices[0, 0] == 7 and indices[7, 0] == 0  # the two copies of "spelling"
    graph = estimator.radius_neighbors_graph(np.array(queries), mode="distance")
    assert graph.shape == (2, len(WORDS)) and sorted(graph[0].indices) == [0, 7]
    labels = DBSCAN(eps=1, min_samples=2, metric="precomputed").fit_predict(
        KNeighborsTransformer(n_neighbors=4, metric=metric).fit_transform(WORDS)
    )
    assert labels[0] == labels[7] == labels[1] and labels[4] == -1


# --- the pipelines scikit-learn documents for neighbour transformers ----------------------------


def test_k_neighbors_classifier_on_the_precomputed_graph(distinct):
    target = load_digits().target
    fit, queries, labels = distinct[:1200], distinct[1200:], target[:1200]
    predicted = {}
    for name, transformer in [("vireo", KNeighborsTransformer(n_neighbors=5)), ("scikit-learn", BruteTransformer(n_neighbors=5))]:
        pipeline = make_pipeline(transformer, KNeighborsClassifier(n_neighbors=5, metric="precomputed"))
        predicted[name] = pipeline.fit(fit, labels).predict(queries)
    plain = KNeighborsClassifier(n_neighbors=5, algorithm="brute").fit(fit, labels).predict(queries)
    np.testing.assert_array_equal(predicted["vireo"], predicted["scikit-learn"])
    np.testing.assert_array_equal(predicted["vireo"], plain)
    assert (predicted["vireo"] == target[1200:]).mean() > 0.9


def test_dbscan_on_the_precomputed_radius_graph(distinct):
    X = distinct[:600]
    eps = 1500.0
    graph = NearestNeighbors(radius=eps).fit(X).radius_neighbors_graph(X, mode="distance")
    labels = DBSCAN(eps=eps, min_samples=4, metric="precomputed").fit_predict(graph)
    np.testing.assert_array_equal(labels, DBSCAN(eps=eps, min_samples=4).fit_predict(X))
    assert len(set(labels)) > 3 and (labels == -1).any()


def test_isomap_on_the_transformer_graph(distinct):
    X = distinct[:400]
    with threadpool_limits(limits=1):  # as for TSNE: BLAS threads on a busy machine only wait
        embeddings = [
            make_pipeline(transformer, Isomap(n_neighbors=8, metric="precomputed", eigen_solver="dense")).fit_transform(X)
            for transformer in (KNeighborsTransformer(n_neighbors=8), BruteTransformer(n_neighbors=8))
        ]
        plain = Isomap(n_neighbors=8, eigen_solver="dense").fit_transform(X)
    np.testing.assert_allclose(embeddings[0], embeddings[1], rtol=1e-10, atol=1e-8)
    np.testing.assert_allclose(embeddings[0], plain, rtol=1e-10, atol=1e-8)


def test_tsne_on_the_transformer_graph(distinct):
    X = distinct[:150]
    perplexity = 10
    neighbours = int(3 * perplexity + 1)
    # One OpenMP thread: on a busy machine TSNE's threads otherwise wait on each other for
    # seconds, and the answer is the same.
    with threadpool_limits(limits=1):
        embeddings = [
            make_pipeline(
                transformer,
                TSNE(metric="precomputed", perplexity=perplexity, init="random", random_state=0, max_iter=250),
            ).fit_transform(X)
            for transformer in (KNeighborsTransformer(n_neighbors=neighbours), BruteTransformer(n_neighbors=neighbours))
        ]
    np.testing.assert_array_equal(embeddings[0], embeddings[1])
    assert embeddings[0].shape == (150, 2)


# --- bad input: a clear refusal, nothing changed ------------------------------------------------


@pytest.mark.parametrize(
    "estimator, error, message",
    [
        (NearestNeighbors(n_neighbors=0), ValueError, r"Expected n_neighbors > 0\. Got 0"),
        (NearestNeighbors(n_neighbors=2.5), TypeError, "n_neighbors must be an int, not float"),
        (NearestNeighbors(radius=-1.0), ValueError, r"radius must be a distance \(>= 0\), not -1.0"),
        (NearestNeighbors(radius="far"), TypeError, "radius must be a real number, not str"),
        (NearestNeighbors(metric="cosine"), ValueError, "unknown metric 'cosine'"),
        (NearestNeighbors(metric=3), TypeError, "metric must be a name"),
        (NearestNeighbors(n_jobs=0), ValueError, "n_jobs must be a positive number of threads"),
        (NearestNeighbors(n_jobs=1.5), TypeError, "n_jobs must be an int or None, not float"),
        (NearestNeighbors(degree=1), ValueError, "degree"),
        (NearestNeighbors(vectorized=True), ValueError, "vectorized=True is for a Python callable metric"),
        (KNeighborsTransformer(mode="weights"), ValueError, "Unsupported mode.*'weights'"),
    ],
    ids=lambda value: value if isinstance(value, str) else None,
)
def test_bad_parameters_are_refused_at_fit_and_change_nothing(digits, estimator, error, message):
    fit = digits[0][:50]
    good = estimator.__class__().fit(fit[:20, :10])
    expected = good.kneighbors(fit[:3, :10], n_neighbors=2)
    parameters = estimator.get_params()
    with pytest.raises(error, match=message):
        good.set_params(**parameters).fit(fit)
    # The failed fit left the earlier one in place.
    assert good.n_features_in_ == 10 and good.n_samples_fit_ == 20
    good.set_params(**estimator.__class__().get_params())
    for got, wanted in zip(good.kneighbors(fit[:3, :10], n_neighbors=2), expected):
        np.testing.assert_array_equal(got, wanted)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda e, X: e.kneighbors(X, n_neighbors=21), ValueError, "Expected n_neighbors <= n_samples_fit, but n_neighbors = 21, n_samples_fit = 20"),
        (lambda e, X: e.kneighbors(n_neighbors=20), ValueError, "Expected n_neighbors < n_samples_fit, but n_neighbors = 20"),
        (lambda e, X: e.kneighbors(X, n_neighbors=0), ValueError, r"Expected n_neighbors > 0\. Got 0"),
        (lambda e, X: e.kneighbors(X[:, :3]), ValueError, "X has 3 features, but NearestNeighbors is expecting 4 features"),
        (lambda e, X: e.kneighbors(["a", "b"]), ValueError, "fitted on numbers, so X must be numbers, not str"),
        (lambda e, X: e.kneighbors("a"), ValueError, "not one str"),
        (lambda e, X: e.kneighbors(X[0]), ValueError, "Expected 2D array"),
        (lambda e, X: e.kneighbors(np.full((1, 4), np.nan)), ValueError, "Input X contains NaN"),
        (lambda e, X: e.kneighbors_graph(X, mode="weights"), ValueError, "Unsupported mode"),
        (lambda e, X: e.radius_neighbors(X, radius=np.nan), ValueError, "radius must be a distance"),
        (lambda e, X: e.radius_neighbors(X, return_distance=False, sort_results=True), ValueError, "return_distance must be True if sort_results is True"),
        (lambda e, X: e.radius_neighbors_graph(X, mode="weights"), ValueError, "Unsupported mode"),
    ],
    ids=[
        "k above samples", "k of the fitted samples", "k zero", "features", "str queries", "one str", "1-D",
        "NaN", "graph mode", "NaN radius", "sort without distance", "radius graph mode",
    ],
)
def test_bad_queries_are_refused(call, error, message):
    X = np.arange(80, dtype=np.float64).reshape(20, 4)
    estimator = NearestNeighbors().fit(X)
    with pytest.raises(error, match=message):
        call(estimator, X)


@pytest.mark.parametrize(
    "estimator, samples, message",
    [
        (NearestNeighbors(), WORDS, "a str is not a point for the metric 'euclidean'"),
        (NearestNeighbors(metric="angular"), [[0.0, 0.0], [1.0, 0.0]], "zero"),
        (NearestNeighbors(), np.zeros((0, 3)), "0 sample"),
        (NearestNeighbors(), [[1.0, np.inf]], "infinity"),
    ],
    ids=["str under euclidean", "zero vector under angular", "empty", "infinite"],
)
def test_samples_the_metric_refuses_leave_the_estimator_unfitted(estimator, samples, message):
    with pytest.raises(ValueError, match=message):
        estimator.fit(samples)
    for attribute in ("index_", "n_samples_fit_", "n_features_in_"):
        assert not hasattr(estimator, attribute)
    with pytest.raises(NotFittedError):
        estimator.kneighbors([[0.0, 1.0]])


def test_samples_changed_after_fit_change_no_answer():
    X = np.arange(40, dtype=np.float64).reshape(20, 2)
    estimator = NearestNeighbors(n_neighbors=2).fit(X)
    expected = estimator.kneighbors()
    X[:] = 0.0
    for got, wanted in zip(estimator.kneighbors(), expected):
        np.testing.assert_array_equal(got, wanted)


def test_str_fit_refuses_numbers_and_forgets_the_columns_of_a_numeric_fit():
    estimator = NearestNeighbors(n_neighbors=2, metric="levenshtein").fit([[1.0, 2.0], [3.0, 4.0], [1.0, 4.0]])
    assert estimator.n_features_in_ == 2
    estimator.fit(WORDS)
    assert not hasattr(estimator, "n_features_in_")
    with pytest.raises(ValueError, match="fitted on str samples, so X must be a sequence of str"):
        estimator.kneighbors([[1.0, 2.0]])


@pytest.mark.parametrize(
    "method", ["kneighbors", "kneighbors_graph", "radius_neighbors", "radius_neighbors_graph", "transform"]
)
def test_unfitted_estimators_say_so(method):
    estimator = KNeighborsTransformer() if method == "transform" else NearestNeighbors()
    with pytest.raises(NotFittedError, match="not fitted yet"):
        getattr(estimator, method)([[0.0, 1.0]])


# --- threads ------------------------------------------------------------------------------------


def test_searches_from_threads_during_refits_see_one_fit_whole(distinct):
    """Two data sets of one shape fitted in turn while other threads search: every answer is
    the whole answer of one of them."""
    first, second, queries = distinct[:500], distinct[500:1000], distinct[1000:1100]
    estimator = NearestNeighbors(n_neighbors=3, radius=1500.0)
    answers = []
    for data in (first, second):
        estimator.fit(data)
        answers.append((estimator.kneighbors(queries)[1], estimator.radius_neighbors_graph(queries).toarray()))
    failures = []
    stop = threading.Event()

    def search():
        while not stop.is_set():
            try:
                indices = estimator.kneighbors(queries)[1]
                graph = estimator.radius_neighbors_graph(queries).toarray()
                assert any((indices == a[0]).all() for a in answers)
                assert any((graph == a[1]).all() for a in answers)
            except BaseException as error:  # noqa: B902 - reported below
                failures.append(error)
                return

    threads = [threading.Thread(target=search) for _ in range(4)]
    for thread in threads:
        thread.start()
    try:
        for round_ in range(20):
            estimator.fit(first if round_ % 2 else second)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    assert failures == []


# --- the worked example -------------------------------------------------------------------------


EXAMPLE_ANSWER = """\
best n_neighbors: 1
test accuracy: 0.987
same predictions as scikit-learn's brute force: True
noise: apple
cluster 0: color, colour, colors
cluster 1: flavor, flavour, flavors
cluster 2: neighbor, neighbour, neighbors
cluster 3: center, centers
Isomap embedding of 500 digits: shape (500, 2)
the same embedding when fitted again: True
"""


def test_pipeline_example_says_what_it_should():
    result = subprocess.run(
        [sys.executable, os.path.join(ROOT, "examples", "sklearn_pipeline.py")],
        capture_output=True, text=True, timeout=300, cwd=ROOT,
        env=dict(os.environ, OMP_NUM_THREADS="1"),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == EXAMPLE_ANSWER
