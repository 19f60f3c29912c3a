"""scikit-learn estimators over `vireo.Index`: exact neighbours under any metric, for pipelines.

`NearestNeighbors` answers as `sklearn.neighbors.NearestNeighbors` does (``kneighbors``,
``radius_neighbors`` and their sparse graphs, in scikit-learn's shapes and dtypes);
`KNeighborsTransformer` turns samples into the sparse k-nearest-neighbour graph that
scikit-learn's estimators with ``metric="precomputed"`` take (`KNeighborsClassifier`, `DBSCAN`,
`Isomap`, `TSNE`, ...), in the conventions of `sklearn.neighbors.KNeighborsTransformer`.

Both take the metrics of `vireo.Index` (a name of `vireo.metrics`, a metric object, a Python
callable) and its tuning parameters, and answer exactly: ties are broken by the position of the
sample in the fitted data, the same in every run. scikit-learn is an optional dependency
(``pip install scikit-learn``, or ``pip install ".[sklearn]"`` from a checkout).
"""

from __future__ import annotations

import math
import numbers
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import NDArray

try:
    import joblib  # type: ignore[import-untyped]
    import scipy.sparse  # type: ignore[import-untyped]
    import sklearn  # type: ignore[import-untyped]
    from sklearn.base import BaseEstimator, TransformerMixin  # type: ignore[import-untyped]
    from sklearn.utils.validation import check_is_fitted  # type: ignore[import-untyped]
except ImportError as error:  # pragma: no cover - exercised only without scikit-learn
    raise ImportError(
        "vireo.sklearn needs scikit-learn: pip install scikit-learn (from a checkout of vireo: "
        'pip install ".[sklearn]")'
    ) from error

try:
    from sklearn.utils.validation import validate_data as _sklearn_validate_data
except ImportError:  # scikit-learn before 1.6 validates through a method of the estimator
    _sklearn_validate_data = None

from ._index_metric import Metric
from .index import DEFAULT_SEED, Index

__all__ = ["NearestNeighbors", "KNeighborsTransformer"]

Distances = NDArray[np.float64]
Indices = NDArray[np.int64]
# The fitted samples as the index was given them: a 2-D float64 array, or a list of str.
Samples = Union[NDArray[np.float64], List[str]]

MODES = ("connectivity", "distance")
# What scikit-learn's input check records about the samples at fit time.
_INPUT_ATTRIBUTES = ("n_features_in_", "feature_names_in_")


class _Fitted(NamedTuple):
    """What `fit` built, swapped in as one object so that a search running in another thread
    sees either the old fit or the new one, never half of each."""

    neighbor_index: Index
    samples: Samples
    text: bool
    # A blank estimator of the same class that holds the number of features and the column
    # names of the fit, which queries are checked against.
    checker: Any


