"""halcyra: model profiling helpers that wrapped models carry."""
