"""Whole-network rewrites: low-rank decomposition, ratio-based channel
pruning and batch-norm fusion, and the rank estimators they use."""