class _NeighborsBase(BaseEstimator):  # type: ignore[misc]
    """The fitting and the k-nearest-neighbour searches both estimators share."""

    n_neighbors: int
    metric: Union[str, Metric]
    n_jobs: Optional[int]
    degree: Optional[int]
    leaf_size: Optional[int]
    seed: int
    vectorized: bool
    dtype: Any

    # --- fitting ------------------------------------------------------------------------------

    def fit(self, X: Any, y: Any = None) -> Any:
        """Index the samples.

        Parameters
        ----------
        X : array_like of shape (n_samples, n_features), or sequence of str
            The samples: numbers (converted to float64), or ``str`` samples for a metric that
            measures sequences (``"levenshtein"``, ``"hamming"``, a Python callable).
        y : None
            Ignored; there for the API of scikit-learn.

        Returns
        -------
        self
            The fitted estimator.

        Raises
        ------
        ValueError
            When a parameter is out of its range, `X` is empty, holds NaN or infinity, is not
            2-D, or does not fit the metric (str samples under a vector metric, ...).
        TypeError
            When a parameter is not of its type, or `X` holds something that is not a number.
        """
        self._check_parameters()
        threads = _thread_count(self.n_jobs)
        # The number of features and the column names are recorded on a blank estimator of
        # this class (no parameters: a metric is not copied) and moved over at the end, so
        # that a failed fit leaves the estimator as it was.
        checker = type(self).__new__(type(self))
        text = _text_samples(X)
        samples: Samples = text if text is not None else _fitted_copy(_validate(checker, X, reset=True))
        index = Index(
            self.metric,
            degree=self.degree,
            leaf_size=self.leaf_size,
            seed=self.seed,
            num_threads=threads,
            vectorized=self.vectorized,
            dtype=self.dtype,
        )
        index.add(samples, num_threads=threads)
        self._fitted = _Fitted(index, samples, text is not None, checker)
        for name in _INPUT_ATTRIBUTES:
            if name in checker.__dict__:
                setattr(self, name, checker.__dict__[name])
            elif name in self.__dict__:  # from an earlier fit on numbers; str samples have no columns
                delattr(self, name)
        self.index_ = index
        self.effective_metric_ = index.metric
        self.n_samples_fit_ = len(samples)
        return self

    def _check_parameters(self) -> None:
        """Refuse parameters out of their type or range, before anything is built."""
        _positive_int(self.n_neighbors, "n_neighbors")
        if self.n_jobs is not None:
            if isinstance(self.n_jobs, (bool, np.bool_)) or not isinstance(self.n_jobs, numbers.Integral):
                raise TypeError("n_jobs must be an int or None, not %s" % type(self.n_jobs).__name__)
            if int(self.n_jobs) == 0:
                raise ValueError("n_jobs must be a positive number of threads, or negative (-1: every core), not 0")

    # --- searching ----------------------------------------------------------------------------

    def _state(self) -> _Fitted:
        check_is_fitted(self)
        fitted: _Fitted = self._fitted
        return fitted

    def _queries(self, fitted: _Fitted, X: Any) -> Samples:
        """The queries, checked against what was fitted."""
        text = _text_samples(X)
        if fitted.text:
            if text is None:
                raise ValueError("this estimator was fitted on str samples, so X must be a sequence of str")
            return text
        if text is not None:
            raise ValueError("this estimator was fitted on numbers, so X must be numbers, not str")
        return _validate(fitted.checker, X, reset=False)

    def kneighbors(
        self, X: Any = None, n_neighbors: Optional[int] = None, return_distance: bool = True
    ) -> Union[Tuple[Distances, Indices], Indices]:
        """The k nearest fitted samples of each query.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features), or sequence of str, optional
            The queries. None: the fitted samples, each without itself (a duplicate of it
            may still be among its neighbours).
        n_neighbors : int, optional
            How many neighbours. Default: the estimator's `n_neighbors`.
        return_distance : bool, default True
            Return the distances as well as the indices.

        Returns
        -------
        neigh_dist : numpy.ndarray of float64, shape (n_queries, n_neighbors)
            The distances, ascending (only with `return_distance`).
        neigh_ind : numpy.ndarray of int64, shape (n_queries, n_neighbors)
            The positions of the neighbours in the fitted data; samples at equal distances
            come in the order of their positions.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before `fit`.
        ValueError
            When `n_neighbors` is not positive or larger than the number of fitted samples
            (than that minus one for ``X=None``), or `X` does not fit (see `fit`).
        TypeError
            When `n_neighbors` is not an int.
        """
        distances, indices = self._k_search(self._state(), X, n_neighbors)
        if return_distance:
            return distances, indices
        return indices

    def _k_search(self, fitted: _Fitted, X: Any, n_neighbors: Optional[int]) -> Tuple[Distances, Indices]:
        k = self.n_neighbors if n_neighbors is None else n_neighbors
        _positive_int(k, "n_neighbors")
        k = int(k)
        threads = _thread_count(self.n_jobs)
        fitted_count = len(fitted.samples)
        if X is None:
            if k >= fitted_count:
                raise ValueError(
                    "Expected n_neighbors < n_samples_fit, but n_neighbors = %d, n_samples_fit = %d, "
                    "n_samples = %d" % (k, fitted_count, fitted_count)
                )
            index = fitted.neighbor_index
            if index.dtype == np.float64:
                # The fitted samples are stored as given (ids are their positions): the graph
                # searches each from its stored row, with the same answers as a search of the
                # samples without themselves, and no queries copied in.
                graph: Tuple[Distances, Indices] = index.knn_graph(k, num_threads=threads)
                return graph
            # A float32 store rounded the samples: searched as given, as for any queries.
            return _without_themselves(*index.search(fitted.samples, k + 1, num_threads=threads))
        queries = self._queries(fitted, X)
        if k > fitted_count:
            raise ValueError(
                "Expected n_neighbors <= n_samples_fit, but n_neighbors = %d, n_samples_fit = %d, "
                "n_samples = %d" % (k, fitted_count, len(queries))
            )
        found: Tuple[Distances, Indices] = fitted.neighbor_index.search(queries, k, num_threads=threads)
        return found

    def kneighbors_graph(self, X: Any = None, n_neighbors: Optional[int] = None, mode: str = "connectivity") -> Any:
        """The k-nearest-neighbour graph of the queries, as a sparse matrix.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features), or sequence of str, optional
            The queries. None: the fitted samples, each without itself.
        n_neighbors : int, optional
            How many neighbours per query. Default: the estimator's `n_neighbors`.
        mode : {"connectivity", "distance"}, default "connectivity"
            What an entry holds: 1.0, or the distance (an explicit entry even where it is 0).

        Returns
        -------
        scipy.sparse.csr_matrix of float64, shape (n_queries, n_samples_fit)
            Row i holds the neighbours of query i, nearest first.
            A csr_array instead under ``sklearn.set_config(sparse_interface="sparray")``.

        Raises
        ------
        ValueError
            When `mode` is neither, or as `kneighbors` raises.
        """
        _check_mode(mode)
        fitted = self._state()
        distances, indices = self._k_search(fitted, X, n_neighbors)
        rows, k = indices.shape
        data = distances.ravel() if mode == "distance" else np.ones(rows * k, dtype=np.float64)
        pointers = np.arange(0, rows * k + 1, k, dtype=np.int64)
        return _sparse_graph(data, indices.ravel(), pointers, (rows, len(fitted.samples)))


