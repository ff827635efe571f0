"""Optimises trained neural networks for deployment."""
