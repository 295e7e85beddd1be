"""Records through a real Dask cluster of worker processes.

The records are scattered to the workers of a local ``distributed`` cluster
(two worker processes, no dashboard, bound to the loopback interface), their
summaries, bounding boxes and dictionary forms are computed there, and what
comes back is what the same calls give in this process.  A cluster that
cannot start fails the test with the reason.
"""

import contextlib
import gc
import operator
import os
import warnings

import distributed
import numpy as np
import pytest
import vorlane.kestrin.mesh as extension
from records import evaluator, fem_with_g2, fem_without_g2, full_mesh, full_segment, sphere_mesh
from scipy import sparse

MESHES = [full_mesh, sphere_mesh]
RECORDS = [*MESHES, fem_with_g2, fem_without_g2, evaluator]


def assert_equal_content(received, expected):
    """Equal content, compared part by part (arrays and sparse matrices by value)."""
    assert type(received) is type(expected)
    if isinstance(expected, dict):
        assert list(received) == list(expected)
        for key in expected:
            assert_equal_content(received[key], expected[key])
    elif isinstance(expected, (list, tuple)):
        assert len(received) == len(expected)
        for one, other in zip(received, expected):
            assert_equal_content(one, other)
    elif isinstance(expected, np.ndarray):
        assert received.dtype == expected.dtype
        assert np.array_equal(received, expected)
    elif sparse.issparse(expected):
        assert received.shape == expected.shape
        assert (received != expected).nnz == 0
    elif isinstance(expected, extension.KsSegment):
        assert_equal_content(received.to_dict(), expected.to_dict())
    else:
        assert received == expected


@pytest.fixture(scope="module", autouse=True)
def slotnames_caches_dropped():
    """Pickling a record caches ``__slotnames__`` on its class (copyreg); other tests
    compare the classes' namespaces with the model's, so the cache goes with this module."""
    classes = [extension.KsSegment, extension.KsMesh, extension.KsEvaluator, extension.KsFEM]
    cached = [cls for cls in classes if "__slotnames__" in vars(cls)]
    yield
    for cls in classes:
        if cls not in cached and "__slotnames__" in vars(cls):
            del cls.__slotnames__


@contextlib.contextmanager
def collecting_left_sockets():
    """distributed at times drops a socket of its own without closing it while a cluster
    starts or stops; it is collected here, without its ResourceWarning."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="unclosed <socket", category=ResourceWarning)
        yield
        gc.collect()


@pytest.fixture(scope="module")
def client():
    try:
        with collecting_left_sockets(), warnings.catch_warnings():
            # With no dashboard the scheduler still serves its health routes over
            # HTTP, on port 8787 when it is free; when another cluster holds it
            # (another test run on this machine), distributed warns and takes a
            # free port instead, which is all this test needs.
            warnings.filterwarnings("ignore", message="Port 8787 is already in use", category=UserWarning)
            cluster = distributed.LocalCluster(
                n_workers=2,
                threads_per_worker=1,
                processes=True,
                host="127.0.0.1",
                dashboard_address=None,
            )
    except Exception as error:  # noqa: BLE001 - the reason is the finding
        pytest.fail(f"the local Dask cluster did not start: {type(error).__name__}: {error}")
    connected = None
    try:
        connected = distributed.Client(cluster, timeout="60s")
        connected.wait_for_workers(2, timeout=60)
        yield connected
    finally:
        with collecting_left_sockets():
            if connected is not None:
                connected.close()
            cluster.close()


def test_the_cluster_has_two_worker_processes_on_the_loopback_interface(client):
    workers = client.scheduler_info()["workers"]
    assert len(workers) == 2
    assert all(address.startswith("tcp://127.0.0.1:") for address in workers)
    pids = client.run(os.getpid)
    assert len(set(pids.values())) == 2
    assert os.getpid() not in pids.values()


def test_records_computed_on_the_workers_equal_the_same_calls_here(client):
    records = [build(extension)[0] for build in RECORDS]
    records.append(full_segment(extension)[0])
    remote = client.scatter(records, broadcast=False, hash=False)
    calls = {
        "summary": operator.methodcaller("summary"),
        "bbox": operator.attrgetter("bbox"),
        "to_dict": operator.methodcaller("to_dict"),
        "repr": repr,
    }
    # what each record has: a segment no summary, only a mesh a bounding box
    futures = {
        (name, index): client.submit(call, future, pure=False)
        for index, future in enumerate(remote)
        for name, call in calls.items()
        if hasattr(records[index], name) or name == "repr"
    }
    results = client.gather(futures)
    # the records were spread over both workers
    assert len({worker for workers in client.who_has(remote).values() for worker in workers}) == 2
    assert {name for name, _ in results} == set(calls)
    for (name, index), received in results.items():
        assert_equal_content(received, calls[name](records[index]))


def test_records_come_back_from_the_workers_with_the_same_content(client):
    records = [build(extension)[0] for build in RECORDS]
    remote = client.scatter(records, broadcast=False, hash=False)  # held: a future let go is forgotten
    returned = client.gather(remote)
    for back, record in zip(returned, records):
        assert type(back) is type(record)
        assert back is not record
        assert_equal_content(back.to_dict(), record.to_dict())
        assert back.summary() == record.summary()