class NearestNeighbors(_NeighborsBase):
    """Exact nearest neighbours under any metric, with the interface of
    `sklearn.neighbors.NearestNeighbors`.

    Parameters
    ----------
    n_neighbors : int, default 5
        How many neighbours `kneighbors` finds by default (at least 1).
    radius : float, default 1.0
        The radius `radius_neighbors` searches by default (inclusive; not negative).
    metric : str, vireo.metrics.Metric or callable, default "euclidean"
        The distance, as `vireo.Index` takes it: a name of `vireo.metrics` ("euclidean",
        "manhattan", "chebyshev", "angular", "hamming", "levenshtein"; note that vireo's
        "hamming" counts differing positions), a metric object (a rapidfuzz scorer such as
        ``rapidfuzz.distance.Levenshtein`` too), or a Python callable ``f(a, b) -> float``
        over two 1-D float64 arrays (two str for str samples). It must be a true metric for
        the answers to be exact.
    n_jobs : int, optional
        Threads for a native metric, as scikit-learn counts them: None is 1 (unless a
        ``joblib.parallel_config`` says otherwise), -1 every core, -2 all but one.
    degree : int, optional
        `vireo.Index`'s degree (children per node); default: the index's for the metric.
    leaf_size : int, optional
        `vireo.Index`'s leaf size (points per leaf); default: the index's for the metric.
    seed : int, default 5489
        The seed of the index's pivot draws (the answers do not depend on it).
    vectorized : bool, default False
        For a Python callable: call it as ``f(q, X)`` on blocks of samples (see `vireo.Index`).
    dtype : {numpy.float64, numpy.float32, "float64", "float32"}, default numpy.float64
        How `vireo.Index` stores the samples: float32 halves their memory, and the distances
        are exact for the samples as stored (see `vireo.Index`).

    Attributes
    ----------
    index_ : vireo.Index
        The index of the fitted samples; sample i has id i.
    effective_metric_ : callable
        The metric in use (the `vireo.metrics` object for a name).
    n_samples_fit_ : int
        The number of fitted samples.
    n_features_in_ : int
        The number of features of numeric samples (not set for str samples).
    feature_names_in_ : numpy.ndarray of str
        The column names, when `X` had string column names (a pandas DataFrame).

    Notes
    -----
    Indices are positions in the fitted data, 0 to ``n_samples_fit_ - 1``, and ties are broken by
    them. With ``X=None`` a sample is left out of its own answer; `kneighbors` then gives the
    k nearest of the other samples by (distance, position), even where duplicates of the sample
    come before it. Searches from several threads may run at once, also during a new `fit`
    (each sees one fit whole).

    Examples
    --------
    >>> import numpy as np
    >>> from vireo.sklearn import NearestNeighbors
    >>> X = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 2.0]])
    >>> dist, ind = NearestNeighbors(n_neighbors=2).fit(X).kneighbors([[0.1, 0.0]])
    >>> ind
    array([[0, 1]])
    """

    def __init__(
        self,
        n_neighbors: int = 5,
        radius: float = 1.0,
        *,
        metric: Union[str, Metric] = "euclidean",
        n_jobs: Optional[int] = None,
        degree: Optional[int] = None,
        leaf_size: Optional[int] = None,
        seed: int = DEFAULT_SEED,
        vectorized: bool = False,
        dtype: Any = np.float64,
    ) -> None:
        self.n_neighbors = n_neighbors
        self.radius = radius
        self.metric = metric
        self.n_jobs = n_jobs
        self.degree = degree
        self.leaf_size = leaf_size
        self.seed = seed
        self.vectorized = vectorized
        self.dtype = dtype

    def _check_parameters(self) -> None:
        super()._check_parameters()
        _radius(self.radius)

    def radius_neighbors(
        self,
        X: Any = None,
        radius: Optional[float] = None,
        return_distance: bool = True,
        sort_results: bool = False,
    ) -> Union[Tuple[NDArray[np.object_], NDArray[np.object_]], NDArray[np.object_]]:
        """Every fitted sample within a radius of each query.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features), or sequence of str, optional
            The queries. None: the fitted samples, each without itself.
        radius : float, optional
            The radius (inclusive: a sample at exactly that distance is in). Default: the
            estimator's `radius`.
        return_distance : bool, default True
            Return the distances as well as the indices.
        sort_results : bool, default False
            Order each query's neighbours by (distance, position); needs `return_distance`.

        Returns
        -------
        neigh_dist : numpy.ndarray of object, shape (n_queries,)
            For each query, a float64 array of the distances (only with `return_distance`).
        neigh_ind : numpy.ndarray of object, shape (n_queries,)
            For each query, an int64 array of the positions of its neighbours in the fitted
            data.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before `fit`.
        ValueError
            When `radius` is negative or NaN, `sort_results` is asked without
            `return_distance`, or `X` does not fit (see `fit`).
        TypeError
            When `radius` is not a real number.
        """
        if sort_results and not return_distance:
            raise ValueError("return_distance must be True if sort_results is True.")
        distances, indices = self._radius_search(self._state(), X, radius, bool(sort_results))
        if return_distance:
            return _object_array(distances), _object_array(indices)
        return _object_array(indices)

    def radius_neighbors_graph(
        self, X: Any = None, radius: Optional[float] = None, mode: str = "connectivity", sort_results: bool = False
    ) -> Any:
        """The graph of the fitted samples within a radius of each query, as a sparse matrix.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features), or sequence of str, optional
            The queries. None: the fitted samples, each without itself.
        radius : float, optional
            The radius (inclusive). Default: the estimator's `radius`.
        mode : {"connectivity", "distance"}, default "connectivity"
            What an entry holds: 1.0, or the distance (an explicit entry even where it is 0).
        sort_results : bool, default False
            Order each row's entries by (distance, position).

        Returns
        -------
        scipy.sparse.csr_matrix of float64, shape (n_queries, n_samples_fit)
            Row i holds the neighbours of query i.
            A csr_array instead under ``sklearn.set_config(sparse_interface="sparray")``.

        Raises
        ------
        ValueError
            When `mode` is neither, or as `radius_neighbors` raises.
        """
        _check_mode(mode)
        fitted = self._state()
        distances, indices = self._radius_search(fitted, X, radius, bool(sort_results))
        counts = np.array([len(row) for row in indices], dtype=np.int64)
        pointers = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
        columns = np.concatenate(indices) if indices else np.zeros(0, dtype=np.int64)
        if mode == "distance":
            data = np.concatenate(distances) if distances else np.zeros(0, dtype=np.float64)
        else:
            data = np.ones(len(columns), dtype=np.float64)
        return _sparse_graph(data, columns, pointers, (len(indices), len(fitted.samples)))

    def _radius_search(
        self, fitted: _Fitted, X: Any, radius: Optional[float], sort: bool
    ) -> Tuple[List[Distances], List[Indices]]:
        r = _radius(self.radius if radius is None else radius)
        threads = _thread_count(self.n_jobs)
        queries = fitted.samples if X is None else self._queries(fitted, X)
        found = fitted.neighbor_index.search_radius(queries, r, sort=sort, num_threads=threads)
        distances: List[Distances] = list(found[0])
        indices: List[Indices] = list(found[1])
        if X is None:
            for position, (row_distances, row_indices) in enumerate(zip(distances, indices)):
                others = row_indices != position
                distances[position], indices[position] = row_distances[others], row_indices[others]
        return distances, indices


