"""vireo in scikit-learn pipelines: exact neighbour graphs for estimators that take
``metric="precomputed"``, under metrics scikit-learn has no tree for.

1. Digits classified by a `KNeighborsClassifier` on vireo's graph, the number of neighbours
   chosen by a grid search that computes the graph once per fold, not once per candidate.
2. Misspelt words clustered by `DBSCAN` under the edit distance, on vireo's radius graph.
3. The digits embedded by `Isomap` on vireo's graph.
"""

from typing import Dict, List

import numpy as np

# scikit-learn ships no type information.
from sklearn.cluster import DBSCAN  # type: ignore[import-untyped]
from sklearn.datasets import load_digits  # type: ignore[import-untyped]
from sklearn.manifold import Isomap  # type: ignore[import-untyped]
from sklearn.model_selection import GridSearchCV, train_test_split  # type: ignore[import-untyped]
from sklearn.neighbors import KNeighborsClassifier  # type: ignore[import-untyped]
from sklearn.pipeline import Pipeline  # type: ignore[import-untyped]

from vireo.sklearn import KNeighborsTransformer, NearestNeighbors

WORDS = [
    "color", "colour", "colors", "flavor", "flavour", "flavors",
    "neighbor", "neighbour", "neighbors", "center", "centers", "apple",
]


def classify_digits() -> None:
    digits = load_digits()
    X_train, X_test, y_train, y_test = train_test_split(digits.data, digits.target, test_size=0.25, random_state=0)
    # The transformer finds the 10 nearest once per fit; a classifier with fewer neighbours
    # reads the first of them. Each training sample is its own first neighbour in the graph,
    # which the classifier leaves out, as with scikit-learn's own transformer.
    pipeline = Pipeline(
        [
            ("graph", KNeighborsTransformer(n_neighbors=10, metric="manhattan", n_jobs=-1)),
            ("classifier", KNeighborsClassifier(metric="precomputed")),
        ]
    )
    search = GridSearchCV(pipeline, {"classifier__n_neighbors": [1, 3, 5, 10]}, cv=3)
    search.fit(X_train, y_train)
    best = search.best_params_["classifier__n_neighbors"]
    predicted = search.predict(X_test)
    plain = KNeighborsClassifier(n_neighbors=best, metric="manhattan", algorithm="brute").fit(X_train, y_train)
    print("best n_neighbors: %d" % best)
    print("test accuracy: %.3f" % np.mean(predicted == y_test))
    print("same predictions as scikit-learn's brute force: %s" % bool((predicted == plain.predict(X_test)).all()))


def cluster_words() -> None:
    # Words one edit apart are neighbours; the graph holds the distance of every such pair.
    graph = NearestNeighbors(radius=1, metric="levenshtein").fit(WORDS).radius_neighbors_graph(mode="distance")
    labels = DBSCAN(eps=1, min_samples=2, metric="precomputed").fit_predict(graph)
    clusters: Dict[int, List[str]] = {}
    for word, label in zip(WORDS, labels):
        clusters.setdefault(int(label), []).append(word)
    for label in sorted(clusters):
        print("%s: %s" % ("noise" if label == -1 else "cluster %d" % label, ", ".join(clusters[label])))


def embed_digits() -> None:
    X = load_digits().data[:500]
    pipeline = Pipeline(
        [
            ("graph", KNeighborsTransformer(n_neighbors=8)),
            ("isomap", Isomap(n_neighbors=8, metric="precomputed", eigen_solver="dense")),
        ]
    )
    embedding = pipeline.fit_transform(X)
    print("Isomap embedding of %d digits: shape %s" % (len(X), embedding.shape))
    # Grey levels are integers, so many distances tie: vireo breaks ties by position, the same
    # way in every run, and the graph (so the embedding) comes out the same every time.
    again = pipeline.fit_transform(X)
    print("the same embedding when fitted again: %s" % bool((embedding == again).all()))


def main() -> None:
    classify_digits()
    cluster_words()
    embed_digits()


if __name__ == "__main__":
    main()
