"""Optimisation plans: the plan base and the second-best tracker, batch-norm
fusion as a plan of its own, the cooking plans with their temperature search,
the global pruning search, and the decomposition search.

Each plan lives in its own module; import the one you need, e.g.
``from vantrel.plans.prunel import BspGlobalPlan``.
"""
