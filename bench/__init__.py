"""The benchmarks bench/run drives, each run from the repository root as
`python3 -m bench.<name>`."""
