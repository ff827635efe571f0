"""Test stand-in for ``horovod.torch``: the calls the torch adapter's manager
makes, carried out by ``torch.distributed`` over gloo.

The launcher sets RANK, LOCAL_RANK, WORLD_SIZE, MASTER_ADDR (a loopback
address) and MASTER_PORT for each process.  Every collective gives up after
FAKE_HVD_TIMEOUT seconds (default 30), so a process whose peer is gone fails
instead of waiting for ever.
"""
import datetime
import os

import torch.distributed as dist

# Loaded before any group exists, on purpose.  Its first import (made by the
# first optimiser of a run) keeps references to the process group that exists
# then, so destroy_process_group could no longer free it: the group's gloo
# threads would live on into the interpreter's exit, where a peer closing its
# connections under them aborts the process ("terminate called without an
# active exception").  Loaded first, it holds no group, and a shut-down group
# takes its threads with it.
import torch._dynamo  # noqa: E402,F401

# names passed to broadcast_object, in order, for the tests to inspect
broadcast_names = []


def init():
    if dist.is_initialized():
        return
    timeout = datetime.timedelta(seconds=float(os.environ.get("FAKE_HVD_TIMEOUT", "30")))
    dist.init_process_group("gloo", init_method="env://", rank=int(os.environ["RANK"]),
                            world_size=int(os.environ["WORLD_SIZE"]), timeout=timeout)


def rank():
    return dist.get_rank()


def local_rank():
    return int(os.environ["LOCAL_RANK"])


def size():
    return dist.get_world_size()


def broadcast_object(obj, root_rank=0, name=None):
    broadcast_names.append(name)
    box = [obj]
    dist.broadcast_object_list(box, src=root_rank)
    return box[0]


def shutdown():
    if dist.is_initialized():
        # Both sides leave their last collective before either tears the group
        # down: a peer closing its connections under a live gloo thread aborts,
        # and one that closes with a broadcast still unread can lose it.
        try:
            dist.barrier()
        finally:
            dist.destroy_process_group()
