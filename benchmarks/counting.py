"""The counting wrapper that every implementation's distance goes through when calls are counted."""


class CountingDistance:
    """Wraps a distance callable and counts its calls. The same class wraps every implementation's
    callable, so the counts compare like with like; times are taken without it (it adds a Python
    call layer, about a hundred nanoseconds per call)."""

    def __init__(self, distance):
        self.distance = distance
        self.calls = 0

    def __call__(self, a, b):
        self.calls += 1
        return self.distance(a, b)
