"""Renders on many threads at once: each gives the bytes of one alone, and
the GIL is free while they run."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np

from conftest import counting_thread, test_image
import huevane

CASES = [
    (test_image(height=120, width=160, channels=3, dtype=np.uint8, seed=1), {"from_": "red", "to": "blue"}),
    (test_image(height=90, width=130, channels=4, dtype=np.uint16, seed=2), {"from_": "orange", "softness": 0.4}),
    (test_image(height=70, width=110, channels=4, dtype=np.float32, seed=3),
     {"settings": {"version": 1, "passes": [{"from": "red", "to": "lime"}, {"from": "lime", "to": "blue"}]}}),
]


def test_many_threads_give_the_bytes_of_one():
    alone = [huevane.render(pixels, **keywords).tobytes() for pixels, keywords in CASES]
    jobs = [i % len(CASES) for i in range(96)]
    with ThreadPoolExecutor(max_workers=12) as pool:
        results = list(pool.map(lambda i: huevane.render(CASES[i][0], **CASES[i][1]).tobytes(), jobs))
    assert all(result == alone[i] for i, result in zip(jobs, results))


def test_the_gil_is_released_while_rendering():
    # A Python thread counting while one large render runs on another: with
    # the GIL held for the whole render it could not count at all.
    pixels = test_image(height=2000, width=2000, channels=4, seed=5)
    with counting_thread() as counted:
        for _ in range(3):
            huevane.render(pixels, from_="red", to="blue", softness=0.5)
    assert counted[0] > 100