class KNeighborsTransformer(TransformerMixin, _NeighborsBase):  # type: ignore[misc]
    """Samples into their sparse graph of exact k nearest neighbours, as
    `sklearn.neighbors.KNeighborsTransformer` makes it, for estimators with
    ``metric="precomputed"``.

    Parameters
    ----------
    mode : {"distance", "connectivity"}, default "distance"
        What an entry of the graph holds: the distance, or 1.0.
    n_neighbors : int, default 5
        The neighbours per sample (at least 1). Each sample of the fitted data counts as its
        own first neighbour, at distance 0, so in mode "distance" the graph holds
        ``n_neighbors + 1`` neighbours per row: the ``n_neighbors`` that the next estimator
        asks for besides the sample itself.
    metric : str, vireo.metrics.Metric or callable, default "euclidean"
        The distance, as `NearestNeighbors` takes it.
    n_jobs : int, optional
        Threads for a native metric: None is 1, -1 every core.
    degree : int, optional
        `vireo.Index`'s degree; default: the index's for the metric.
    leaf_size : int, optional
        `vireo.Index`'s leaf size; default: the index's for the metric.
    seed : int, default 5489
        The seed of the index's pivot draws (the answers do not depend on it).
    vectorized : bool, default False
        For a Python callable: call it as ``f(q, X)`` on blocks of samples.
    dtype : {numpy.float64, numpy.float32, "float64", "float32"}, default numpy.float64
        How `vireo.Index` stores the samples (see `vireo.Index`).

    Attributes
    ----------
    index_ : vireo.Index
        The index of the fitted samples; sample i has id i.
    effective_metric_ : callable
        The metric in use.
    n_samples_fit_ : int
        The number of fitted samples (the number of columns of the graph).
    n_features_in_ : int
        The number of features of numeric samples (not set for str samples).
    feature_names_in_ : numpy.ndarray of str
        The column names, when `X` had string column names.

    Examples
    --------
    >>> from sklearn.datasets import load_digits
    >>> from sklearn.manifold import Isomap
    >>> from sklearn.pipeline import make_pipeline
    >>> from vireo.sklearn import KNeighborsTransformer
    >>> X = load_digits().data[:200]
    >>> embedding = make_pipeline(
    ...     KNeighborsTransformer(n_neighbors=10), Isomap(n_neighbors=10, metric="precomputed")
    ... ).fit_transform(X)
    >>> embedding.shape
    (200, 2)
    """

    def __init__(
        self,
        *,
        mode: str = "distance",
        n_neighbors: int = 5,
        metric: Union[str, Metric] = "euclidean",
        n_jobs: Optional[int] = None,
        degree: Optional[int] = None,
        leaf_size: Optional[int] = None,
        seed: int = DEFAULT_SEED,
        vectorized: bool = False,
        dtype: Any = np.float64,
    ) -> None:
        self.mode = mode
        self.n_neighbors = n_neighbors
        self.metric = metric
        self.n_jobs = n_jobs
        self.degree = degree
        self.leaf_size = leaf_size
        self.seed = seed
        self.vectorized = vectorized
        self.dtype = dtype

    def _check_parameters(self) -> None:
        super()._check_parameters()
        _check_mode(self.mode)

    def transform(self, X: Any) -> Any:
        """The graph of the k nearest fitted samples of each sample of `X`.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features), or sequence of str
            The samples; a sample of the fitted data finds itself first, at distance 0.

        Returns
        -------
        scipy.sparse.csr_matrix of float64, shape (n_queries, n_samples_fit)
            ``n_neighbors + 1`` entries per row in mode "distance" (explicit zeros kept),
            ``n_neighbors`` ones per row in mode "connectivity", nearest first.
            A csr_array instead under ``sklearn.set_config(sparse_interface="sparray")``.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before `fit`.
        ValueError
            When the graph asks for more neighbours than there are fitted samples, or `X`
            does not fit (see `fit`).
        """
        self._check_parameters()
        extra = 1 if self.mode == "distance" else 0
        return self.kneighbors_graph(X, mode=self.mode, n_neighbors=int(self.n_neighbors) + extra)

    def get_feature_names_out(self, input_features: Any = None) -> NDArray[np.object_]:
        """The names of the graph's columns: one per fitted sample, as scikit-learn's own
        transformer names them.

        Parameters
        ----------
        input_features : None
            Ignored (the columns are the fitted samples, not the features).

        Returns
        -------
        numpy.ndarray of str objects, shape (n_samples_fit,)
            ``"kneighborstransformer0"``, ``"kneighborstransformer1"``, ...

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before `fit`.
        """
        fitted = self._state()
        prefix = type(self).__name__.lower()
        return np.asarray(["%s%d" % (prefix, position) for position in range(len(fitted.samples))], dtype=object)

    def fit_transform(self, X: Any, y: Any = None) -> Any:
        """Fit to `X`, then transform it: the graph of the fitted samples, each its own
        first neighbour.

        Parameters
        ----------
        X : array_like of shape (n_samples, n_features), or sequence of str
            The samples.
        y : None
            Ignored.

        Returns
        -------
        scipy.sparse.csr_matrix of float64, shape (n_samples, n_samples)
            Exactly what ``fit(X).transform(X)`` returns (as scikit-learn's transformer, each
            sample is among its own neighbours, at its distance from itself).

        Notes
        -----
        The graph is the index's own k-nearest-neighbour graph (`vireo.Index.knn_graph`,
        searched leaf by leaf) with each sample put in its row, rather than a search from
        every sample: the same matrix, for less work. A float32 `dtype` (whose stored samples
        are rounded) and a vectorized callable search from every sample instead.
        """
        self.fit(X)
        fitted = self._state()
        extra = 1 if self.mode == "distance" else 0
        k = int(self.n_neighbors) + extra
        index = fitted.neighbor_index
        if index.dtype != np.float64 or index.vectorized or k > len(fitted.samples):
            # (Too large a k: transform refuses it with scikit-learn's message.)
            return self.transform(X)
        distances, indices = _with_themselves(index, fitted.samples, k, _thread_count(self.n_jobs))
        rows = len(fitted.samples)
        data = distances.ravel() if self.mode == "distance" else np.ones(rows * k, dtype=np.float64)
        pointers = np.arange(0, rows * k + 1, k, dtype=np.int64)
        return _sparse_graph(data, indices.ravel(), pointers, (rows, rows))


