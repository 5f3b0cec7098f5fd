"""kelvo modules built for x86-64-v4."""
