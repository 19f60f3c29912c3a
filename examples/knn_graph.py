"""The exact k-nearest-neighbour graph of an index, fed to scikit-learn's DBSCAN as a
precomputed sparse distance matrix: clustering under vireo's metrics, strings included."""

import numpy as np
from sklearn.cluster import DBSCAN

import vireo


def main():
    rng = np.random.default_rng(11)
    # Three dense blobs in 5-D and a sprinkling of noise around them.
    centres = rng.uniform(-20, 20, size=(3, 5))
    blobs = centres[rng.integers(0, 3, size=3000)] + rng.normal(0, 1.0, size=(3000, 5))
    noise = rng.uniform(-60, 60, size=(100, 5))
    points = np.vstack([blobs, noise])

    index = vireo.Index("manhattan")
    index.add(points)
    # Rows and columns in id order: here the ids are 0 .. n - 1, the rows of `points`.
    graph = index.knn_graph(10, as_sparse=True, mode="distance")
    print("k-NN graph:", graph.shape, "with", graph.nnz, "edges")

    # A point may be among another's 10 nearest without that one among its own: made
    # symmetric, the graph holds both directions of each edge, as a distance matrix does.
    graph = graph.maximum(graph.T).tocsr()
    # DBSCAN reads only the distances the graph holds: a point is a core point when its 10th
    # neighbour (min_samples counts the point itself) lies within eps.
    labels = DBSCAN(eps=4.0, min_samples=11, metric="precomputed").fit_predict(graph)
    clusters = sorted(set(labels) - {-1})
    print("%d clusters, sizes %s; %d points marked noise" % (
        len(clusters), [int((labels == c).sum()) for c in clusters], int((labels == -1).sum())))


if __name__ == "__main__":
    main()