# --- helpers --------------------------------------------------------------------------------


def _sparse_graph(
    data: Distances, columns: Indices, pointers: Indices, shape: Tuple[int, int]
) -> Any:
    """A CSR graph of the sparse interface scikit-learn is configured for (a scipy sparse
    matrix unless ``sklearn.set_config(sparse_interface="sparray")``), with int64 indices as
    scikit-learn's own graphs have."""
    if not hasattr(scipy.sparse, "csr_array"):  # SciPy before 1.8 has sparse matrices only
        return scipy.sparse.csr_matrix((data, columns, pointers), shape=shape)
    # A sparse array keeps the int64 indices it is given (a sparse matrix would narrow them).
    graph = scipy.sparse.csr_array((data, columns, pointers), shape=shape)
    if sklearn.get_config().get("sparse_interface", "spmatrix") == "sparray":
        return graph
    return scipy.sparse.csr_matrix(graph)


def _with_themselves(index: Index, samples: Samples, k: int, threads: int) -> Tuple[Distances, Indices]:
    """The k nearest fitted samples of every fitted sample, itself included, by (distance,
    position), as a search of the samples finds them: each row of the index's graph of the
    others (sample i is id i), with the sample put in its place by its distance from itself.
    A row of k others keeps only its first k - 1 where the sample comes before the last; one
    that ties at distance 0 with k samples before it in position keeps them all, without it."""
    n = len(samples)
    others = min(k, n - 1)
    distances, indices = index.knn_graph(others, num_threads=threads)
    if index._metric_identity()[0] == "native":
        # Every metric of vireo.metrics measures a point 0 from itself, to the bit.
        themselves = np.zeros(n, dtype=np.float64)
    else:
        metric = index.metric
        themselves = np.fromiter((float(metric(sample, sample)) for sample in samples), dtype=np.float64, count=n)
    positions = np.arange(n, dtype=np.int64)
    # The rows are sorted by (distance, position): the entries before the sample are a prefix.
    before = (distances < themselves[:, None]) | ((distances == themselves[:, None]) & (indices < positions[:, None]))
    place = before.sum(axis=1)
    columns = np.arange(others + 1, dtype=np.int64)
    source = np.clip(np.where(columns[None, :] > place[:, None], columns - 1, columns), 0, max(others - 1, 0))
    own = columns[None, :] == place[:, None]
    if others:
        merged_distances = np.take_along_axis(distances, source, axis=1)
        merged_indices = np.take_along_axis(indices, source, axis=1)
    else:
        merged_distances = np.zeros((n, 1), dtype=np.float64)
        merged_indices = np.zeros((n, 1), dtype=np.int64)
    merged_distances = np.where(own, themselves[:, None], merged_distances)
    merged_indices = np.where(own, positions[:, None], merged_indices)
    return np.ascontiguousarray(merged_distances[:, :k]), np.ascontiguousarray(merged_indices[:, :k])


