"""Leak checks: the memory blocks a repeated action keeps, and a watch over reference counts
and over objects that must be freed when the work is done."""

import gc
import sys
import weakref


def allocated_block_growth(action, times, generation=2):
    """The interpreter's allocated memory blocks gained over ``times`` calls of ``action``.

    Garbage cycles are collected (up to ``generation``) before and after the calls only.
    A full collection frees all the cyclic garbage the calls made; a collection of the
    youngest generation alone is much faster and frees what stays within it, which is
    enough where two actions are compared with each other."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        gc.collect(generation)
        before = sys.getallocatedblocks()
        for _ in range(times):
            action()
        gc.collect(generation)
        return sys.getallocatedblocks() - before
    finally:
        if enabled:
            gc.enable()


class LeakWatch:
    """The reference counts of ``objects`` when the watch is made, and weak references to
    the objects made afterwards that must be gone when the work is done.  ``counted``
    picks the objects whose counts are compared (some move with unrelated work)."""

    def __init__(self, objects, counted=lambda obj: True):
        # The watch holds ``objects`` itself, so that every object has the same holders
        # at both readings, whoever made the collection.
        self.given = objects
        self.known = {id(obj) for obj in objects}
        self.objects = [obj for obj in objects if counted(obj)]
        self.counts = self.reference_counts()
        self.weak = []

    def reference_counts(self):
        return [sys.getrefcount(obj) for obj in self.objects]

    def watch(self, label, *objects):
        """Registers objects made during the run (the watched objects stay alive anyway)."""
        for obj in objects:
            if id(obj) in self.known:
                continue
            try:
                self.weak.append((label, weakref.ref(obj)))
            except TypeError:
                pass

    def problems(self):
        """The labels of registered objects still alive, and the counts that moved."""
        alive = [label for label, ref in self.weak if ref() is not None]
        now = self.reference_counts()
        moved = [
            f"{obj!r:.200}: {before} -> {after}"
            for obj, before, after in zip(self.objects, self.counts, now)
            if after != before
        ]
        return alive, moved

    def assert_clean(self):
        alive, moved = self.problems()
        assert not alive, f"still alive after release: {alive}"
        assert not moved, "reference counts changed: " + "; ".join(moved)
