"""Compiled compute layer of kelvo, one sub-package per x86-64 level."""