def _without_themselves(distances: Distances, indices: Indices) -> Tuple[Distances, Indices]:
    """Rows of k + 1 neighbours of the fitted samples, each without the sample itself: where a
    sample is not among its own k + 1 (as many duplicates at distance 0 come before it), the
    last neighbour goes, which leaves the k nearest of the others by (distance, position)."""
    rows, width = indices.shape
    keep = indices != np.arange(rows, dtype=np.int64)[:, None]
    absent = keep.all(axis=1)
    keep[absent, width - 1] = False
    return distances[keep].reshape(rows, width - 1), indices[keep].reshape(rows, width - 1)


def _validate(checker: Any, X: Any, reset: bool) -> NDArray[np.float64]:
    """`X` as a 2-D float64 array, checked as scikit-learn checks input: at fit time (`reset`)
    the number of features and the column names are recorded on `checker`, later input must
    match them."""
    options = {"accept_sparse": False, "dtype": np.float64, "order": "C"}
    if _sklearn_validate_data is not None:
        checked: NDArray[np.float64] = _sklearn_validate_data(checker, X, reset=reset, **options)
    else:  # pragma: no cover - scikit-learn before 1.6
        checked = checker._validate_data(X, reset=reset, **options)
    return checked


def _fitted_copy(samples: NDArray[np.float64]) -> NDArray[np.float64]:
    """The samples that ``X=None`` searches for: a read-only copy, as the index holds its own
    (the validated array may be the caller's, who may change it after the fit)."""
    copied = np.array(samples, dtype=np.float64, order="C", copy=True)
    copied.setflags(write=False)
    return copied


def _text_samples(X: Any) -> Optional[List[str]]:
    """`X` as a list of str when it is a non-empty 1-D collection of str, else None."""
    if isinstance(X, str):
        raise ValueError("X must be a collection of samples, not one str: wrap it in a list")
    if isinstance(X, (list, tuple)) or getattr(X, "ndim", None) == 1:
        items = list(X)
        if items and all(isinstance(item, str) for item in items):
            return items
    return None


def _object_array(rows: Sequence[NDArray[Any]]) -> NDArray[np.object_]:
    """A 1-D object array of the rows (numpy would make a 2-D array of rows of one length)."""
    result = np.empty(len(rows), dtype=object)
    for position, row in enumerate(rows):
        result[position] = row
    return result


def _positive_int(value: Any, name: str) -> None:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if int(value) < 1:
        raise ValueError("Expected %s > 0. Got %d" % (name, int(value)))


def _radius(value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError("radius must be a real number, not %s" % type(value).__name__)
    radius = float(value)
    if math.isnan(radius) or radius < 0:
        raise ValueError("radius must be a distance (>= 0), not %r" % radius)
    return radius


def _check_mode(mode: Any) -> None:
    if not isinstance(mode, str) or mode not in MODES:
        raise ValueError('Unsupported mode, must be one of "connectivity" or "distance" but got %r instead' % (mode,))


def _thread_count(n_jobs: Optional[int]) -> int:
    """scikit-learn's count of threads: None is 1 (or what a joblib context says), -1 every
    core, -2 all but one."""
    return max(1, int(joblib.effective_n_jobs(n_jobs)))
